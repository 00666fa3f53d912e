#pragma once
// A network's SASL PLAIN account name and password. Their limits (and the TLS requirement)
// are checked where credentials are stored, by Validation::sasl, not when they are read.

#include <string>
#include <vector>

#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::model {

struct SASLCredentials {
    std::string username;  // the SASL account name
    std::string password;

    // An object with both keys always written.
    boost::json::value toJSON() const;
    // Both keys are required strings; other keys are ignored.
    static Result<SASLCredentials> fromJSON(const boost::json::value& value);

    // The AUTHENTICATE payloads in sending order: the Base64 text of NUL, account name, NUL,
    // password (an empty authorization identity, RFC 4616), cut into chunks of 400
    // characters, and a lone "+" when the text ends on a chunk boundary (the IRCv3 rule for
    // a payload whose last chunk is full). Never fails.
    std::vector<std::string> plainChunks() const;

    bool operator==(const SASLCredentials&) const = default;
};

}  // namespace velkin::model

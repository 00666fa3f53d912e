#pragma once
// A network's SASL PLAIN account name and password. Their limits (and the TLS requirement)
// are checked where credentials are stored, by Validation::sasl, not when they are read.

#include <string>

#include "core/model/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::irc {

struct SASLCredentials {
    std::string username;  // the SASL account name
    std::string password;

    // An object with both keys always written.
    boost::json::value toJSON() const;
    // Both keys are required strings; other keys are ignored.
    static Result<SASLCredentials> fromJSON(const boost::json::value& value);

    bool operator==(const SASLCredentials&) const = default;
};

}  // namespace velkin::irc

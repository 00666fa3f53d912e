#pragma once
// SASL PLAIN as the registration sends it.

#include <string>
#include <vector>

#include "core/irc/SASLCredentials.h"

namespace velkin::irc {

struct IRCRegistration {
    // The AUTHENTICATE payloads in sending order: the Base64 text of NUL, account name, NUL,
    // password (an empty authorization identity, RFC 4616), cut into pieces of 400
    // characters, and a lone "+" when the text ends on a piece boundary (the IRCv3 rule for
    // a payload whose last piece is full). Never fails.
    static std::vector<std::string> plainChunks(const SASLCredentials& credentials);
};

}  // namespace velkin::irc

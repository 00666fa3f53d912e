#pragma once
// The validated settings of the ident (RFC 1413) listener: valid by construction.

#include <optional>
#include <string>

#include "core/platform/APIError.h"

namespace velkin::irc {

struct IdentConfiguration {
    std::string bindAddress;                  // literal IP in its standard text form
    int port = 0;                             // 1...65535
    std::optional<std::string> trustedProxy;  // one literal host IP, standard text form

    // 400 "The ident listener requires a literal bind IP and a port between 1 and 65535."
    // for a bad port or bind address (a zone suffix with "%" included); 400 "The trusted ident
    // proxy must be one literal host IP address." for a proxy that is no literal or names
    // no single host (unspecified or broadcast).
    static Result<IdentConfiguration> make(const std::string& bindAddress, int port,
                                           const std::optional<std::string>& trustedProxy);

    bool operator==(const IdentConfiguration&) const = default;
};

// The standard text (inet_ntop) of a literal IPv4 or IPv6 address; nothing for any other
// text, a zone suffix included.
std::optional<std::string> canonicalIPLiteral(const std::string& text);

}  // namespace velkin::irc

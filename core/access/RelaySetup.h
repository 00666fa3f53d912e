#pragma once
// The endpoint and credentials of this installation at the Elvane relay service: the host
// and port, the namespace devices are routed by, and the two tokens (the bouncer publishes
// with one, devices connect with the other). The account link keeps one in its credentials.
//
// Only the relay host on port 443 is ever used; a setup naming anything else may be stored
// and validated but is refused where it would be used.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::access {

struct RelaySetup {
    std::int64_t version = 1;
    std::string host;
    std::int64_t port = 443;
    std::string relayNamespace;  // "namespace" in JSON; a lower-case UUID
    std::string publisherToken;
    std::string connectorToken;

    bool operator==(const RelaySetup&) const = default;

    // The relay service's host name, a setting of the build.
    static std::string_view relayHost();
    bool onRelayHost() const { return host == relayHost() && port == 443; }

    // 400 "Use a complete Elvane relay connection code." unless version 1, port 1 to 65535,
    // a canonical host, a lower-case UUID namespace and two distinct 32-byte base64url tokens.
    Status validate() const;

    // All six keys, always, in field order.
    boost::json::value toJSON() const;
    static Result<RelaySetup> fromJSON(const boost::json::value& value);
};

// True when `text` is the unpadded base64url form of exactly 32 bytes, written canonically.
bool isRelayToken(std::string_view text);
// True when `text` is a UUID written in lower case in its canonical form.
bool isLowercaseUUID(std::string_view text);

}  // namespace velkin::access

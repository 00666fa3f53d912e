#pragma once
// The relay endpoint and this installation's relay credentials, as a relay connection code
// ("irc://relay/" and unpadded base64url JSON) carries them.
//
// Only one endpoint is ever used: the relay host, a build setting (VELKIN_RELAY_HOST), on
// port 443. A saved setup is validated when it is loaded but its endpoint is tested again
// wherever it is used. The publisher token goes only to the relay helper, the connector
// token only to devices; neither may appear in a status, an error or a log.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::access {

struct RelaySetup {
    static constexpr std::size_t maximumCodeBytes = 4096;
    static constexpr int relayPort = 443;

    std::int64_t version = 1;
    std::string host;
    std::int64_t port = relayPort;
    std::string namespaceId;  // "namespace" in JSON
    std::string publisherToken;
    std::string connectorToken;

    bool operator==(const RelaySetup&) const = default;

    // The relay service's public host name, fixed when the program is built.
    static std::string_view relayHost();
    bool usesRelayHost() const { return host == relayHost() && port == relayPort; }

    // The code as pasted (white space around it ignored); 400 with the sentence of what is
    // wrong. The result is always the relay host on port 443.
    static Result<RelaySetup> parse(std::string_view code);
    // The field rules (not the endpoint rule); a host refused by the public host rule keeps
    // that rule's own error.
    Status validate() const;

    boost::json::value toJSON() const;
    // The six keys, typed; `validate` is separate.
    static Result<RelaySetup> fromJSON(const boost::json::value& value);
    // The code for this setup (for the local app's own tests and tools).
    std::string code() const;
};

// True when `text` is the unpadded base64url form of exactly 32 bytes, written canonically.
bool isRelayToken(std::string_view text);
// True when `text` is a UUID written in lower case in its canonical form.
bool isLowercaseUUID(std::string_view text);

}  // namespace velkin::access

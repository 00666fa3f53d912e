#include "core/access/RelaySetup.h"

#include "core/access/DirectAccessHost.h"
#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"

#ifndef VELKIN_RELAY_HOST
#define VELKIN_RELAY_HOST "relay.example.net"
#endif

namespace velkin::access {

namespace bj = boost::json;
namespace json = platform::json;

std::string_view RelaySetup::relayHost() { return VELKIN_RELAY_HOST; }

bool isRelayToken(std::string_view text) {
    auto bytes = platform::base64URLDecode(text);
    // Re-encoding refuses spare bits in the last character, which the decoder may accept.
    return bytes && bytes->size() == 32 && platform::base64URLEncode(*bytes) == text;
}

bool isLowercaseUUID(std::string_view text) {
    auto uuid = platform::UUID::parse(text);
    return uuid && uuid->lowercase() == text;
}

Status RelaySetup::validate() const {
    const APIError incomplete{400, "Use a complete Elvane relay connection code."};
    if (version != 1 || port < 1 || port > 65535) return incomplete;
    auto canonical = DirectAccessHost::canonical(host);
    if (!canonical || *canonical != host) return incomplete;
    if (!isLowercaseUUID(relayNamespace)) return incomplete;
    if (!isRelayToken(publisherToken) || !isRelayToken(connectorToken) || publisherToken == connectorToken)
        return incomplete;
    return {};
}

bj::value RelaySetup::toJSON() const {
    return bj::object{{"version", version},
                      {"host", host},
                      {"port", port},
                      {"namespace", relayNamespace},
                      {"publisherToken", publisherToken},
                      {"connectorToken", connectorToken}};
}

Result<RelaySetup> RelaySetup::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    RelaySetup setup;
    for (auto [key, field] : {std::pair{"version", &setup.version}, std::pair{"port", &setup.port}}) {
        auto number = reader->int64(key);
        if (!number) return number.error();
        *field = *number;
    }
    for (auto [key, field] : {std::pair{"host", &setup.host}, std::pair{"namespace", &setup.relayNamespace},
                              std::pair{"publisherToken", &setup.publisherToken},
                              std::pair{"connectorToken", &setup.connectorToken}}) {
        auto text = reader->string(key);
        if (!text) return text.error();
        *field = std::move(*text);
    }
    return setup;
}

}  // namespace velkin::access

#include "core/access/DirectAccessStorage.h"

#include "core/access/DirectAccessHost.h"
#include "core/platform/JSON.h"

namespace velkin::access {

namespace json = platform::json;

namespace {

Result<DirectAccessConfiguration> decodeDirectConfiguration(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return value.error();
    auto reader = json::Reader::of(*value);
    if (!reader) return reader.error();
    auto version = reader->int64("version");
    if (!version) return version.error();
    auto enabled = reader->boolean("enabled");
    if (!enabled) return enabled.error();
    auto address = reader->optionalString("address");
    if (!address) return address.error();
    auto host = reader->optionalString("host");
    if (!host) return host.error();
    auto port = reader->int64("port");
    if (!port) return port.error();
    auto automatic = reader->boolean("automatic");
    if (!automatic) return automatic.error();
    auto automaticAddress = reader->optionalBoolean("automaticAddress");
    if (!automaticAddress) return automaticAddress.error();
    if (*version != 1 || *port < 1 || *port > 65535 || (*enabled && !*address))
        return APIError{500, "Direct access settings contain invalid records."};
    return DirectAccessConfiguration{1, *enabled, *address, *host, static_cast<int>(*port), *automatic, *automaticAddress};
}

}  // namespace

const char* const DirectAccessFormat::fileName = "direct-access.json";
const char* const DirectAccessFormat::unconfirmedText =
    "The direct access update could not be confirmed on disk. Direct access is blocked until the bouncer restarts.";

Result<DirectAccessConfiguration> DirectAccessFormat::decode(std::string_view text) {
    auto configuration = decodeDirectConfiguration(text);
    if (!configuration) return configuration.error();
    if (configuration->host) {
        auto canonical = DirectAccessHost::canonical(*configuration->host);
        if (!canonical) return canonical.error();
        if (*canonical != *configuration->host) return APIError{500, "Direct access settings contain an invalid host."};
    }
    if (configuration->enabled && !configuration->automatic && !configuration->host)
        return APIError{500, "Direct access requires a public host."};
    return configuration;
}


std::string DirectAccessFormat::encode(const DirectAccessConfiguration& configuration) {
    boost::json::object object{{"version", configuration.version},
                               {"enabled", configuration.enabled},
                               {"port", configuration.port},
                               {"automatic", configuration.automatic}};
    if (configuration.address) object["address"] = *configuration.address;
    if (configuration.host) object["host"] = *configuration.host;
    if (configuration.automaticAddress) object["automaticAddress"] = *configuration.automaticAddress;
    return json::serialize(object);
}

}  // namespace velkin::access

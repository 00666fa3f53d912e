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

std::string encodeDirectConfiguration(const DirectAccessConfiguration& configuration) {
    boost::json::object object{{"version", configuration.version},
                               {"enabled", configuration.enabled},
                               {"port", configuration.port},
                               {"automatic", configuration.automatic}};
    if (configuration.address) object["address"] = *configuration.address;
    if (configuration.host) object["host"] = *configuration.host;
    if (configuration.automaticAddress) object["automaticAddress"] = *configuration.automaticAddress;
    return json::serialize(object);
}

}  // namespace

Result<DirectAccessStorage> DirectAccessStorage::open(const std::filesystem::path& directory, StateFileSystem files) {
    DirectAccessStorage storage(directory / "direct-access.json", std::move(files));
    auto bytes = LocalNetworkRegistry::read(storage.url);
    if (!bytes) return bytes.error();
    if (!*bytes) return storage;
    auto configuration = decodeDirectConfiguration(**bytes);
    if (!configuration) return configuration.error();
    if (configuration->host) {
        auto canonical = DirectAccessHost::canonical(*configuration->host);
        if (!canonical) return canonical.error();
        if (*canonical != *configuration->host) return APIError{500, "Direct access settings contain an invalid host."};
    }
    if (configuration->enabled && !configuration->automatic && !configuration->host)
        return APIError{500, "Direct access requires a public host."};
    storage.current = std::move(*configuration);
    return storage;
}

}  // namespace velkin::access

namespace velkin::access {

Status DirectAccessStorage::commit(DirectAccessConfiguration next) {
    if (blocked) return *blocked;
    auto written = LocalNetworkRegistry::write(encodeDirectConfiguration(next), url, files);
    if (!written) {
        if (auto* error = std::get_if<APIError>(&written.error())) return *error;
        // The new content is in place; only a restart may trust it again.
        current = std::move(next);
        blocked = APIError{500, "The direct access update could not be confirmed on disk. Direct access is blocked "
                                "until the bouncer restarts."};
        return *blocked;
    }
    current = std::move(next);
    return {};
}

}  // namespace velkin::access

#include "core/access/RelayAccessStorage.h"

#include "core/platform/JSON.h"

namespace velkin::access {

namespace json = platform::json;

namespace {

Result<RelayAccessConfiguration> decodeRelayConfiguration(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return value.error();
    auto reader = json::Reader::of(*value);
    if (!reader) return reader.error();
    auto version = reader->int64("version");
    if (!version) return version.error();
    auto enabled = reader->boolean("enabled");
    if (!enabled) return enabled.error();
    auto setupObject = reader->optionalObject("setup");
    if (!setupObject) return setupObject.error();
    RelayAccessConfiguration configuration{1, *enabled, std::nullopt};
    if (*setupObject) {
        auto setup = RelaySetup::fromJSON(**setupObject);
        if (!setup) return setup.error();
        configuration.setup = std::move(*setup);
    }
    if (*version != 1 || (configuration.enabled && !configuration.setup))
        return APIError{500, "Relay settings are invalid."};
    if (configuration.setup)
        if (auto valid = configuration.setup->validate(); !valid) return valid.error();
    return configuration;
}

std::string encodeRelayConfiguration(const RelayAccessConfiguration& configuration) {
    boost::json::object object{{"version", configuration.version}, {"enabled", configuration.enabled}};
    if (configuration.setup) object["setup"] = configuration.setup->toJSON();
    return json::serialize(object);
}

}  // namespace

RelayAccessStorage::RelayAccessStorage(std::filesystem::path url, StateFileSystem files)
    : SettingsFile(std::move(url), std::move(files),
                   "The relay update could not be confirmed on disk. Relay access is blocked until the bouncer "
                   "restarts.") {}

Result<RelayAccessStorage> RelayAccessStorage::open(const std::filesystem::path& directory, StateFileSystem files) {
    RelayAccessStorage storage(directory / "relay-access.json", std::move(files));
    if (auto loaded = storage.load(decodeRelayConfiguration); !loaded) return loaded.error();
    return storage;
}

Status RelayAccessStorage::commit(RelayAccessConfiguration next) {
    const std::string bytes = encodeRelayConfiguration(next);
    return store(std::move(next), bytes);
}

}  // namespace velkin::access

#include "core/access/RelayAccessStorage.h"

#include "core/platform/JSON.h"

namespace velkin::access {

namespace json = platform::json;

const char* const RelayAccessFormat::fileName = "relay-access.json";
const char* const RelayAccessFormat::unconfirmedText =
    "The relay update could not be confirmed on disk. Relay access is blocked until the bouncer restarts.";

Result<RelayAccessConfiguration> RelayAccessFormat::decode(std::string_view text) {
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

std::string RelayAccessFormat::encode(const RelayAccessConfiguration& configuration) {
    boost::json::object object{{"version", configuration.version}, {"enabled", configuration.enabled}};
    if (configuration.setup) object["setup"] = configuration.setup->toJSON();
    return json::serialize(object);
}

}  // namespace velkin::access

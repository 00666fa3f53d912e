/*
 * Reads the saved relay settings from JSON and writes them back, refusing an unknown version, an
 * enabled state without a setup, or a setup that fails its own rules.
 */
#include "core/access/RelayAccessStorage.h"

#include "core/platform/JSON.h"

namespace velkin::access {

namespace json = platform::json;

const char* const RelayAccessFormat::fileName = "relay-access.json";
const char* const RelayAccessFormat::unconfirmedText =
    "The relay update could not be confirmed on disk. Relay access is blocked until the bouncer restarts.";

Result<RelayAccessConfiguration> RelayAccessFormat::decode(std::string_view text) {
    auto value = TRY(json::parse(text));
    auto reader = TRY(json::Reader::of(value));
    auto version = TRY(reader.int64("version"));
    auto enabled = TRY(reader.boolean("enabled"));
    auto setupObject = TRY(reader.optionalObject("setup"));
    // The literal 1 stands for the file's version, which is compared with 1 below before the
    // configuration is returned.
    RelayAccessConfiguration configuration{1, enabled, std::nullopt};
    if (setupObject) {
        auto setup = TRY(RelaySetup::fromJSON(*setupObject));
        configuration.setup = std::move(setup);
    }
    if (version != 1 || (configuration.enabled && !configuration.setup))
        return APIError{500, "Relay settings are invalid."};
    // A disabled file with a broken setup is refused too, not only an enabled one.
    if (configuration.setup)
        TRY(configuration.setup->validate());
    return configuration;
}

std::string RelayAccessFormat::encode(const RelayAccessConfiguration& configuration) {
    boost::json::object object{{"version", configuration.version}, {"enabled", configuration.enabled}};
    // Left out when absent, matching the optional read in decode.
    if (configuration.setup) object["setup"] = configuration.setup->toJSON();
    return json::serialize(object);
}

}  // namespace velkin::access

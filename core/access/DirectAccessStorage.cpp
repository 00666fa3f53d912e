/*
 * Converts the direct-access settings between their JSON text and the configuration struct.
 * Decoding runs in two layers: the first checks field types, version and port range, the second
 * the rules that tie the host to the other fields. Encoding writes the same keys back and checks
 * nothing, so its caller must already hold those rules.
 */
#include "core/access/DirectAccessStorage.h"

#include "core/access/DirectAccessHost.h"
#include "core/platform/JSON.h"

namespace velkin::access {

namespace json = platform::json;

namespace {

Result<DirectAccessConfiguration> decodeDirectConfiguration(std::string_view text) {
    auto value = TRY(json::parse(text));
    auto reader = TRY(json::Reader::of(value));
    auto version = TRY(reader.int64("version"));
    auto enabled = TRY(reader.boolean("enabled"));
    auto address = TRY(reader.optionalString("address"));
    auto host = TRY(reader.optionalString("host"));
    auto port = TRY(reader.int64("port"));
    auto automatic = TRY(reader.boolean("automatic"));
    auto automaticAddress = TRY(reader.optionalBoolean("automaticAddress"));
    // The port is compared while still 64 bits wide, so the later narrowing to int loses nothing.
    // Enabled settings need a local address to bind; disabled ones may leave it out.
    if (version != 1 || port < 1 || port > 65535 || (enabled && !address))
        return APIError{500, "Direct access settings contain invalid records."};
    return DirectAccessConfiguration{1, enabled, address, host, static_cast<int>(port), automatic, automaticAddress};
}

}  // namespace

const char* const DirectAccessFormat::fileName = "direct-access.json";
const char* const DirectAccessFormat::unconfirmedText =
    "The direct access update could not be confirmed on disk. Direct access is blocked until the bouncer restarts.";

Result<DirectAccessConfiguration> DirectAccessFormat::decode(std::string_view text) {
    auto configuration = TRY(decodeDirectConfiguration(text));
    if (configuration.host) {
        auto canonical = TRY(DirectAccessHost::canonical(*configuration.host));
        // The stored host is compared, not silently rewritten: "Example.com" has a valid canonical
        // form but is refused because it differs from "example.com".
        if (canonical != *configuration.host) return APIError{500, "Direct access settings contain an invalid host."};
    }
    // Only manual mode needs a saved host once enabled; automatic mode may be enabled without one.
    if (configuration.enabled && !configuration.automatic && !configuration.host)
        return APIError{500, "Direct access requires a public host."};
    return configuration;
}


std::string DirectAccessFormat::encode(const DirectAccessConfiguration& configuration) {
    boost::json::object object{{"version", configuration.version},
                               {"enabled", configuration.enabled},
                               {"port", configuration.port},
                               {"automatic", configuration.automatic}};
    // Absent optionals leave their key out instead of writing null. An `automaticAddress` of false
    // is still written, which keeps it distinct from unset.
    if (configuration.address) object["address"] = *configuration.address;
    if (configuration.host) object["host"] = *configuration.host;
    if (configuration.automaticAddress) object["automaticAddress"] = *configuration.automaticAddress;
    return json::serialize(object);
}

}  // namespace velkin::access

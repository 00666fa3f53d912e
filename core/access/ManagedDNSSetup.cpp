/*
 * Turns a pasted setup code or the text of the state file into checked settings, and settings back
 * into JSON. Both ways in go through the same two steps: fromJSON looks at presence and types,
 * then validate applies the rules for the values. parse replaces each failure with one sentence
 * for the administrator, while decode passes on the error of the step that failed.
 */
#include "core/access/ManagedDNSSetup.h"

#include "core/access/DirectAccessHost.h"
#include "core/access/RelaySetup.h"
#include "core/access/SetupCode.h"
#include "core/discovery/DiscoveryAddress.h"
#include "core/platform/JSON.h"

namespace velkin::access {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

constexpr std::string_view setupCodePrefix = "irc://ddns/";

APIError incompleteSetupCode() {
    return APIError{400, "Paste a complete managed hostname code supplied by your operator."};
}

// Port 0 only fills the parser's argument; the question is whether the host reads as an address.
bool isAddressLiteral(const std::string& host) { return discovery::SocketAddress::parse(host, 0).has_value(); }

// Compares instead of rewriting: a host that canonicalisation would change is refused, so the
// stored text is already the canonical one.
Status canonicalManagedHost(const std::string& host) {
    auto canonical = TRY(DirectAccessHost::canonical(host));
    if (canonical != host) return incompleteSetupCode();
    return {};
}

}  // namespace

Result<ManagedDNSSetup> ManagedDNSSetup::parse(std::string_view code) {
    auto value =
        setupCodeObject(code, setupCodePrefix, maximumCodeBytes, {"version", "host", "port", "id", "hostname", "token"});
    if (!value) return incompleteSetupCode();
    auto setup = fromJSON(*value);
    // The particular reason from validate is dropped here in favour of the general sentence.
    if (!setup || !setup->validate()) return incompleteSetupCode();
    return setup;
}

Status ManagedDNSSetup::validate() const {
    if (version != 1 || port < 1 || port > 65535) return incompleteSetupCode();
    TRY(canonicalManagedHost(host));
    // The HTTPS client sends the host as the TLS server name, which cannot be an address.
    if (isAddressLiteral(host)) return incompleteSetupCode();
    TRY(canonicalManagedHost(hostname));
    if (isAddressLiteral(hostname)) return incompleteSetupCode();
    if (!isLowercaseUUID(id)) return incompleteSetupCode();
    // The token must decode to exactly 32 bytes, which is 43 characters of unpadded base64url.
    auto secret = canonicalBase64URL(token);
    if (!secret || secret->size() != 32) return incompleteSetupCode();
    return {};
}

bj::value ManagedDNSSetup::toJSON() const {
    return bj::object{{"version", version}, {"host", host},         {"port", port},
                      {"id", id},           {"hostname", hostname}, {"token", token}};
}

// The values are not checked here, so a caller has to run validate before using the result.
Result<ManagedDNSSetup> ManagedDNSSetup::fromJSON(const bj::value& value) {
    ManagedDNSSetup setup;
    json::Fields fields(value);
    fields.required("version", setup.version)
        .required("port", setup.port)
        .required("host", setup.host)
        .required("id", setup.id)
        .required("hostname", setup.hostname)
        .required("token", setup.token);
    return fields.finish(std::move(setup));
}

bj::value ManagedDNSConfiguration::toJSON() const {
    bj::object object{{"version", version}, {"enabled", enabled}};
    // The key is left out when there is no setup, and fromJSON reads it as optional to match.
    if (setup) object["setup"] = setup->toJSON();
    object["revision"] = revision;
    return object;
}

Result<ManagedDNSConfiguration> ManagedDNSConfiguration::fromJSON(const bj::value& value) {
    auto reader = TRY(json::Reader::of(value));
    ManagedDNSConfiguration configuration;
    auto version = TRY(reader.int64("version"));
    auto enabled = TRY(reader.boolean("enabled"));
    auto setup = TRY(reader.optionalObject("setup"));
    auto revision = TRY(reader.int64("revision"));
    configuration.version = version;
    configuration.enabled = enabled;
    configuration.revision = revision;
    if (setup) {
        auto decoded = TRY(ManagedDNSSetup::fromJSON(*setup));
        configuration.setup = std::move(decoded);
    }
    return configuration;
}

const char* const ManagedDNSFormat::fileName = "managed-dns.json";
const char* const ManagedDNSFormat::unconfirmedText =
    "The hostname update could not be confirmed on disk. Restart the bouncer before retrying.";

Result<ManagedDNSConfiguration> ManagedDNSFormat::decode(std::string_view text) {
    auto value = TRY(json::parse(text));
    auto configuration = TRY(ManagedDNSConfiguration::fromJSON(value));
    // Enabled without a setup is refused, as there would be no record to update. The revision
    // bounds leave room for update to add one without overflow.
    if (configuration.version != 1 || configuration.revision < 0 ||
        configuration.revision > ManagedDNSConfiguration::maximumRevision ||
        (configuration.enabled && !configuration.setup))
        return APIError{500, "Managed hostname settings are invalid."};
    // Checked even while disabled, because configure can enable a saved setup without a new code.
    if (configuration.setup) {
        TRY(configuration.setup->validate());
    }
    return configuration;
}

std::string ManagedDNSFormat::encode(const ManagedDNSConfiguration& configuration) {
    return json::serialize(configuration.toJSON());
}

}  // namespace velkin::access

/*
 * Turns a pasted relay connection code into a checked setup, and a setup back into a code. Parsing
 * goes in stages: `setupCodeObject` finds the JSON object, `fromJSON` types its fields, `validate`
 * applies the content rules, and the endpoint is compared last. `fromJSON` promises nothing about
 * the contents, so a setup loaded without `parse` needs its own call to `validate`.
 */
#include "core/access/RelaySetup.h"

#include "core/access/DirectAccessHost.h"
#include "core/access/SetupCode.h"
#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"

namespace velkin::access {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

constexpr std::string_view relayCodePrefix = "irc://relay/";

APIError incompleteRelayCode() { return APIError{400, "Use a complete Elvane relay connection code."}; }

}  // namespace

// The length is counted after decoding: 32 bytes take 43 characters, the last with two spare bits.
// Since one token has only one accepted spelling, `validate` can compare two tokens as plain
// strings.
bool isRelayToken(std::string_view text) {
    auto bytes = canonicalBase64URL(text);
    return bytes && bytes->size() == 32;
}

bool isLowercaseUUID(std::string_view text) {
    auto uuid = platform::UUID::parse(text);
    return uuid && uuid->lowercase() == text;
}

std::string_view RelaySetup::relayHost() { return VELKIN_RELAY_HOST; }

Status RelaySetup::validate() const {
    if (version != 1 || port < 1 || port > 65535) return incompleteRelayCode();
    // The host must already be stored in canonical form, because `usesRelayHost` compares it byte
    // for byte.
    auto canonical = TRY(DirectAccessHost::canonical(host));
    if (canonical != host) return incompleteRelayCode();
    if (!isLowercaseUUID(namespaceId)) return incompleteRelayCode();
    // The tokens must differ: devices receive the connector token, so an equal pair would hand
    // them the publisher token too.
    if (!isRelayToken(publisherToken) || !isRelayToken(connectorToken) || publisherToken == connectorToken)
        return incompleteRelayCode();
    return {};
}

Result<RelaySetup> RelaySetup::fromJSON(const bj::value& value) {
    RelaySetup setup;
    json::Fields fields(value);
    fields.required("version", setup.version)
        .required("host", setup.host)
        .required("port", setup.port)
        .required("namespace", setup.namespaceId)
        .required("publisherToken", setup.publisherToken)
        .required("connectorToken", setup.connectorToken);
    return fields.finish(std::move(setup));
}

bj::value RelaySetup::toJSON() const {
    return bj::object{{"version", version},   {"host", host},
                      {"port", port},         {"namespace", namespaceId},
                      {"publisherToken", publisherToken}, {"connectorToken", connectorToken}};
}

std::string RelaySetup::code() const {
    return std::string(relayCodePrefix) + platform::base64URLEncode(json::serialize(toJSON()));
}

Result<RelaySetup> RelaySetup::parse(std::string_view code) {
    auto value = setupCodeObject(code, relayCodePrefix, maximumCodeBytes,
                                 {"version", "host", "port", "namespace", "publisherToken", "connectorToken"});
    if (!value) return incompleteRelayCode();
    auto setup = fromJSON(*value);
    // A host error from `validate` is replaced here by the general sentence.
    if (!setup || !setup->validate()) return incompleteRelayCode();
    // Tested last, so only an otherwise complete code gets this answer: port 8443 reaches it, port
    // 0 has already failed in `validate`.
    if (!setup->usesRelayHost())
        return APIError{400, "Self-hosted relays are no longer supported. Use local or direct access until Elvane "
                             "account setup is available."};
    return setup;
}

}  // namespace velkin::access

/*
 * Converts saved networks, their channels and the default identity to and from JSON, and turns a
 * device's request into a new saved network. The readers check the presence and type of keys but
 * apply no rules to the values, apart from making sure that a port fits its field. Those rules run
 * in the validating functions, which stop at the first error and return the normalised values.
 * Gaps in a network's identity are not filled when it is saved; they are resolved later on a copy,
 * so a change of the defaults still reaches it.
 */
#include "core/model/NetworkConfiguration.h"

#include <limits>

#include "core/platform/ASCII.h"
#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

namespace velkin::model {

namespace json = platform::json;
namespace bj = boost::json;

namespace {

// The identity fallback when neither the network nor the defaults name a nickname.
constexpr const char* fallbackNickname = "elvane";

bj::array stringsToJSON(const std::vector<std::string>& strings) {
    bj::array array;
    array.reserve(strings.size());
    for (const auto& text : strings) array.emplace_back(text);
    return array;
}

template <class Record>
bj::array recordsToJSON(const std::vector<Record>& records) {
    bj::array array;
    array.reserve(records.size());
    for (const auto& record : records) array.push_back(record.toJSON());
    return array;
}

// Guards only the narrowing to int, not the range of real ports: 70000 is stored as it is, while
// 5000000000 is a decode error and leaves the field untouched.
Status portInRange(std::int64_t port, int& field) {
    if (port < std::numeric_limits<int>::min() || port > std::numeric_limits<int>::max())
        return json::decodeError("port", "is out of range");
    field = static_cast<int>(port);
    return {};
}

// An empty own value counts as absent: "" with fallback "bot" gives "bot", and "" with "" gives no
// value at all.
std::optional<std::string> ownOrDefault(const std::optional<std::string>& own, const std::string& fallback) {
    if (own && !own->empty()) return own;
    if (!fallback.empty()) return fallback;
    return std::nullopt;
}


}  // namespace

// ChannelConfiguration

bj::value ChannelConfiguration::toJSON() const {
    bj::object object;
    object["id"] = id;
    object["name"] = name;
    object["enabled"] = enabled;
    json::putOptional(object, "joinKey", joinKey);
    return object;
}

Result<ChannelConfiguration> ChannelConfiguration::fromJSON(const bj::value& value) {
    ChannelConfiguration channel;
    json::Fields fields(value);
    fields.required("id", channel.id)
        .required("name", channel.name)
        .required("enabled", channel.enabled)
        .optional("joinKey", channel.joinKey);
    return fields.finish(std::move(channel));
}

// IdentityDefaults

Result<IdentityDefaults> IdentityDefaults::validated() const {
    // An empty nick means that no default is set, so it must skip the nickname rule.
    if (!nick.empty()) {
        TRY(Validation::nickname(nick));
    }
    auto validIdent = TRY(Validation::ident(ident));
    auto validRealName = TRY(Validation::realName(realName));
    // The nick is returned unchanged, whereas ident and real name are whatever their validators
    // returned, with absent mapped back to this type's empty text.
    return IdentityDefaults{nick, validIdent.value_or(""), validRealName.value_or("")};
}

// Empty texts are written too, since the reader requires all three keys; leaving one out would
// make stored defaults unreadable.
void IdentityDefaults::write(json::Writer& out) const {
    out.beginObject();
    out.key("nick");
    out.string(nick);
    out.key("ident");
    out.string(ident);
    out.key("realName");
    out.string(realName);
    out.endObject();
}

Result<IdentityDefaults> IdentityDefaults::fromJSON(const bj::value& value) {
    IdentityDefaults identity;
    json::Fields fields(value);
    fields.required("nick", identity.nick).required("ident", identity.ident).required("realName", identity.realName);
    return fields.finish(std::move(identity));
}

// NetworkConfiguration

NetworkConfiguration NetworkConfiguration::resolvingIdentity(const IdentityDefaults& defaults) const {
    NetworkConfiguration resolved = *this;
    // The nick always ends up non-empty: the network's own, then the default, then the built-in
    // name. Ident and real name have no such last resort and may stay absent.
    if (resolved.nick.empty()) resolved.nick = defaults.nick.empty() ? fallbackNickname : defaults.nick;
    resolved.ident = ownOrDefault(ident, defaults.ident);
    resolved.realName = ownOrDefault(realName, defaults.realName);
    return resolved;
}

// The keys must stay in step with fromJSON below, or a field is lost or refused on the next load.
// The optional lists are tested for presence, not content, so a present but empty list is written
// as an empty array. The result includes the server password and the SASL credentials.
bj::value NetworkConfiguration::toJSON() const {
    bj::object object;
    object["id"] = id;
    object["host"] = host;
    object["port"] = port;
    object["nick"] = nick;
    object["tls"] = tls;
    object["enabled"] = enabled;
    object["channels"] = recordsToJSON(channels);
    if (sasl) object["sasl"] = sasl->toJSON();
    if (profile) object["profile"] = profile->toJSON();
    if (ignoreRules) object["ignoreRules"] = recordsToJSON(*ignoreRules);
    json::putOptional(object, "ident", ident);
    json::putOptional(object, "realName", realName);
    json::putOptional(object, "displayName", displayName);
    json::putOptional(object, "serverPassword", serverPassword);
    if (connectCommands) object["connectCommands"] = stringsToJSON(*connectCommands);
    if (highlightWords) object["highlightWords"] = stringsToJSON(*highlightWords);
    return object;
}

Result<NetworkConfiguration> NetworkConfiguration::fromJSON(const bj::value& value) {
    NetworkConfiguration config;
    // Read at full width first, because the field in the configuration is only an int; the check
    // right after the port is read does the narrowing and can fail the whole read.
    std::int64_t port = 0;
    json::Fields fields(value);
    fields.required("id", config.id)
        .required("host", config.host)
        .required("port", port)
        .check([&] { return portInRange(port, config.port); })
        .required("nick", config.nick)
        .required("tls", config.tls)
        .required("enabled", config.enabled)
        .required("channels", config.channels)
        .optional("sasl", config.sasl)
        .optional("profile", config.profile)
        .optional("ignoreRules", config.ignoreRules)
        .optional("ident", config.ident)
        .optional("realName", config.realName)
        .optional("displayName", config.displayName)
        .optional("serverPassword", config.serverPassword)
        .optional("connectCommands", config.connectCommands)
        .optional("highlightWords", config.highlightWords);
    return fields.finish(std::move(config));
}

// NetworkRequest

Result<NetworkRequest> NetworkRequest::fromJSON(const bj::value& value) {
    NetworkRequest request;
    json::Fields fields(value);
    // The nick key must be there but may hold an empty text, which Validation::network accepts.
    // The port stays 64 bits wide until that function has checked it.
    fields.required("host", request.host)
        .optional("port", request.port)
        .required("nick", request.nick)
        .optional("tls", request.tls)
        .optional("sasl", request.sasl)
        .optional("discoveryId", request.discoveryId)
        .optional("ident", request.ident)
        .optional("realName", request.realName)
        .optional("displayName", request.displayName)
        .optional("serverPassword", request.serverPassword)
        .optional("connectCommands", request.connectCommands);
    return fields.finish(std::move(request));
}

// Validation::network

namespace Validation {

Result<NetworkConfiguration> network(const NetworkRequest& request, bool allowInsecureLoopback) {
    // A port beyond int is out of range for the endpoint rule too; it must not wrap into one.
    const int port = request.port < 0 || request.port > 65535 ? 0 : static_cast<int>(request.port);
    // Casting first would turn 4294973993 into 6697, a valid port; here it arrives as 0.
    TRY(endpoint(request.host, port, request.tls, allowInsecureLoopback));
    // An empty nick is allowed because resolvingIdentity supplies one later.
    if (!request.nick.empty()) {
        TRY(nickname(request.nick));
    }
    // Points into the request, which outlives this call; null stands for no SASL.
    const SASLCredentials* credentials = request.sasl ? &*request.sasl : nullptr;
    TRY(sasl(credentials, request.tls, allowInsecureLoopback, request.host));

    NetworkConfiguration config;
    // Each accepted request gets a fresh random id, so sending the same request twice yields two
    // separate networks.
    config.id = platform::UUID::random().lowercase();
    config.host = platform::ascii::lowercased(request.host);

    // The validators' results are kept and stored below in place of the request's texts, so the
    // saved network holds the normalised form.
    auto validIdent = TRY(ident(request.ident));
    auto validRealName = TRY(realName(request.realName));
    auto validDisplayName = TRY(displayName(request.displayName));
    auto validPassword = TRY(serverPassword(request.serverPassword));
    auto validCommands = TRY(connectCommands(request.connectCommands));

    config.port = port;
    config.nick = request.nick;
    config.tls = request.tls;
    config.enabled = true;
    config.sasl = request.sasl;
    config.ident = std::move(validIdent);
    config.realName = std::move(validRealName);
    config.displayName = std::move(validDisplayName);
    config.serverPassword = std::move(validPassword);
    config.connectCommands = std::move(validCommands);
    // Channels, profile, ignore rules and highlight words keep their empty defaults, and
    // discoveryId is not carried over, so a caller that needs the profile has to set it on this
    // result.
    return config;
}

}  // namespace Validation

}  // namespace velkin::model

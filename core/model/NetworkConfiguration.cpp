#include "core/model/NetworkConfiguration.h"

#include <limits>

#include "core/platform/ASCII.h"
#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"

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

template <class Record>
Result<std::vector<Record>> recordsFromJSON(const bj::array& array) {
    std::vector<Record> records;
    records.reserve(array.size());
    for (const auto& item : array) {
        auto record = Record::fromJSON(item);
        if (!record) return record.error();
        records.push_back(std::move(*record));
    }
    return records;
}

template <class Record>
Result<std::optional<Record>> optionalObjectRecord(const json::Reader& reader, std::string_view key) {
    auto* value = reader.find(key);
    if (!value) return std::optional<Record>();
    if (!value->is_object()) return json::decodeError(key, "is not an object");
    auto record = Record::fromJSON(*value);
    if (!record) return record.error();
    return std::optional<Record>(std::move(*record));
}

template <class Record>
Result<std::optional<std::vector<Record>>> optionalRecords(const json::Reader& reader, std::string_view key) {
    auto array = reader.optionalArray(key);
    if (!array) return array.error();
    if (!*array) return std::optional<std::vector<Record>>();
    auto records = recordsFromJSON<Record>(**array);
    if (!records) return records.error();
    return std::optional<std::vector<Record>>(std::move(*records));
}

Result<int> portFrom(const json::Reader& reader) {
    auto port = reader.int64("port");
    if (!port) return port.error();
    if (*port < std::numeric_limits<int>::min() || *port > std::numeric_limits<int>::max())
        return json::decodeError("port", "is out of range");
    return static_cast<int>(*port);
}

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
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto id = reader->string("id");
    if (!id) return id.error();
    auto name = reader->string("name");
    if (!name) return name.error();
    auto enabled = reader->boolean("enabled");
    if (!enabled) return enabled.error();
    auto joinKey = reader->optionalString("joinKey");
    if (!joinKey) return joinKey.error();
    return ChannelConfiguration{std::move(*id), std::move(*name), *enabled, std::move(*joinKey)};
}

// IdentityDefaults

Result<IdentityDefaults> IdentityDefaults::validated() const {
    if (!nick.empty()) {
        if (auto valid = Validation::nickname(nick); !valid) return valid.error();
    }
    auto validIdent = Validation::ident(ident);
    if (!validIdent) return validIdent.error();
    auto validRealName = Validation::realName(realName);
    if (!validRealName) return validRealName.error();
    return IdentityDefaults{nick, validIdent->value_or(""), validRealName->value_or("")};
}

bj::value IdentityDefaults::toJSON() const {
    bj::object object;
    object["nick"] = nick;
    object["ident"] = ident;
    object["realName"] = realName;
    return object;
}

Result<IdentityDefaults> IdentityDefaults::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto nick = reader->string("nick");
    if (!nick) return nick.error();
    auto ident = reader->string("ident");
    if (!ident) return ident.error();
    auto realName = reader->string("realName");
    if (!realName) return realName.error();
    return IdentityDefaults{std::move(*nick), std::move(*ident), std::move(*realName)};
}

// NetworkConfiguration

NetworkConfiguration NetworkConfiguration::resolvingIdentity(const IdentityDefaults& defaults) const {
    NetworkConfiguration resolved = *this;
    if (resolved.nick.empty()) resolved.nick = defaults.nick.empty() ? fallbackNickname : defaults.nick;
    resolved.ident = ownOrDefault(ident, defaults.ident);
    resolved.realName = ownOrDefault(realName, defaults.realName);
    return resolved;
}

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
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    NetworkConfiguration config;

    auto id = reader->string("id");
    if (!id) return id.error();
    config.id = std::move(*id);
    auto host = reader->string("host");
    if (!host) return host.error();
    config.host = std::move(*host);
    auto port = portFrom(*reader);
    if (!port) return port.error();
    config.port = *port;
    auto nick = reader->string("nick");
    if (!nick) return nick.error();
    config.nick = std::move(*nick);
    auto tls = reader->boolean("tls");
    if (!tls) return tls.error();
    config.tls = *tls;
    auto enabled = reader->boolean("enabled");
    if (!enabled) return enabled.error();
    config.enabled = *enabled;
    auto channelArray = reader->array("channels");
    if (!channelArray) return channelArray.error();
    auto channels = recordsFromJSON<ChannelConfiguration>(**channelArray);
    if (!channels) return channels.error();
    config.channels = std::move(*channels);

    auto sasl = optionalObjectRecord<SASLCredentials>(*reader, "sasl");
    if (!sasl) return sasl.error();
    config.sasl = std::move(*sasl);
    auto profile = optionalObjectRecord<StoredNetworkProfile>(*reader, "profile");
    if (!profile) return profile.error();
    config.profile = std::move(*profile);
    auto ignoreRules = optionalRecords<IgnoreRule>(*reader, "ignoreRules");
    if (!ignoreRules) return ignoreRules.error();
    config.ignoreRules = std::move(*ignoreRules);

    for (auto [key, field] : {std::pair{"ident", &config.ident},
                              std::pair{"realName", &config.realName},
                              std::pair{"displayName", &config.displayName},
                              std::pair{"serverPassword", &config.serverPassword}}) {
        auto text = reader->optionalString(key);
        if (!text) return text.error();
        *field = std::move(*text);
    }
    auto connectCommands = reader->optionalStringArray("connectCommands");
    if (!connectCommands) return connectCommands.error();
    config.connectCommands = std::move(*connectCommands);
    auto highlightWords = reader->optionalStringArray("highlightWords");
    if (!highlightWords) return highlightWords.error();
    config.highlightWords = std::move(*highlightWords);
    return config;
}

// NetworkRequest

Result<NetworkRequest> NetworkRequest::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    NetworkRequest request;

    auto host = reader->string("host");
    if (!host) return host.error();
    request.host = std::move(*host);
    auto port = reader->optionalInt64("port");
    if (!port) return port.error();
    request.port = port->value_or(6697);
    auto nick = reader->string("nick");
    if (!nick) return nick.error();
    request.nick = std::move(*nick);
    auto tls = reader->optionalBoolean("tls");
    if (!tls) return tls.error();
    request.tls = tls->value_or(true);
    auto sasl = optionalObjectRecord<SASLCredentials>(*reader, "sasl");
    if (!sasl) return sasl.error();
    request.sasl = std::move(*sasl);

    for (auto [key, field] : {std::pair{"discoveryId", &request.discoveryId},
                              std::pair{"ident", &request.ident},
                              std::pair{"realName", &request.realName},
                              std::pair{"displayName", &request.displayName},
                              std::pair{"serverPassword", &request.serverPassword}}) {
        auto text = reader->optionalString(key);
        if (!text) return text.error();
        *field = std::move(*text);
    }
    auto connectCommands = reader->optionalStringArray("connectCommands");
    if (!connectCommands) return connectCommands.error();
    request.connectCommands = std::move(*connectCommands);
    return request;
}

// Validation::network

namespace Validation {

Result<NetworkConfiguration> network(const NetworkRequest& request, bool allowInsecureLoopback) {
    // A port beyond int is out of range for the endpoint rule too; it must not wrap into one.
    const int port = request.port < 0 || request.port > 65535 ? 0 : static_cast<int>(request.port);
    if (auto valid = endpoint(request.host, port, request.tls, allowInsecureLoopback); !valid) return valid.error();
    if (!request.nick.empty()) {
        if (auto valid = nickname(request.nick); !valid) return valid.error();
    }
    const SASLCredentials* credentials = request.sasl ? &*request.sasl : nullptr;
    if (auto valid = sasl(credentials, request.tls, allowInsecureLoopback, request.host); !valid)
        return valid.error();

    NetworkConfiguration config;
    config.id = platform::UUID::random().lowercase();
    config.host = platform::ascii::lowercased(request.host);

    auto validIdent = ident(request.ident);
    if (!validIdent) return validIdent.error();
    auto validRealName = realName(request.realName);
    if (!validRealName) return validRealName.error();
    auto validDisplayName = displayName(request.displayName);
    if (!validDisplayName) return validDisplayName.error();
    auto validPassword = serverPassword(request.serverPassword);
    if (!validPassword) return validPassword.error();
    auto validCommands = connectCommands(request.connectCommands);
    if (!validCommands) return validCommands.error();

    config.port = port;
    config.nick = request.nick;
    config.tls = request.tls;
    config.enabled = true;
    config.sasl = request.sasl;
    config.ident = std::move(*validIdent);
    config.realName = std::move(*validRealName);
    config.displayName = std::move(*validDisplayName);
    config.serverPassword = std::move(*validPassword);
    config.connectCommands = std::move(*validCommands);
    return config;
}

}  // namespace Validation

}  // namespace velkin::model

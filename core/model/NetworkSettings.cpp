#include "core/model/NetworkSettings.h"

#include "core/platform/JSON.h"

namespace velkin::model {

namespace json = platform::json;
namespace bj = boost::json;

namespace {

bj::array stringListToJSON(const std::vector<std::string>& strings) {
    bj::array array;
    array.reserve(strings.size());
    for (const auto& text : strings) array.emplace_back(text);
    return array;
}

}  // namespace

bj::value ManagedIdentity::toJSON() const {
    bj::object object;
    if (ident)
        object["ident"] = *ident;
    else
        object["ident"] = nullptr;
    return object;
}

bj::value NetworkSettingsCapabilities::toJSON() const {
    bj::object object;
    object["supported"] = supported;
    object["identSupported"] = identSupported;
    if (managedIdentity) object["managedIdentity"] = managedIdentity->toJSON();
    return object;
}

bj::value NetworkSettings::toJSON() const {
    bj::object object;
    object["identSupported"] = identSupported;
    object["supportsDeferredReconnect"] = supportsDeferredReconnect;
    if (identityOverrides) object["identityOverrides"] = identityOverrides->toJSON();
    if (identityDefaults) object["identityDefaults"] = identityDefaults->toJSON();
    if (managedIdentity) object["managedIdentity"] = managedIdentity->toJSON();
    object["networkId"] = networkId;
    object["nick"] = nick;
    object["ident"] = ident;
    object["realName"] = realName;
    json::putOptional(object, "displayName", displayName);
    object["hasServerPassword"] = hasServerPassword;
    object["connectCommands"] = stringListToJSON(connectCommands);
    object["highlightWords"] = stringListToJSON(highlightWords);
    return object;
}

Result<NetworkSettingsRequest> NetworkSettingsRequest::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    NetworkSettingsRequest request;

    auto networkId = reader->string("networkId");
    if (!networkId) return networkId.error();
    request.networkId = std::move(*networkId);
    for (auto [key, field] : {std::pair{"displayName", &request.displayName},
                              std::pair{"serverPassword", &request.serverPassword}}) {
        auto text = reader->optionalString(key);
        if (!text) return text.error();
        *field = std::move(*text);
    }
    for (auto [key, field] : {std::pair{"connectCommands", &request.connectCommands},
                              std::pair{"highlightWords", &request.highlightWords}}) {
        auto strings = reader->optionalStringArray(key);
        if (!strings) return strings.error();
        *field = std::move(*strings);
    }
    for (auto [key, field] : {std::pair{"nick", &request.nick},
                              std::pair{"ident", &request.ident},
                              std::pair{"realName", &request.realName}}) {
        auto text = reader->optionalString(key);
        if (!text) return text.error();
        *field = std::move(*text);
    }
    auto reconnect = reader->optionalBoolean("reconnect");
    if (!reconnect) return reconnect.error();
    request.reconnect = *reconnect;
    return request;
}

Result<IdentityDefaultsRequest> IdentityDefaultsRequest::fromJSON(const bj::value& value) {
    auto reader = json::Reader::of(value);
    if (!reader) return reader.error();
    auto* identityValue = reader->find("identity");
    if (!identityValue) return json::decodeError("identity", "is missing");
    auto identity = IdentityDefaults::fromJSON(*identityValue);
    if (!identity) return identity.error();
    auto reconnect = reader->optionalBoolean("reconnect");
    if (!reconnect) return reconnect.error();
    return IdentityDefaultsRequest{std::move(*identity), *reconnect};
}

}  // namespace velkin::model

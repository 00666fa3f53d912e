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
    NetworkSettingsRequest request;
    json::Fields fields(value);
    fields.required("networkId", request.networkId)
        .optional("displayName", request.displayName)
        .optional("serverPassword", request.serverPassword)
        .optional("connectCommands", request.connectCommands)
        .optional("highlightWords", request.highlightWords)
        .optional("nick", request.nick)
        .optional("ident", request.ident)
        .optional("realName", request.realName)
        .optional("reconnect", request.reconnect);
    return fields.finish(std::move(request));
}

Result<IdentityDefaultsRequest> IdentityDefaultsRequest::fromJSON(const bj::value& value) {
    IdentityDefaultsRequest request;
    json::Fields fields(value);
    fields.required("identity", request.identity, IdentityDefaults::fromJSON).optional("reconnect", request.reconnect);
    return fields.finish(std::move(request));
}

}  // namespace velkin::model

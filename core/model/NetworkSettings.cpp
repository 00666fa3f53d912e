/*
 * Writes the settings replies and reads the two kinds of edit request, leaving the default
 * identity's own object to IdentityDefaults in both directions. Optional blocks are left out of a
 * reply when absent. Requests come back as plain values without any rule applied to their
 * contents.
 */
#include "core/model/NetworkSettings.h"

#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

namespace velkin::model {

namespace json = platform::json;
namespace bj = boost::json;

namespace {

void writeStrings(json::Writer& out, const std::vector<std::string>& strings) {
    out.beginArray();
    for (const auto& text : strings) out.string(text);
    out.endArray();
}

}  // namespace

// The key is written even without an ident, so a device can tell "managed, but none assigned"
// (null) from "not managed", where the callers omit the whole object.
void ManagedIdentity::write(json::Writer& out) const {
    out.beginObject();
    out.key("ident");
    out.stringOrNull(ident);
    out.endObject();
}

void NetworkSettingsCapabilities::write(json::Writer& out) const {
    out.beginObject();
    out.key("supported");
    out.boolean(supported);
    out.key("identSupported");
    out.boolean(identSupported);
    if (managedIdentity) {
        out.key("managedIdentity");
        managedIdentity->write(out);
    }
    out.endObject();
}

void NetworkSettings::write(json::Writer& out) const {
    out.beginObject();
    out.key("identSupported");
    out.boolean(identSupported);
    out.key("supportsDeferredReconnect");
    out.boolean(supportsDeferredReconnect);
    // Key and value must stay together under the condition, since a key without its value would
    // break the object.
    if (identityOverrides) {
        out.key("identityOverrides");
        identityOverrides->write(out);
    }
    if (identityDefaults) {
        out.key("identityDefaults");
        identityDefaults->write(out);
    }
    if (managedIdentity) {
        out.key("managedIdentity");
        managedIdentity->write(out);
    }
    out.key("networkId");
    out.string(networkId);
    out.key("nick");
    out.string(nick);
    out.key("ident");
    out.string(ident);
    out.key("realName");
    out.string(realName);
    out.optional("displayName", displayName);
    out.key("hasServerPassword");
    out.boolean(hasServerPassword);
    out.key("connectCommands");
    // Both lists are written even when empty, as an empty array.
    writeStrings(out, connectCommands);
    out.key("highlightWords");
    writeStrings(out, highlightWords);
    out.endObject();
}

Result<NetworkSettingsRequest> NetworkSettingsRequest::fromJSON(const bj::value& value) {
    NetworkSettingsRequest request;
    json::Fields fields(value);
    // Only the network id is required, so a request can change a single setting.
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
    // The identity is replaced as a whole: its reader requires all three keys, so an identity with
    // only a nick fails the request.
    fields.required("identity", request.identity, IdentityDefaults::fromJSON).optional("reconnect", request.reconnect);
    return fields.finish(std::move(request));
}

}  // namespace velkin::model

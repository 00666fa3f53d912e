#include "core/api/DeviceAccess.h"

#include "core/platform/JSON.h"

namespace velkin::api {

namespace bj = boost::json;
using platform::json::Reader;

bj::value PairedDevice::toJSON() const {
    bj::object object;
    object["id"] = id;
    object["name"] = name;
    object["createdAt"] = createdAt;
    return object;
}

Result<PairedDevice> PairedDevice::fromJSON(const bj::value& value) {
    auto reader = Reader::of(value);
    if (!reader) return reader.error();
    auto id = reader->string("id");
    if (!id) return id.error();
    auto name = reader->string("name");
    if (!name) return name.error();
    auto createdAt = reader->string("createdAt");
    if (!createdAt) return createdAt.error();
    return PairedDevice{std::move(*id), std::move(*name), std::move(*createdAt)};
}

Result<LocalNetworkPairRequest> LocalNetworkPairRequest::fromJSON(const bj::value& value) {
    auto reader = Reader::of(value);
    if (!reader) return reader.error();
    LocalNetworkPairRequest request;
    for (auto [key, field] : {std::pair{"secret", &request.secret}, std::pair{"deviceId", &request.deviceId},
                              std::pair{"deviceName", &request.deviceName}, std::pair{"token", &request.token}}) {
        auto text = reader->string(key);
        if (!text) return text.error();
        *field = std::move(*text);
    }
    return request;
}

Result<PairedDeviceNameRequest> PairedDeviceNameRequest::fromJSON(const bj::value& value) {
    auto reader = Reader::of(value);
    if (!reader) return reader.error();
    auto name = reader->string("deviceName");
    if (!name) return name.error();
    return PairedDeviceNameRequest{std::move(*name)};
}

Result<LocalNetworkRevokeRequest> LocalNetworkRevokeRequest::fromJSON(const bj::value& value) {
    auto reader = Reader::of(value);
    if (!reader) return reader.error();
    auto id = reader->string("deviceId");
    if (!id) return id.error();
    return LocalNetworkRevokeRequest{std::move(*id)};
}

Result<LocalNetworkInvitationRequest> LocalNetworkInvitationRequest::fromJSON(const bj::value& value) {
    auto reader = Reader::of(value);
    if (!reader) return reader.error();
    auto address = reader->string("address");
    if (!address) return address.error();
    return LocalNetworkInvitationRequest{std::move(*address)};
}

Result<ConnectionsAwayRequest> ConnectionsAwayRequest::fromJSON(const bj::value& value) {
    auto reader = Reader::of(value);
    if (!reader) return reader.error();
    auto enabled = reader->boolean("enabled");
    if (!enabled) return enabled.error();
    auto code = reader->optionalString("relaySetupCode");
    if (!code) return code.error();
    return ConnectionsAwayRequest{*enabled, std::move(*code)};
}

Result<DirectAccessRequest> DirectAccessRequest::fromJSON(const bj::value& value) {
    auto reader = Reader::of(value);
    if (!reader) return reader.error();
    auto enabled = reader->boolean("enabled");
    if (!enabled) return enabled.error();
    auto address = reader->optionalString("address");
    if (!address) return address.error();
    auto host = reader->optionalString("host");
    if (!host) return host.error();
    auto port = reader->optionalInt64("port");
    if (!port) return port.error();
    auto automatic = reader->optionalBoolean("automatic");
    if (!automatic) return automatic.error();
    auto automaticAddress = reader->optionalBoolean("automaticAddress");
    if (!automaticAddress) return automaticAddress.error();
    return DirectAccessRequest{*enabled, std::move(*address), std::move(*host), *port, *automatic, *automaticAddress};
}

Result<RelayAccessRequest> RelayAccessRequest::fromJSON(const bj::value& value) {
    auto reader = Reader::of(value);
    if (!reader) return reader.error();
    auto enabled = reader->boolean("enabled");
    if (!enabled) return enabled.error();
    auto code = reader->optionalString("setupCode");
    if (!code) return code.error();
    return RelayAccessRequest{*enabled, std::move(*code)};
}

Result<ConnectionsInvitationRequest> ConnectionsInvitationRequest::fromJSON(const bj::value& value) {
    auto reader = Reader::of(value);
    if (!reader) return reader.error();
    auto address = reader->optionalString("address");
    if (!address) return address.error();
    return ConnectionsInvitationRequest{std::move(*address)};
}

Result<ManagedDNSRequest> ManagedDNSRequest::fromJSON(const bj::value& value) {
    auto reader = Reader::of(value);
    if (!reader) return reader.error();
    auto enabled = reader->boolean("enabled");
    if (!enabled) return enabled.error();
    auto code = reader->optionalString("setupCode");
    if (!code) return code.error();
    return ManagedDNSRequest{*enabled, std::move(*code)};
}

}  // namespace velkin::api

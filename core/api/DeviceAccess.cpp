/*
 * Turns JSON bodies of the pairing and device-administration routes into typed requests, and
 * converts the paired-device record both ways. Each decoder wraps the value in a Reader and takes
 * its members one by one; the first TRY that fails returns that error, so a caller gets a complete
 * struct or none. Only keys and types are handled here: whether a secret, address or code is
 * acceptable is left to the code that receives the struct.
 */
#include "core/api/DeviceAccess.h"

#include "core/platform/JSON.h"

namespace velkin::api {

namespace bj = boost::json;
using platform::json::Reader;

// Writes the same three keys that fromJSON requires, so a key renamed in one must be renamed in
// the other.
bj::value PairedDevice::toJSON() const {
    bj::object object;
    object["id"] = id;
    object["name"] = name;
    object["createdAt"] = createdAt;
    return object;
}

Result<PairedDevice> PairedDevice::fromJSON(const bj::value& value) {
    auto reader = TRY(Reader::of(value));
    auto id = TRY(reader.string("id"));
    auto name = TRY(reader.string("name"));
    auto createdAt = TRY(reader.string("createdAt"));
    // Filled by position: all three members are strings, so a changed order would still compile
    // and swap their values.
    return PairedDevice{std::move(id), std::move(name), std::move(createdAt)};
}

Result<LocalNetworkPairRequest> LocalNetworkPairRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(Reader::of(value));
    LocalNetworkPairRequest request;
    // Each std::pair decays its literal to const char*, so keys of different lengths still give
    // one element type for the list. The pointers aim into the local request, and the list order
    // decides which bad key is reported first.
    for (auto [key, field] : {std::pair{"secret", &request.secret}, std::pair{"deviceId", &request.deviceId},
                              std::pair{"deviceName", &request.deviceName}, std::pair{"token", &request.token}}) {
        auto text = TRY(reader.string(key));
        *field = std::move(text);
    }
    return request;
}

Result<PairedDeviceNameRequest> PairedDeviceNameRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(Reader::of(value));
    auto name = TRY(reader.string("deviceName"));
    return PairedDeviceNameRequest{std::move(name)};
}

Result<LocalNetworkRevokeRequest> LocalNetworkRevokeRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(Reader::of(value));
    auto id = TRY(reader.string("deviceId"));
    return LocalNetworkRevokeRequest{std::move(id)};
}

Result<LocalNetworkInvitationRequest> LocalNetworkInvitationRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(Reader::of(value));
    auto address = TRY(reader.string("address"));
    return LocalNetworkInvitationRequest{std::move(address)};
}

Result<ConnectionsAwayRequest> ConnectionsAwayRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(Reader::of(value));
    auto enabled = TRY(reader.boolean("enabled"));
    auto code = TRY(reader.optionalString("relaySetupCode"));
    return ConnectionsAwayRequest{enabled, std::move(code)};
}

Result<DirectAccessRequest> DirectAccessRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(Reader::of(value));
    auto enabled = TRY(reader.boolean("enabled"));
    auto address = TRY(reader.optionalString("address"));
    auto host = TRY(reader.optionalString("host"));
    auto port = TRY(reader.optionalInt64("port"));
    auto automatic = TRY(reader.optionalBoolean("automatic"));
    auto automaticAddress = TRY(reader.optionalBoolean("automaticAddress"));
    // Positional as well: address and host share a type, as do automatic and automaticAddress, so
    // keep the header's order.
    return DirectAccessRequest{enabled, std::move(address), std::move(host), port, automatic, automaticAddress};
}

Result<RelayAccessRequest> RelayAccessRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(Reader::of(value));
    auto enabled = TRY(reader.boolean("enabled"));
    auto code = TRY(reader.optionalString("setupCode"));
    return RelayAccessRequest{enabled, std::move(code)};
}

Result<ConnectionsInvitationRequest> ConnectionsInvitationRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(Reader::of(value));
    auto address = TRY(reader.optionalString("address"));
    return ConnectionsInvitationRequest{std::move(address)};
}

Result<ManagedDNSRequest> ManagedDNSRequest::fromJSON(const bj::value& value) {
    auto reader = TRY(Reader::of(value));
    auto enabled = TRY(reader.boolean("enabled"));
    auto code = TRY(reader.optionalString("setupCode"));
    return ManagedDNSRequest{enabled, std::move(code)};
}

}  // namespace velkin::api

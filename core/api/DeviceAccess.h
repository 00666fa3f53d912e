#pragma once
// What the request handler asks of device access: who a device connection belongs to, the
// pairing limiter, and the operations of the pairing and device-administration routes.
//
// The API owns this interface and the device-access controller implements it, so the API
// never depends on the layer that builds device listeners. A connection is known by its
// channel. Every operation runs on the daemon's loop.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/HTTPChannel.h"
#include "core/platform/APIError.h"
#include "core/platform/Future.h"
#include "core/platform/JSONFwd.h"

namespace velkin::push {
struct PushSettingsRequest;
}

namespace velkin::api {

// The public record of a paired device.
struct PairedDevice {
    std::string id;         // lower-case UUID
    std::string name;
    std::string createdAt;  // ISO 8601 UTC with milliseconds

    bool operator==(const PairedDevice&) const = default;
    boost::json::value toJSON() const;
    static Result<PairedDevice> fromJSON(const boost::json::value& value);
};

// The body of POST "/v2/pair"; all four keys required.
struct LocalNetworkPairRequest {
    std::string secret;
    std::string deviceId;
    std::string deviceName;
    std::string token;

    static Result<LocalNetworkPairRequest> fromJSON(const boost::json::value& value);
};

// The body of POST "/v2/device/name".
struct PairedDeviceNameRequest {
    std::string deviceName;
    static Result<PairedDeviceNameRequest> fromJSON(const boost::json::value& value);
};

// The body of POST "/v2/local-network/revoke".
struct LocalNetworkRevokeRequest {
    std::string deviceId;
    static Result<LocalNetworkRevokeRequest> fromJSON(const boost::json::value& value);
};

// The body of POST "/v2/local-network/invitations".
struct LocalNetworkInvitationRequest {
    std::string address;
    static Result<LocalNetworkInvitationRequest> fromJSON(const boost::json::value& value);
};

// The body of POST "/v2/connections/away".
struct ConnectionsAwayRequest {
    bool enabled = false;
    std::optional<std::string> relaySetupCode;
    static Result<ConnectionsAwayRequest> fromJSON(const boost::json::value& value);
};

// The body of POST "/v2/connections/invitations"; no address lets the bouncer choose.
struct ConnectionsInvitationRequest {
    std::optional<std::string> address;
    static Result<ConnectionsInvitationRequest> fromJSON(const boost::json::value& value);
};

// The body of POST "/v2/managed-dns/configure".
struct ManagedDNSRequest {
    bool enabled = false;
    std::optional<std::string> setupCode;
    static Result<ManagedDNSRequest> fromJSON(const boost::json::value& value);
};

// The body of POST "/v2/direct-access/configure"; an enable tests the members it needs.
struct DirectAccessRequest {
    bool enabled = false;
    std::optional<std::string> address;
    std::optional<std::string> host;
    std::optional<std::int64_t> port;
    std::optional<bool> automatic;
    std::optional<bool> automaticAddress;
    static Result<DirectAccessRequest> fromJSON(const boost::json::value& value);
};

// The body of POST "/v2/relay-access/configure"; the code is read only to enable.
struct RelayAccessRequest {
    bool enabled = false;
    std::optional<std::string> setupCode;
    static Result<RelayAccessRequest> fromJSON(const boost::json::value& value);
};

// Why a device request is refused before its route runs. What the device is told of each is
// the request handler's choice.
enum class DeviceRefusal {
    tokenRequired,  // no paired device's token, or no access of its connection's kind
    noPlace,        // no place among the devices' connections now
};

// What a device request asks of its place among the devices' connections.
enum class DeviceRequestKind {
    // GET "/v2/sync" with a cursor: it waits in its place for a change, up to the poll's
    // time-out.
    longPoll,
    // Anything else: its place is free again once it has been carried out.
    other,
};

class DeviceAccess {
public:
    virtual ~DeviceAccess() = default;

    // Every "Authorization" value of a device request; binds the paired device to the
    // connection, or refuses it `tokenRequired`. The device's request takes a place among
    // the devices' connections, maybe another's (which is answered or closed then), or finds
    // none, or is a long poll that would take its own device's long poll's: `noPlace`.
    virtual std::expected<void, DeviceRefusal> authorize(const std::vector<std::string>& authorization,
                                                         const HTTPChannel& channel, DeviceRequestKind request) = 0;
    // The device bound to the connection while it is still paired; 401 otherwise.
    virtual Result<std::string> authenticatedDeviceID(const HTTPChannel& channel) const = 0;
    // The check of an authorized request again, for work that goes on after its connection
    // has closed: it keeps the connection's listener kind and generation and the request's
    // "Authorization" values, and accepts while that kind still serves at that generation
    // and the values still name the device bound to the connection; 401 "A paired device
    // token is required." otherwise, and always for a connection bound to no device.
    virtual std::function<Status()> reauthorizer(const std::vector<std::string>& authorization,
                                                 const HTTPChannel& channel) = 0;
    // Counts one pairing attempt once its body is in, `request` being the body decoded (none
    // when it is no pairing request): 403 when the connection's listener may not serve
    // devices, 429 when the window is full or the connection's host has had its share,
    // unless the request carries the pending invitation's secret or repeats a pairing that
    // succeeded.
    virtual Status admitPairingAttempt(const HTTPChannel& channel, const LocalNetworkPairRequest* request) = 0;

    // The replies below are the JSON bodies of their routes.
    virtual Result<boost::json::value> pair(const LocalNetworkPairRequest& request, const HTTPChannel& channel) = 0;
    virtual Result<boost::json::value> renameDevice(const PairedDeviceNameRequest& request,
                                                    const HTTPChannel& channel) = 0;
    virtual boost::json::value status() const = 0;
    virtual Result<boost::json::value> revoke(const std::string& deviceId) = 0;
    // Switches nearby access off; paired devices stay paired.
    virtual Result<boost::json::value> disable() = 0;
    // Turns nearby access on at `address` and issues an invitation for it.
    virtual Future<boost::json::value> invitation(const std::string& address) = 0;
    // Nearby, direct and relay access together, with the kinds of the routes ready now.
    virtual boost::json::value connectionsStatus() = 0;
    virtual Future<boost::json::value> configureAway(const ConnectionsAwayRequest& request) = 0;
    // One invitation over every ready route, nearby access first brought up on an address.
    virtual Future<boost::json::value> connectionInvitation(const ConnectionsInvitationRequest& request) = 0;
    // The ready routes (version 2 or 3) with the identity a device must expect.
    virtual Result<boost::json::value> connectionRoutes(int version) = 0;
    virtual boost::json::value directStatus() const = 0;
    virtual Future<boost::json::value> configureDirect(const DirectAccessRequest& request) = 0;
    virtual boost::json::value relayStatus() const = 0;
    virtual Future<boost::json::value> configureRelay(const RelayAccessRequest& request) = 0;
    virtual Result<boost::json::value> relayInvitation() = 0;
    virtual Result<boost::json::value> directInvitation() = 0;

    // The account link (reports and operations) and the managed hostname.
    virtual boost::json::value accountStatus() = 0;
    virtual boost::json::value pairedAccountStatus() = 0;
    virtual Result<boost::json::value> prepareAccount() = 0;
    virtual Future<boost::json::value> activateAccount() = 0;
    virtual Future<boost::json::value> refreshAccount() = 0;
    virtual Result<boost::json::value> prepareHostedAccount() = 0;
    virtual Future<boost::json::value> activateHostedAccount() = 0;
    virtual boost::json::value managedDNSStatus() = 0;
    virtual Result<boost::json::value> configureManagedDNS(const ManagedDNSRequest& request) = 0;
    // The calling device's push settings, and their replacement.
    virtual Result<boost::json::value> pushSettings(const HTTPChannel& channel) = 0;
    virtual Future<boost::json::value> configurePush(const push::PushSettingsRequest& request,
                                                     const HTTPChannel& channel) = 0;
};

}  // namespace velkin::api

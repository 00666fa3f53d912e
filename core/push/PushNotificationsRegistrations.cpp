// Registrations: each enabled, paired device is registered with the account service while
// the installation has an active account link, every other one is unregistered, and an
// unpaired device's record is forgotten once the service confirmed its removal. One
// request per device is in flight; a reconcile asked for meanwhile runs after it.

#include "core/platform/JSON.h"
#include "core/push/PushNotifications.h"

#include <cassert>

namespace velkin::push {

namespace {

using discovery::DiscoveryHTTPResponse;
using discovery::HTTPMethod;

bool registrationAccepted(const DiscoveryHTTPResponse& response) {
    if (response.status != 200) return false;
    auto parsed = platform::json::parse(response.body);
    if (!parsed) return false;
    auto reader = platform::json::Reader::of(*parsed);
    if (!reader) return false;
    auto accepted = reader->boolean("registered");
    return accepted && *accepted;
}

// 404 and 410 count as success: a device the service does not know needs no removal.
bool removalAccepted(const DiscoveryHTTPResponse& response) {
    return response.status == 200 || response.status == 204 || response.status == 404 || response.status == 410;
}

std::string registrationPath(const std::string& deviceId) { return "/api/push/devices/" + deviceId; }

}  // namespace

// Gives nothing when the token or the environment is missing, as the device cannot be registered
// without both. Of the preview key only its id is sent, and only while encryption is available.
std::optional<std::string> PushNotifications::registrationBody(const Device& device) const {
    if (!device.token || !device.environment) return std::nullopt;
    boost::json::object body;
    body["token"] = *device.token;
    body["environment"] = toString(*device.environment);
    if (previewEncryption && device.previewPublicKey)
        if (auto keyId = PushPreviewEncryption::keyId(*device.previewPublicKey)) body["previewKeyId"] = *keyId;
    return platform::json::serialize(body);
}

// Compares the saved record, the pairing and the account, then sends a put, sends a removal or
// only tidies local state. A failed registration still resolves the future; the outcome is left in
// errors.
Future<void> PushNotifications::reconcile(const std::string& deviceId) {
    // The request in flight carries an older view of the record, so this call does not share its
    // result. It waits as a follower and is run afresh after the reply.
    if (auto flight = registration.find(deviceId); flight != registration.end()) {
        auto [promise, future] = makePromise<void>(loop);
        flight->second.followers.push_back(promise);
        return std::move(future);
    }
    auto record = savedState.devices.find(deviceId);
    if (stopped || blocked || !pairingKnown() || record == savedState.devices.end())
        return makeReadyFuture<void>(loop, {});
    // A copy, because the record can change while the request is out; the reply handler compares
    // the two.
    const Device device = record->second;
    auto account = options.account();
    bool paired = options.paired(deviceId);
    if (device.enabled && paired) {
        if (!account) {
            eraseRegistered(deviceId);
            return makeReadyFuture<void>(loop, {});
        }
        Registered wanted{account->installationId, device};
        // Nothing is sent when this exact record is already registered for this installation. A
        // recorded error overrides that and forces a new put, which is how a failed delivery leads
        // to a new registration.
        if (auto current = registered.find(deviceId);
            current != registered.end() && current->second == wanted && !errors.contains(deviceId))
            return makeReadyFuture<void>(loop, {});
        auto body = registrationBody(device);
        if (!body) {
            errors[deviceId] = std::string(unreachable);
            return makeReadyFuture<void>(loop, {});
        }
        return sendRegistration(deviceId, RegistrationKind::put, device, wanted, std::move(body));
    }
    // Disabled and unpaired devices come here. The removal is sent whether or not registered holds
    // the device.
    if (account) return sendRegistration(deviceId, RegistrationKind::remove, device, {account->installationId, device}, {});
    // With no account no removal can be sent, so local state is cleared at once and an unpaired
    // record is forgotten without waiting for a confirmation.
    eraseRegistered(deviceId);
    errors.erase(deviceId);
    if (!paired) {
        auto next = savedState;
        next.devices.erase(deviceId);
        if (auto committed = commit(std::move(next)); !committed) return makeReadyFuture<void>(loop, committed.error());
    }
    return makeReadyFuture<void>(loop, {});
}

Future<void> PushNotifications::sendRegistration(const std::string& deviceId, RegistrationKind kind,
                                                 const Device& device, const Registered& sentRegistration,
                                                 std::optional<std::string> body) {
    auto [promise, future] = makePromise<void>(loop);
    // Creating the empty entry marks the device as in flight. It has to exist before the request
    // starts, so that a reconcile asked for meanwhile joins it instead of sending a second
    // request.
    registration[deviceId];
    auto method = kind == RegistrationKind::put ? HTTPMethod::put : HTTPMethod::del;
    std::weak_ptr<PushNotifications*> weak = alive;
    request(method, registrationPath(deviceId), std::move(body))
        .onSettled([weak, deviceId, kind, device, sentRegistration, promise](Result<DiscoveryHTTPResponse> reply) {
            if (auto self = weak.lock())
                (*self)->handleRegistrationReply(deviceId, kind, device, sentRegistration, promise, std::move(reply));
        });
    return std::move(future);
}

void PushNotifications::handleRegistrationReply(const std::string& deviceId, RegistrationKind kind, const Device& sent,
                                                const Registered& sentRegistration, const Promise<void>& promise,
                                                Result<DiscoveryHTTPResponse> reply) {
    std::vector<Promise<void>> followers;
    // The flight is closed before anything else, otherwise the followers' reconciles below would
    // queue behind a request that has already ended.
    if (auto flight = registration.find(deviceId); flight != registration.end()) {
        followers = std::move(flight->second.followers);
        registration.erase(flight);
    }
    auto stillSaved = [&] {
        auto record = savedState.devices.find(deviceId);
        return record != savedState.devices.end() && record->second == sent;
    };
    bool failed = false;
    if (kind == RegistrationKind::put && reply && registrationAccepted(*reply)) {
        auto account = options.account();
        // An accepted put counts only if record, pairing and installation are still those that
        // were sent. If not, nothing is marked registered and no error is set; a later reconcile
        // sends the current state.
        if (stillSaved() && options.paired(deviceId) && account &&
            account->installationId == sentRegistration.installationId) {
            setRegistered(deviceId, sentRegistration);
            errors.erase(deviceId);
        }
    } else if (kind == RegistrationKind::remove && reply && removalAccepted(*reply)) {
        eraseRegistered(deviceId);
        errors.erase(deviceId);
        // The record is forgotten only while still unpaired and unchanged, so a device paired or
        // configured again during the request keeps its new settings. A commit that fails here is
        // treated like a failed removal.
        if (pairingKnown() && !options.paired(deviceId) && stillSaved()) {
            auto next = savedState;
            next.devices.erase(deviceId);
            failed = !commit(std::move(next));
        }
    } else {
        failed = true;
    }
    if (failed) {
        errors[deviceId] = std::string(unreachable);
        eraseRegistered(deviceId);
    }
    // Resolved after a failure too: callers learn of it from errors, as settings() does.
    promise.resolve();
    // The first follower may start a new request, which the others then join. With three followers
    // of an enabled device, one put goes out and, once it succeeds, the other two find the
    // registration current and send nothing.
    for (auto& follower : followers)
        reconcile(deviceId).onSettled([follower](Status outcome) { follower.settle(std::move(outcome)); });
}

void PushNotifications::refresh() {
    assert(loop.isOnLoop());
    if (stopped || blocked || !pairingKnown()) return;
    // The ids are copied because revoke() and reconcile() can change savedState.devices, which
    // would invalidate an iterator over it. For the same reason each record is looked up again
    // below.
    std::vector<std::string> ids;
    for (const auto& [id, device] : savedState.devices) ids.push_back(id);
    for (const auto& id : ids) {
        auto record = savedState.devices.find(id);
        if (!options.paired(id) && record != savedState.devices.end() && record->second.enabled)
            revoke(id);
        else
            reconcile(id).onSettled([](Status) {});
    }
}

// Pending notifications and the registered entry go first, so deliveries still waiting are dropped
// even if the commit fails.
void PushNotifications::revoke(const std::string& deviceId) {
    assert(loop.isOnLoop());
    clearPending(deviceId);
    eraseRegistered(deviceId);
    auto record = savedState.devices.find(deviceId);
    if (record == savedState.devices.end()) return;
    previewErrors.erase(deviceId);
    auto next = savedState;
    // The record is blanked, not erased: token, key and rules are gone, but reconcile() still
    // finds a device to unregister and forgets it after that.
    next.devices[deviceId] = Device{};
    if (!commit(std::move(next))) return;
    reconcile(deviceId).onSettled([](Status) {});
}

}  // namespace velkin::push

// A paired device reads and replaces its own push settings; a change is saved at once and
// its registration brought up to date before the reply.

#include "core/push/PushNotifications.h"

#include <cassert>

namespace velkin::push {

// Reads only local state and sends no request. An unknown but paired device gets a reply with
// notifications disabled and no rules.
Result<PushSettings> PushNotifications::settings(const std::string& deviceId) {
    assert(loop.isOnLoop());
    if (!options.paired(deviceId)) return APIError{401, "A paired device is required."};
    auto account = options.account();
    auto record = savedState.devices.find(deviceId);
    const Device* device = record == savedState.devices.end() ? nullptr : &record->second;

    PushSettings reply;
    reply.deviceId = deviceId;
    if (device) {
        for (const auto& rule : device->conversations) {
            // Rules whose conversation no longer belongs to their network are left out of the
            // reply but stay in the saved record.
            auto owner = options.service.networkID(rule.conversationId);
            if (owner && *owner == rule.networkId) reply.conversations.push_back(rule);
        }
    }
    reply.enabled = device && device->enabled;
    // Only one error fits in the reply, so the most basic comes first: blocked state, then
    // registration or delivery, then the last preview, then preview setup, which matters only
    // while notifications are enabled.
    if (blocked)
        reply.error = blocked;
    else if (auto error = errors.find(deviceId); error != errors.end())
        reply.error = error->second;
    else if (auto previewError = previewErrors.find(deviceId); previewError != previewErrors.end())
        reply.error = previewError->second;
    else if (reply.enabled && previewSetup)
        reply.error = previewSetup;
    if (reply.enabled && !blocked && account) {
        auto current = registered.find(deviceId);
        // True only if the registered record equals the saved one for the current installation, so
        // a changed setting shows as unregistered until its put is accepted. Dereferencing device
        // is fine here because reply.enabled implies it is not null.
        reply.registered = current != registered.end() && current->second.installationId == account->installationId &&
                           current->second.device == *device;
    }
    if (account) reply.installationId = account->installationId;
    if (previewEncryption) reply.previewEncryption = previewEncryption->capability();
    return reply;
}

// All refusals come before the first change, so a refused request leaves the saved settings and
// pending notifications as they were.
Future<PushSettings> PushNotifications::configure(const PushSettingsRequest& request, const std::string& deviceId) {
    assert(loop.isOnLoop());
    auto refuse = [this](APIError error) { return makeReadyFuture<PushSettings>(loop, std::move(error)); };
    if (stopped) return refuse({503, "Push notifications are stopping."});
    if (!options.paired(deviceId)) return refuse({401, "A paired device is required."});
    if (request.expectedDeviceId != deviceId)
        return refuse({409, "The paired device changed. Refresh before updating push notifications."});
    if (blocked) return refuse({500, *blocked});
    if (request.enabled && request.previewPublicKey && !previewEncryption)
        return refuse({503, previewSetup.value_or("This bouncer does not support encrypted notification previews.")});
    for (const auto& rule : request.conversations) {
        auto owner = options.service.networkID(rule.conversationId);
        // The network's own conversation, whose id equals the network id, cannot have a rule.
        if (rule.conversationId == rule.networkId || !owner || *owner != rule.networkId)
            return refuse({400, "Choose a saved conversation on this network."});
    }
    auto existing = savedState.devices.find(deviceId);
    // Only a new device counts against the limit; one already saved can still be changed when the
    // table is full.
    if (existing == savedState.devices.end() && savedState.devices.size() > maximumDevices - 1)
        return refuse({409, "Too many push registrations. Remove a paired device first."});
    if (request.conversations.size() > PushSettingsRequest::maximumConversations)
        return refuse({400, "Keep at most 1000 conversation notification preferences."});

    // Built from scratch, so the request replaces the old settings instead of merging with them.
    // Disabling keeps the rules but drops the token, environment and preview key.
    Device device;
    device.conversations = request.conversations;
    if (request.enabled) {
        device.enabled = true;
        device.token = request.token;
        device.environment = request.environment;
        device.previewPublicKey = request.previewPublicKey;
        // An enabling request without a key keeps the saved one. After a disabling request there
        // is none left to keep, so the key must be sent again.
        if (!device.previewPublicKey && existing != savedState.devices.end())
            device.previewPublicKey = existing->second.previewPublicKey;
    }
    auto next = savedState;
    next.devices[deviceId] = std::move(device);
    if (auto committed = commit(std::move(next)); !committed) return refuse(committed.error());

    // Notifications gathered under the old settings are dropped, but only once the new ones are
    // saved.
    clearPending(deviceId);
    previewErrors.erase(deviceId);
    std::weak_ptr<PushNotifications*> weak = alive;
    // The reply is read after the registration attempt, so a failed put arrives as the error field
    // of a normal reply and not as a failed request.
    return reconcile(deviceId).then([weak, deviceId]() -> Result<PushSettings> {
        auto self = weak.lock();
        if (!self) return APIError{503, "Push notifications are stopping."};
        return (*self)->settings(deviceId);
    });
}

}  // namespace velkin::push

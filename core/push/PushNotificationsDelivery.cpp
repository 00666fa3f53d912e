// Delivery: the checks made again when the coalescing second ends and before every post,
// the cooldown, the sealed preview, the post with its badge, retries within the lifetime,
// and the wrapper every account-service request goes through.

#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/push/NotificationDecision.h"
#include "core/push/PushNotifications.h"

namespace velkin::push {

namespace {

using discovery::DiscoveryHTTPResponse;
using discovery::HTTPMethod;

// Saturates at the largest time point instead of overflowing. The guard subtracts the delay from
// the maximum, so the comparison itself cannot overflow for a non-negative delay.
platform::MonoTime deliveryDeadline(platform::MonoTime now, platform::Duration delay) {
    if (now > platform::MonoTime::max() - delay) return platform::MonoTime::max();
    return now + delay;
}

std::string_view deliveryKind(const PushCandidate& candidate) {
    if (candidate.direct) return "direct";
    if (candidate.mention) return "mention";
    return "message";
}

// A 202 alone is not enough: the body must also parse as JSON and hold "accepted": true. A 202
// with any other body is recorded as an error and, since 202 is not a retried status, is not sent
// again.
bool deliveryAccepted(const DiscoveryHTTPResponse& response) {
    if (response.status != 202) return false;
    auto parsed = platform::json::parse(response.body);
    if (!parsed) return false;
    auto reader = platform::json::Reader::of(*parsed);
    if (!reader) return false;
    auto accepted = reader->boolean("accepted");
    return accepted && *accepted;
}

bool deliveryRetried(int status) { return status == 408 || status == 429 || status >= 500; }

}  // namespace

// Judges the candidate against the state of this moment rather than that of its arrival: the
// network may be gone, the conversation moved, the sender now ignored or the message already read.
// An unread lookup without an answer counts as not deliverable.
bool PushNotifications::stillDeliverable(const PushCandidate& candidate) {
    auto network = options.service.network(candidate.networkId);
    if (!network) return false;
    auto owner = options.service.networkID(candidate.conversationId);
    if (!owner || *owner != candidate.networkId) return false;
    const auto sender = IncomingSender::of(false, candidate.identity, network->ignoreRules, network->mapping);
    if (!notifies(sender, candidate.conversationId == candidate.networkId)) return false;
    auto unread = options.service.notificationIsUnread(candidate.conversationId, candidate.messageId);
    return unread && *unread;
}

std::optional<PushPreviewEnvelope> PushNotifications::sealPreview(const std::string& deviceId, const Device& device,
                                                                  const PushAccount& account,
                                                                  const PushCandidate& candidate,
                                                                  const std::string& notificationId) {
    // A device without a key, or an engine without encryption, is no error: the notification goes
    // out without a preview and previewErrors stays as it was. Below, missing content or a failed
    // seal records an error but does not hold the notification back either.
    if (!previewEncryption || !device.previewPublicKey) return std::nullopt;
    std::optional<PushPreviewEnvelope> envelope;
    if (auto content = options.service.preview(candidate)) {
        // The seal gets the same ids that post() puts in the request body, so the notification id
        // must exist before sealing and must not change afterwards.
        PushPreviewBinding binding{account.installationId, deviceId,       notificationId,
                                   candidate.networkId,    candidate.conversationId, candidate.messageId};
        if (auto sealed = previewEncryption->seal(*content, *device.previewPublicKey, binding)) envelope = std::move(*sealed);
    }
    if (!envelope) {
        previewErrors[deviceId] = std::string(previewFailed);
        return std::nullopt;
    }
    previewErrors.erase(deviceId);
    return envelope;
}

void PushNotifications::deliver(const std::string& key, const std::string& deviceId) {
    auto entry = pending.find(key);
    if (entry == pending.end()) return;
    // Copied out first because the erase destroys the entry. Erasing before any check frees the
    // key on every path, so a dropped candidate leaves nothing pending under it.
    auto candidate = *entry->second.candidate;
    pending.erase(entry);
    if (stopped || blocked) return;
    auto account = options.account();
    if (!account) return;
    auto device = savedState.devices.find(deviceId);
    if (device == savedState.devices.end() || !eligible(candidate, deviceId, device->second, *account)) return;
    if (!stillDeliverable(candidate)) return;
    // The cooldown starts once every check has passed but before the post: a dropped candidate
    // starts none, while a post that later fails keeps it running.
    cooldown[key] = deliveryDeadline(loop.now(), cooldownTime);
    // Id, preview and expiry are fixed once here and travel with the delivery, so each retry
    // repeats the same notification and none extends its lifetime.
    auto notificationId = platform::UUID::random().lowercase();
    auto preview = sealPreview(deviceId, device->second, *account, candidate, notificationId);
    Delivery delivery{deviceId,
                      account->installationId,
                      std::move(candidate),
                      std::move(notificationId),
                      deliveryDeadline(loop.now(), lifetime),
                      std::move(preview),
                      0};
    send(std::move(delivery));
}

// Returns a pointer into savedState.devices, or null when the delivery must be dropped. Use it
// before anything can change the saved devices; post() takes a copy for the time the request is
// under way.
const PushNotifications::Device* PushNotifications::deliverable(const Delivery& delivery) {
    if (stopped || blocked || loop.now() >= delivery.expires) return nullptr;
    auto account = options.account();
    // A delivery belongs to the installation it was made for, whose id was also part of the
    // preview's binding. After the account is linked under another installation it is dropped, not
    // redirected.
    if (!account || account->installationId != delivery.installationId) return nullptr;
    auto device = savedState.devices.find(delivery.deviceId);
    if (device == savedState.devices.end() || !eligible(delivery.candidate, delivery.deviceId, device->second, *account))
        return nullptr;
    if (!stillDeliverable(delivery.candidate)) return nullptr;
    return &device->second;
}

// First attempts and retries both enter here. When the badge count is not ready, the post waits
// for it; post() then repeats the whole check, including the expiry, as the wait may have been
// long.
void PushNotifications::send(Delivery delivery) {
    if (!deliverable(delivery)) return;
    if (options.service.badgeCounted) {
        auto networks = options.service.networkIds();
        auto counted = options.service.badgeCounted(std::set<std::string>(networks.begin(), networks.end()));
        if (!counted.peek()) {
            // Everything is asked again once counted: the device or the line may have gone.
            std::weak_ptr<PushNotifications*> weak = alive;
            counted.onSettled([weak, delivery = std::move(delivery)](Status) mutable {
                if (auto self = weak.lock()) (*self)->post(std::move(delivery));
            });
            return;
        }
    }
    post(std::move(delivery));
}

void PushNotifications::post(Delivery delivery) {
    const auto* device = deliverable(delivery);
    if (!device) return;
    // The badge is worked out per device, because the muted conversations come from that device's
    // own rules. Without a badge value the field is left out of the body instead of being sent as
    // zero.
    std::set<std::string> muted;
    for (const auto& rule : device->conversations)
        if (rule.policy == PushPolicy::muted) muted.insert(rule.conversationId);
    auto networks = options.service.networkIds();
    auto badge = options.service.badge(std::set<std::string>(networks.begin(), networks.end()), muted);

    boost::json::object body;
    body["deviceId"] = delivery.deviceId;
    body["notificationId"] = delivery.notificationId;
    body["networkId"] = delivery.candidate.networkId;
    body["conversationId"] = delivery.candidate.conversationId;
    body["messageId"] = delivery.candidate.messageId;
    body["kind"] = deliveryKind(delivery.candidate);
    if (badge) body["badge"] = *badge;
    if (delivery.preview) body["preview"] = delivery.preview->toJSON();

    // Kept so that the reply handler can tell whether the device's settings changed while the
    // request was in flight.
    Device sent = *device;
    std::weak_ptr<PushNotifications*> weak = alive;
    request(HTTPMethod::post, "/api/push/notifications", platform::json::serialize(body))
        .onSettled([weak, delivery = std::move(delivery), sent = std::move(sent)](auto reply) mutable {
            if (auto self = weak.lock()) (*self)->handleDeliveryReply(std::move(delivery), sent, std::move(reply));
        });
}

void PushNotifications::handleDeliveryReply(Delivery delivery, const Device& sent,
                                            Result<DiscoveryHTTPResponse> reply) {
    if (stopped) return;
    auto account = options.account();
    if (!account || account->installationId != delivery.installationId) return;
    auto device = savedState.devices.find(delivery.deviceId);
    // A reply for settings that have since been replaced says nothing about the new ones, so it
    // neither sets nor clears an error and causes no retry.
    if (device == savedState.devices.end() || !(device->second == sent) || !options.paired(delivery.deviceId)) return;

    if (reply && deliveryAccepted(*reply)) {
        errors.erase(delivery.deviceId);
        return;
    }
    // Set even when a retry follows, and cleared by a later accepted post. Meanwhile settings()
    // reports it, and reconcile() takes it as a reason to register the device again.
    errors[delivery.deviceId] = std::string(unreachable);
    // The service no longer knows the device, so another post would be useless. Dropping the
    // registered entry makes the next reconcile of an enabled device send a new registration.
    if (reply && (reply->status == 404 || reply->status == 410)) {
        eraseRegistered(delivery.deviceId);
        return;
    }
    if (!reply || deliveryRetried(reply->status)) scheduleRetry(std::move(delivery));
}

void PushNotifications::scheduleRetry(Delivery delivery) {
    // At most three posts in all: attempt 0 is retried after 5 seconds, attempt 1 after another
    // 15, and attempt 2 is given up. A full retry table also ends the delivery.
    if (delivery.attempt > 1 || retries.size() > maximumRetries - 1) return;
    auto delay = delivery.attempt == 0 ? platform::Duration(std::chrono::seconds(5))
                                       : platform::Duration(std::chrono::seconds(15));
    // A retry due at or after the expiry would be refused by deliverable(), so it is not
    // scheduled.
    if (deliveryDeadline(loop.now(), delay) >= delivery.expires) return;
    ++delivery.attempt;
    auto id = delivery.notificationId;
    std::weak_ptr<PushNotifications*> weak = alive;
    auto task = loop.schedule(delay, [weak, id] {
        auto self = weak.lock();
        if (!self) return;
        auto& engine = **self;
        auto entry = engine.retries.find(id);
        if (entry == engine.retries.end()) return;
        auto next = std::move(entry->second.delivery);
        // The entry leaves the table before sending, so its slot is free again if this post fails
        // and schedules the next retry.
        engine.retries.erase(entry);
        engine.send(std::move(next));
    });
    retries.insert_or_assign(id, Retry{std::move(delivery), std::move(task)});
}

// Every failure of its own, from a stopped engine to a timeout, is the same 503 error in the
// future and not an HTTP response. handleDeliveryReply() therefore sees no reply and may retry.
Future<DiscoveryHTTPResponse> PushNotifications::request(HTTPMethod method, const std::string& path,
                                                         std::optional<std::string> body) {
    APIError failure{503, std::string(unreachable)};
    if (stopped || requests.size() >= maximumRequests) return makeReadyFuture<DiscoveryHTTPResponse>(loop, failure);
    if (!options.transport) return makeReadyFuture<DiscoveryHTTPResponse>(loop, failure);
    auto fetch = options.transport(method, path, body);
    if (!fetch) return makeReadyFuture<DiscoveryHTTPResponse>(loop, failure);

    auto id = platform::UUID::random().lowercase();
    auto [promise, future] = makePromise<DiscoveryHTTPResponse>(loop);
    std::weak_ptr<PushNotifications*> weak = alive;
    auto timeout = loop.schedule(requestTimeout, [weak, id, failure] {
        auto self = weak.lock();
        if (!self) return;
        // The timeout and the transport's answer race for the entry in requests. Whichever
        // extracts it settles the promise, and the other finds nothing and returns, so the promise
        // is settled once.
        auto entry = (*self)->requests.extract(id);
        if (entry.empty()) return;
        entry.mapped().cancel();
        entry.mapped().promise.fail(failure);
    });
    // Stored before the settle callback is attached, so that callback finds its entry even if it
    // runs at once.
    requests.emplace(id, Request{fetch->cancel, std::move(timeout), promise});
    fetch->future.onSettled([weak, id](Result<DiscoveryHTTPResponse> outcome) {
        auto self = weak.lock();
        if (!self) return;
        auto entry = (*self)->requests.extract(id);
        if (entry.empty()) return;
        entry.mapped().timeout.cancel();
        entry.mapped().promise.settle(std::move(outcome));
    });
    // The future is a structured binding, which a plain return would not move implicitly.
    return std::move(future);
}

}  // namespace velkin::push

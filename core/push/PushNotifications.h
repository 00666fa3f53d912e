#pragma once
// The push engine: per paired device, the push settings it chose (kept in
// `push-settings.json`), its registration with the account service, and the road of a
// notification from a stored line to a post: eligibility, one second of coalescing, a ten
// second cooldown, an encrypted preview, and up to three posts within thirty seconds.
//
// The engine sits below the service and device access, so what it needs of them comes in
// as functions: the service's conversations, ignore rules, unread test, preview and badge;
// the account link's installation id and its push transport; whether a device is still
// paired; the private-file helpers. It lives on the loop and every public operation asserts
// it. A failed write pauses it until the daemon restarts.
//
// Push tokens and the preview key stay in their files: no status, error or reply names them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/discovery/DiscoveryHTTPClient.h"
#include "core/model/IRCCaseMapping.h"
#include "core/model/IgnoreRule.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"
#include "core/push/PushCandidate.h"
#include "core/push/PushPreviewContent.h"
#include "core/push/PushPreviewEncryption.h"
#include "core/push/PushSettingsRecords.h"
#include "core/push/PushStateFiles.h"

namespace velkin::push {

// The active account link, as far as push needs it.
struct PushAccount {
    std::string installationId;
};

// What the engine reads of the bouncer service, on the loop; nothing is changed there.
struct PushServiceLink {
    struct Network {
        std::vector<model::IgnoreRule> ignoreRules;
        model::IRCCaseMapping mapping = model::IRCCaseMapping::rfc1459;
    };
    // The network owning a conversation id (its status conversation, a saved channel or a
    // private conversation), or none.
    std::function<std::optional<std::string>(const std::string& conversationId)> networkID;
    // The configured network with this id, or none.
    std::function<std::optional<Network>(const std::string& networkId)> network;
    // Every configured network's id, in the service's order.
    std::function<std::vector<std::string>()> networkIds;
    std::function<Result<bool>(const std::string& conversationId, std::int64_t messageId)> notificationIsUnread;
    std::function<Result<PushPreviewContent>(const PushCandidate& candidate)> preview;
    std::function<Result<std::int64_t>(const std::set<std::string>& networkIds,
                                       const std::set<std::string>& mutedConversationIds)>
        badge;
    // Settles once `badge` can answer for these networks without counting a conversation's
    // lines at once (after a start they are counted a step per turn); unset: at once.
    std::function<Future<void>(const std::set<std::string>& networkIds)> badgeCounted;
};

class PushNotifications {
public:
    // One request to the account service: a method, a path beginning "/api/push/" and an
    // optional body. Fails when the installation has no usable credentials.
    using Transport = std::function<Result<discovery::DiscoveryFetch>(
        discovery::HTTPMethod method, const std::string& path, const std::optional<std::string>& body)>;

    struct Options {
        std::filesystem::path directory;
        PushServiceLink service;
        std::function<std::optional<PushAccount>()> account;
        std::function<bool(const std::string& deviceId)> paired;
        // False while the pairings cannot be read (the registry failed to open or is
        // blocked): nobody counts as paired then, yet nobody is taken for unpaired either,
        // so no record is revoked or forgotten before they can be read again. Unset means
        // they always can.
        std::function<bool()> pairingKnown;
        Transport transport;
        PushStateFiles files;
    };

    static constexpr std::string_view fileName = "push-settings.json";
    static constexpr std::size_t maximumFileBytes = 1'048'576;
    static constexpr std::size_t maximumDevices = 100;
    static constexpr std::size_t maximumPending = 1000;
    static constexpr std::size_t maximumRetries = 1000;
    static constexpr std::size_t maximumRequests = 100;
    static constexpr std::int64_t maximumMessageId = 9'007'199'254'740'991;
    static constexpr auto coalescing = std::chrono::seconds(1);
    static constexpr auto cooldownTime = std::chrono::seconds(10);
    static constexpr auto lifetime = std::chrono::seconds(30);
    static constexpr auto requestTimeout = std::chrono::seconds(8);
    static constexpr auto renewalInterval = std::chrono::seconds(120);

    static constexpr std::string_view unreachable =
        "Push notifications could not reach Elvane. Your settings are saved; try again shortly.";
    static constexpr std::string_view previewFailed =
        "The notification preview could not be encrypted. A generic notification will be used.";

    // Loads the saved settings and the preview key; problems become `storageError` and
    // `previewSetupError`, never a failure.
    PushNotifications(platform::Loop& loop, Options options);
    ~PushNotifications();
    PushNotifications(const PushNotifications&) = delete;
    PushNotifications& operator=(const PushNotifications&) = delete;

    // Reconciles every device now and then every 120 s.
    void resume();
    // Final: cancels every timer and fails every request in flight.
    void stop();
    // A stored line that may deserve a notification.
    void receive(const PushCandidate& candidate);
    // Reconciles every saved device; unpaired enabled devices are revoked.
    void refresh();
    // For a device that was just unpaired: disables its record and unregisters it.
    void revoke(const std::string& deviceId);

    Result<PushSettings> settings(const std::string& deviceId);
    Future<PushSettings> configure(const PushSettingsRequest& request, const std::string& deviceId);

    const std::optional<std::string>& storageError() const { return blocked; }
    const std::optional<std::string>& previewSetupError() const { return previewSetup; }
    bool hasPreviewKey() const { return previewEncryption.has_value(); }
    std::size_t pendingCount() const { return pending.size(); }
    std::size_t retryCount() const { return retries.size(); }
    std::size_t requestCount() const { return requests.size(); }

    // The saved settings of one device.
    struct Device {
        bool enabled = false;
        std::optional<std::string> token;
        std::optional<PushEnvironment> environment;
        std::vector<PushConversation> conversations;
        std::optional<std::string> previewPublicKey;
        bool operator==(const Device&) const = default;
    };
    // The content of push-settings.json.
    struct Saved {
        std::int64_t version = 1;
        std::map<std::string, Device> devices;
    };
    const Saved& saved() const { return savedState; }

private:
    struct Registered {
        std::string installationId;
        Device device;
        bool operator==(const Registered&) const = default;
    };
    struct Pending {
        // Shared by every device the line is waiting for: a burst replaces it per device
        // without copying the line.
        std::shared_ptr<const PushCandidate> candidate;
        platform::TaskHandle task;
    };
    struct Delivery {
        std::string deviceId;
        std::string installationId;
        PushCandidate candidate;
        std::string notificationId;
        platform::MonoTime expires;
        std::optional<PushPreviewEnvelope> preview;
        int attempt = 0;
    };
    struct Retry {
        Delivery delivery;
        platform::TaskHandle task;
    };
    struct Request {
        std::function<void()> cancel;
        platform::TaskHandle timeout;
        Promise<discovery::DiscoveryHTTPResponse> promise;
    };
    // The registration request of a device in flight and the reconciles waiting behind it.
    struct InFlight {
        std::vector<Promise<void>> followers;
    };
    // Per device, what `receive` needs without walking the rules: the first rule of each
    // conversation, and the installation for which the registration was last found current.
    struct DeviceIndex {
        std::unordered_map<std::string, PushPolicy> policies;
        std::optional<std::string> currentFor;
    };
    enum class RegistrationKind { put, remove };

    void load();
    void setUpPreviewKey();
    Status commit(Saved next);
    void adoptSaved(Saved next);
    void setRegistered(const std::string& deviceId, Registered value);
    void eraseRegistered(const std::string& deviceId);
    bool registrationCurrent(const std::string& deviceId, const Device& device, const PushAccount& account);
    bool pairingKnown() const { return !options.pairingKnown || options.pairingKnown(); }

    bool eligible(const PushCandidate& candidate, const std::string& deviceId, const Device& device,
                  const PushAccount& account);
    void clearPending(const std::string& deviceId);
    void deliver(const std::string& key, const std::string& deviceId);
    // Steps that must hold at delivery and at every post: the conversation still belongs to
    // a configured network, is not its status conversation, the sender is not ignored and
    // the line is still unread.
    bool stillDeliverable(const PushCandidate& candidate);
    std::optional<PushPreviewEnvelope> sealPreview(const std::string& deviceId, const Device& device,
                                                   const PushAccount& account, const PushCandidate& candidate,
                                                   const std::string& notificationId);
    void send(Delivery delivery);
    // The delivery's request, once its badge can be given.
    void post(Delivery delivery);
    // The device of a delivery that may still go out now.
    const Device* deliverable(const Delivery& delivery);
    void handleDeliveryReply(Delivery delivery, const Device& sent, Result<discovery::DiscoveryHTTPResponse> reply);
    void scheduleRetry(Delivery delivery);

    Future<discovery::DiscoveryHTTPResponse> request(discovery::HTTPMethod method, const std::string& path,
                                                     std::optional<std::string> body);
    Future<void> reconcile(const std::string& deviceId);
    Future<void> sendRegistration(const std::string& deviceId, RegistrationKind kind, const Device& device,
                                  const Registered& registered, std::optional<std::string> body);
    void handleRegistrationReply(const std::string& deviceId, RegistrationKind kind, const Device& sent,
                                 const Registered& sentRegistration, const Promise<void>& promise,
                                 Result<discovery::DiscoveryHTTPResponse> reply);
    std::optional<std::string> registrationBody(const Device& device) const;

    platform::Loop& loop;
    Options options;
    std::filesystem::path path;
    Saved savedState;
    std::optional<std::string> blocked;
    std::optional<PushPreviewEncryption> previewEncryption;
    std::optional<std::string> previewSetup;
    std::map<std::string, std::string> previewErrors;
    std::map<std::string, std::string> errors;
    std::map<std::string, Registered> registered;
    std::map<std::string, InFlight> registration;
    std::unordered_map<std::string, Pending> pending;
    std::map<std::string, Retry> retries;
    std::unordered_map<std::string, platform::MonoTime> cooldown;
    std::map<std::string, Request> requests;
    std::unordered_map<std::string, DeviceIndex> index;
    platform::TaskHandle renewal;
    bool stopped = false;

    // Held weakly by futures and timers that may outlive the engine.
    std::shared_ptr<PushNotifications*> alive;
};

}  // namespace velkin::push

/*
 * Keeps each device's push settings on disk and in memory, and carries a stored line as far as a
 * scheduled delivery. Settings change through commit, which writes the file before adoptSaved
 * replaces the memory and rebuilds the index. receive tests a line against each saved device and
 * leaves one pending entry per device and conversation, whose timer calls deliver. The index
 * caches what follows from the saved settings and the registrations, so a change to either must
 * reset it.
 */
#include "core/push/PushNotifications.h"

#include <cassert>

#include "core/platform/JSON.h"
#include "core/push/NotificationDecision.h"

namespace velkin::push {

namespace {

namespace json = platform::json;

constexpr std::string_view settingsUnreadable =
    "Push notification settings could not be opened. Restore push-settings.json before restarting.";
constexpr std::string_view settingsUnsaved =
    "Push settings could not be saved. Notifications are paused until the bouncer restarts.";

// savedDeviceFromJSON reads these same field names, so the two must change together. An unset
// environment is left out of the object.
boost::json::value savedDeviceJSON(const PushNotifications::Device& device) {
    boost::json::object object;
    object["enabled"] = device.enabled;
    json::putOptional(object, "token", device.token);
    if (device.environment) object["environment"] = toString(*device.environment);
    boost::json::array rules;
    for (const auto& rule : device.conversations) rules.push_back(rule.toJSON());
    object["conversations"] = std::move(rules);
    json::putOptional(object, "previewPublicKey", device.previewPublicKey);
    return object;
}

std::string savedSettingsJSON(const PushNotifications::Saved& saved) {
    boost::json::object devices;
    for (const auto& [id, device] : saved.devices) devices[id] = savedDeviceJSON(device);
    boost::json::object object;
    object["version"] = saved.version;
    object["devices"] = std::move(devices);
    return json::serialize(object);
}

Result<PushNotifications::Device> savedDeviceFromJSON(const boost::json::value& value) {
    auto reader = TRY(json::Reader::of(value));
    PushNotifications::Device device;
    auto enabled = TRY(reader.boolean("enabled"));
    device.enabled = enabled;
    auto token = TRY(reader.optionalString("token"));
    device.token = std::move(token);
    auto environment = TRY(reader.optionalString("environment"));
    if (environment) {
        device.environment = pushEnvironmentFromString(*environment);
        // A missing environment is accepted, but an unknown word is an error, so it cannot pass
        // for unset.
        if (!device.environment) return json::decodeError("environment", "is not a push environment");
    }
    auto rules = TRY(reader.array("conversations"));
    for (const auto& element : *rules) {
        auto rule = TRY(PushConversation::fromJSON(element));
        device.conversations.push_back(std::move(rule));
    }
    auto key = TRY(reader.optionalString("previewPublicKey"));
    device.previewPublicKey = std::move(key);
    return device;
}

// The first error ends the decoding, so one bad device rejects the whole file and nothing is
// loaded in part. The version is only read here; savedSettingsValid checks it.
Result<PushNotifications::Saved> savedSettingsFromJSON(std::string_view bytes) {
    auto parsed = TRY(json::parse(bytes));
    auto reader = TRY(json::Reader::of(parsed));
    auto version = TRY(reader.int64("version"));
    auto devices = TRY(reader.object("devices"));
    PushNotifications::Saved saved;
    saved.version = version;
    for (const auto& field : *devices) {
        auto device = TRY(savedDeviceFromJSON(field.value()));
        saved.devices.emplace(std::string(field.key()), std::move(device));
    }
    return saved;
}

// The rules a saved entry must keep, the same as those of a device's request.
bool savedSettingsValid(const PushNotifications::Saved& saved) {
    if (saved.version != 1 || saved.devices.size() > PushNotifications::maximumDevices) return false;
    for (const auto& [id, device] : saved.devices) {
        // The request is built only for its checks and then discarded.
        auto checked = PushSettingsRequest::make(id, device.enabled, device.token, device.environment,
                                                 device.conversations, device.previewPublicKey);
        if (!checked) return false;
    }
    return true;
}

}  // namespace

PushNotifications::PushNotifications(platform::Loop& loop, Options options)
    : loop(loop), options(std::move(options)), alive(std::make_shared<PushNotifications*>(this)) {
    // The parameter hides the member and has already been moved from, hence `this->`.
    path = this->options.directory / fileName;
    // Must run before setUpPreviewKey, which reads `blocked` and the saved devices.
    load();
    setUpPreviewKey();
}

// `alive` is declared last and so destroyed first: a callback that runs while the other members go
// away can no longer lock it.
PushNotifications::~PushNotifications() = default;

void PushNotifications::load() {
    auto bytes = options.files.read(path);
    // A read that succeeds without content leaves the empty default settings, and the engine is
    // not blocked.
    if (bytes && !*bytes) return;
    if (bytes) {
        auto saved = savedSettingsFromJSON(**bytes);
        if (saved && savedSettingsValid(*saved)) {
            adoptSaved(std::move(*saved));
            return;
        }
    }
    // A failed read, a decoding error and a broken rule all end here. Since commit refuses while
    // blocked, the empty settings in memory cannot overwrite the file.
    blocked = std::string(settingsUnreadable);
}

void PushNotifications::setUpPreviewKey() {
    if (blocked) return;
    // One saved device with a preview key is enough to forbid creating a new key.
    bool mayCreate = true;
    for (const auto& [id, device] : savedState.devices)
        if (device.previewPublicKey) mayCreate = false;
    auto key = PushPreviewEncryption::open(options.directory, mayCreate, options.files);
    if (key)
        previewEncryption.emplace(std::move(*key));
    else
        previewSetup = std::string(PushPreviewEncryption::unavailable);
}

// Rebuilding the index also forgets every `currentFor`, so each registration is compared again
// with the new settings. When a conversation has two rules, say muted and then all, try_emplace
// keeps the first, muted.
void PushNotifications::adoptSaved(Saved next) {
    savedState = std::move(next);
    index.clear();
    for (const auto& [id, device] : savedState.devices) {
        auto& entry = index[id];
        for (const auto& rule : device.conversations) entry.policies.try_emplace(rule.conversationId, rule.policy);
    }
}

// Memory changes only after the write, so a refused or failed save leaves the old settings in
// place, apart from the replaced file handled below. Exceeding the size limit returns 400 without
// blocking the engine.
Status PushNotifications::commit(Saved next) {
    if (blocked) return APIError{500, *blocked};
    auto bytes = savedSettingsJSON(next);
    if (bytes.size() > maximumFileBytes) return APIError{400, "Push settings exceed the private storage limit."};
    auto written = options.files.write(bytes, path);
    if (!written) {
        // The file was replaced though its directory flush failed: what is on disk now is
        // what a restart reads, so memory follows it while everything stays paused.
        if (written.error().replaced) adoptSaved(std::move(next));
        blocked = std::string(settingsUnsaved);
        return APIError{500, *blocked};
    }
    adoptSaved(std::move(next));
    return {};
}

void PushNotifications::setRegistered(const std::string& deviceId, Registered value) {
    registered.insert_or_assign(deviceId, std::move(value));
    // The cached match was found against the previous registration.
    if (auto it = index.find(deviceId); it != index.end()) it->second.currentFor.reset();
}

void PushNotifications::eraseRegistered(const std::string& deviceId) {
    registered.erase(deviceId);
    // Without this reset, registrationCurrent would still answer true from its cache after the
    // registration is gone.
    if (auto it = index.find(deviceId); it != index.end()) it->second.currentFor.reset();
}

// A registration is current when both the installation and the whole device record match, so a
// changed token or conversation rule makes it outdated. Only a match is cached; a mismatch is
// compared again on each call.
bool PushNotifications::registrationCurrent(const std::string& deviceId, const Device& device,
                                            const PushAccount& account) {
    auto& entry = index[deviceId];
    if (entry.currentFor && *entry.currentFor == account.installationId) return true;
    auto it = registered.find(deviceId);
    if (it == registered.end() || it->second.installationId != account.installationId || !(it->second.device == device))
        return false;
    entry.currentFor = account.installationId;
    return true;
}

void PushNotifications::resume() {
    assert(loop.isOnLoop());
    if (stopped) return;
    refresh();
    // A second call refreshes again but does not start a second timer.
    if (renewal.active()) return;
    std::weak_ptr<PushNotifications*> weak = alive;
    renewal = loop.scheduleRepeating(renewalInterval, renewalInterval, [weak] {
        if (auto self = weak.lock()) (*self)->refresh();
    });
}

void PushNotifications::stop() {
    assert(loop.isOnLoop());
    // Set first, so that receive and resume do nothing from here on.
    stopped = true;
    renewal.cancel();
    pending.clear();
    cooldown.clear();
    registered.clear();
    for (auto& [id, entry] : index) entry.currentFor.reset();
    retries.clear();
    // Moved out before the loop, so anything set off by a cancel or a failed promise can touch
    // `requests` without invalidating the iteration.
    auto inFlight = std::move(requests);
    requests.clear();
    for (auto& [id, entry] : inFlight) {
        entry.timeout.cancel();
        if (entry.cancel) entry.cancel();
        entry.promise.fail(APIError{503, std::string(unreachable)});
    }
}

bool PushNotifications::eligible(const PushCandidate& candidate, const std::string& deviceId, const Device& device,
                                 const PushAccount& account) {
    if (!device.enabled) return false;
    // The cheap rule test first: most lines stop here, before the pairing lookup.
    const auto& policies = index[deviceId].policies;
    auto rule = policies.find(candidate.conversationId);
    const bool wanted = deviceWants(rule == policies.end() ? std::nullopt : std::optional(rule->second), candidate);
    // The pairing is asked last, only for a wanted line on a device whose registration is current.
    return wanted && registrationCurrent(deviceId, device, account) && options.paired(deviceId);
}

void PushNotifications::receive(const PushCandidate& candidate) {
    assert(loop.isOnLoop());
    if (stopped || blocked || candidate.messageId < 1 || candidate.messageId > maximumMessageId) return;
    auto now = loop.now();
    // Once expired entries are gone, finding a key in `cooldown` is enough to know it is still
    // cooling down. An entry that ends exactly now is dropped too.
    std::erase_if(cooldown, [now](const auto& entry) { return entry.second <= now; });
    auto account = options.account();
    if (!account) return;
    std::shared_ptr<const PushCandidate> shared;
    std::string key;
    for (const auto& [deviceId, device] : savedState.devices) {
        if (!eligible(candidate, deviceId, device, *account)) continue;
        // The key is "device:conversation", and clearPending relies on the device coming first.
        // The string is reused between devices, so the timer below captures its own copy.
        key.assign(deviceId);
        key += ':';
        key += candidate.conversationId;
        if (!cooldown.empty() && cooldown.contains(key)) continue;
        // The line is copied once, for the first device that needs it, and not at all when none
        // does.
        if (!shared) shared = std::make_shared<const PushCandidate>(candidate);
        // A newer line replaces the waiting one but does not restart the timer: lines at 0, 0.4
        // and 0.9 s lead to one delivery, due at 1 s, with the third line.
        if (auto waiting = pending.find(key); waiting != pending.end()) {
            waiting->second.candidate = shared;
            continue;
        }
        // Tested after the lookup, so a full table still takes newer lines for waiting keys. It
        // continues instead of stopping because a later device may have such a key.
        if (pending.size() >= maximumPending) continue;
        std::weak_ptr<PushNotifications*> weak = alive;
        auto task = loop.schedule(coalescing, [weak, key, deviceId] {
            if (auto self = weak.lock()) (*self)->deliver(key, deviceId);
        });
        pending.emplace(key, Pending{shared, std::move(task)});
    }
}

void PushNotifications::clearPending(const std::string& deviceId) {
    // The colon keeps device "a1" from also clearing the entries of "a10".
    auto prefix = deviceId + ":";
    std::erase_if(pending, [&](const auto& entry) { return entry.first.starts_with(prefix); });
    std::erase_if(retries, [&](const auto& entry) { return entry.second.delivery.deviceId == deviceId; });
}

}  // namespace velkin::push

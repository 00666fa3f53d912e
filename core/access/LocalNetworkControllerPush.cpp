// The controller's push engine: built on first use with what the engine cannot reach from
// its own layer (the service's records, the registry's pairing, the private-file helpers,
// the account link's transport), and the two device operations over it.

#include "core/access/LocalNetworkController.h"

#include <cassert>

#include "core/platform/JSON.h"
#include "core/service/AccessService.h"

namespace velkin::access {

namespace {

APIError pushUnavailable() { return {503, "Push notifications are unavailable."}; }

// Used when no service is attached (tools and tests): no conversation is known.
push::PushServiceLink detachedPushLink() {
    push::PushServiceLink link;
    // The lookups answer with nothing found, whereas the calls below that need real records fail.
    // A caller can thus tell a missing service from a read notification or a badge of zero.
    link.networkID = [](const std::string&) { return std::optional<std::string>(); };
    link.network = [](const std::string&) { return std::optional<push::PushServiceLink::Network>(); };
    link.networkIds = [] { return std::vector<std::string>(); };
    link.notificationIsUnread = [](const std::string&, std::int64_t) -> Result<bool> { return pushUnavailable(); };
    link.preview = [](const push::PushCandidate&) -> Result<push::PushPreviewContent> { return pushUnavailable(); };
    link.badge = [](const std::set<std::string>&, const std::set<std::string>&) -> Result<std::int64_t> {
        return pushUnavailable();
    };
    return link;
}

// Adapts the registry's file helpers to the engine's interface. The file system is moved into the
// write closure, which outlives this call.
push::PushStateFiles registryStateFiles(StateFileSystem files) {
    push::PushStateFiles out;
    out.read = [](const std::filesystem::path& path) { return LocalNetworkRegistry::read(path); };
    out.write = [files = std::move(files)](std::string_view bytes, const std::filesystem::path& path)
        -> std::expected<void, push::PushFileWriteError> {
        auto written = LocalNetworkRegistry::write(bytes, path, files);
        if (written) return {};
        // The flag separates the two kinds of failure: an APIError passes through with false, and
        // the other alternative becomes a general commit error with true.
        if (auto* error = std::get_if<APIError>(&written.error()))
            return std::unexpected(push::PushFileWriteError{*error, false});
        return std::unexpected(push::PushFileWriteError{{500, "Could not commit the device registry."}, true});
    };
    return out;
}

}  // namespace

// Builds the engine once and returns the same one afterwards. The callbacks hold a weak pointer,
// so one that runs after the controller is gone gives an empty, false or error result instead of
// touching it.
push::PushNotifications& LocalNetworkController::push() {
    assert(loop.isOnLoop());
    if (pushEngine) return *pushEngine;
    std::weak_ptr<LocalNetworkController*> weak = alive;
    push::PushNotifications::Options engine;
    engine.directory = options.directory;
    // Chosen once, at first use: a service attached after the engine was built does not replace
    // the detached link here.
    engine.service = service ? service->pushLink() : detachedPushLink();
    // Read afresh on each call, so activation or loss of the account takes effect without
    // rebuilding the engine. Credentials that are prepared but not yet active count as no account.
    engine.account = [weak]() -> std::optional<push::PushAccount> {
        auto self = weak.lock();
        if (!self) return std::nullopt;
        const auto& link = *(*self)->hostedAccount;
        if (link.storageError() || !link.credentials() || !link.credentials()->active) return std::nullopt;
        return push::PushAccount{link.credentials()->installationId()};
    };
    // False can mean either an unpaired device or an unreadable registry; pairingKnown tells the
    // two apart and has to be consulted before false is taken as unpaired.
    engine.paired = [weak](const std::string& deviceId) {
        auto self = weak.lock();
        if (!self) return false;
        const auto& registry = (*self)->registry;
        return registry && !registry->storageError() && registry->hasDevice(deviceId);
    };
    // A registry that cannot be read says nothing of who is unpaired: a hand-edited file
    // with a typo must not cost every device its push settings.
    engine.pairingKnown = [weak] {
        auto self = weak.lock();
        if (!self) return false;
        const auto& registry = (*self)->registry;
        return registry && !registry->storageError();
    };
    // Requests go through the hosted account, so the engine never handles the account's connection
    // itself. Once the controller is gone they fail with the 503 error.
    engine.transport = [weak](discovery::HTTPMethod method, const std::string& path,
                              const std::optional<std::string>& body) -> Result<discovery::DiscoveryFetch> {
        auto self = weak.lock();
        if (!self) return pushUnavailable();
        return (*self)->hostedAccount->pushRequest(method, path, body);
    };
    engine.files = registryStateFiles(options.files);
    pushEngine = std::make_unique<push::PushNotifications>(loop, std::move(engine));
    return *pushEngine;
}

Result<boost::json::value> LocalNetworkController::pushSettings(const api::HTTPChannel& channel) {
    assert(loop.isOnLoop());
    auto& engine = push();
    // The device is identified from the channel, so the settings returned are those of the caller.
    // A failed authentication returns here, before the engine is asked for anything.
    auto deviceId = TRY(authenticatedDeviceID(channel));
    auto settings = TRY(engine.settings(deviceId));
    return settings.toJSON();
}

Future<boost::json::value> LocalNetworkController::configurePush(const push::PushSettingsRequest& request,
                                                                 const api::HTTPChannel& channel) {
    assert(loop.isOnLoop());
    auto& engine = push();
    auto deviceId = authenticatedDeviceID(channel);
    // TRY would return a plain error, but this method owes its caller a future, so the failure is
    // wrapped in one that is already settled.
    if (!deviceId) return makeReadyFuture<boost::json::value>(loop, deviceId.error());
    return engine.configure(request, *deviceId).then([](const push::PushSettings& settings) {
        return settings.toJSON();
    });
}


}  // namespace velkin::access

// Relay access of the desktop: the loopback relay listener, the bridge that feeds it, and
// the relay step of the away configuration.

#include <cassert>

#include "core/access/LocalNetworkController.h"
#include "core/platform/JSON.h"

namespace velkin::access {

namespace bj = boost::json;

namespace {

APIError relayStarting() { return APIError{409, "Relay access is starting. Try again in a moment."}; }
// The answer for a start that lost its place before completeRelayBind could install it, or whose
// controller is already gone.
APIError relayStartOvertaken() { return APIError{409, "Relay settings changed while starting. Try again."}; }
constexpr std::string_view selfHostedRelaySentence =
    "Self-hosted relays are no longer supported. Use local or direct access until Elvane account setup is available.";
constexpr std::string_view relayStartFailedSentence =
    "Could not start relay access. Check the relay configuration and try again.";
constexpr std::string_view accountSignInSentence =
    "Elvane account sign-in is not available in this build. Existing Elvane relay connections still work; local and "
    "direct access are available.";

}  // namespace

std::uint16_t LocalNetworkController::relayListenPort() const { return relayListener ? relayListener->port() : 0; }

// The first error found wins, in the order initialization, storage, a setup off the relay host,
// relayError, then the bridge's own. Any error replaces the bridge's state with the error state,
// while `enabled` still shows the stored setting, so a status can be enabled and in error at once.
bj::value LocalNetworkController::relayStatus() const {
    assert(loop.isOnLoop());
    if (serverMode())
        return bj::object{{"enabled", false}, {"host", nullptr}, {"port", RelaySetup::relayPort},
                          {"namespace", nullptr}, {"state", wireName(RelayBridgeState::off)}, {"error", nullptr}};
    auto configuration = relayStorage ? relayStorage->configuration() : RelayAccessConfiguration{};
    std::optional<std::string> error = relayInitializationError;
    if (!error && relayStorage && relayStorage->storageError()) error = relayStorage->storageError()->description;
    if (!error && configuration.enabled && configuration.setup && !configuration.setup->usesRelayHost())
        error = std::string(selfHostedRelaySentence);
    if (!error) error = relayError;
    if (!error) error = relayState.error;
    const auto& setup = configuration.setup;
    return bj::object{{"enabled", configuration.enabled},
                      {"host", setup ? bj::value(setup->host) : bj::value(nullptr)},
                      {"port", setup ? setup->port : RelaySetup::relayPort},
                      {"namespace", setup ? bj::value(setup->namespaceId) : bj::value(nullptr)},
                      {"state", wireName(error ? RelayBridgeState::error : relayState.state)},
                      {"error", error ? bj::value(*error) : bj::value(nullptr)}};
}

// A direct request carries no away operation, so completeRelayBind does not compare awayChange and
// a later move of that counter cannot overtake it.
Future<bj::value> LocalNetworkController::configureRelay(const api::RelayAccessRequest& request) {
    assert(loop.isOnLoop());
    if (auto desktop = requireDesktopConfiguration(); !desktop)
        return makeReadyFuture<bj::value>(loop, desktop.error());
    supersedeAwayConfiguration();
    return applyRelayConfiguration(request, std::nullopt);
}

// Turning off saves and tears down within the call. Turning on only checks the request here, then
// queues the bind on the loop, where the returned future is settled. The relay already running is
// left alone until completeRelayBind has both a bound listener and a saved configuration.
Future<bj::value> LocalNetworkController::applyRelayConfiguration(const api::RelayAccessRequest& request,
                                                                  std::optional<std::int64_t> awayOperation) {
    assert(loop.isOnLoop());
    // A refusal made while the storage reports an error also takes the running relay down.
    auto refuse = [this](APIError error) {
        if (relayStorage && relayStorage->storageError()) shutdownRelay();
        return makeReadyFuture<bj::value>(loop, std::move(error));
    };
    if (!relayStorage)
        return refuse(APIError{500, relayInitializationError.value_or("Relay settings are unavailable.")});
    if (relayStorage->storageError()) return refuse(*relayStorage->storageError());
    auto next = relayStorage->configuration();

    // Handled before the relayTransitioning check, so turning off works during a start:
    // shutdownRelay moves relayChange on, and the queued bind then closes its new listener and
    // reports that it was overtaken.
    if (!request.enabled) {
        next.enabled = false;
        if (auto committed = relayStorage->commit(std::move(next)); !committed)
            return refuse(relayStorage->storageError() ? committed.error()
                                                       : APIError{500, "Could not save relay settings."});
        shutdownRelay();
        relayError.reset();
        return makeReadyFuture<bj::value>(loop, relayStatus());
    }

    if (relayTransitioning) return refuse(relayStarting());
    if (request.setupCode) {
        auto parsed = RelaySetup::parse(*request.setupCode);
        if (!parsed) return refuse(parsed.error());
        next.setup = std::move(*parsed);
    }
    // The account's setup replaces the stored one. A pasted code is accepted only when it parses
    // to the very setup the account holds.
    if (accountManagesRelay()) {
        const auto& credentials = hostedAccount->credentials();
        if (request.setupCode && (!credentials || next.setup != credentials->setup))
            return refuse(APIError{409, "This relay is managed by your Elvane account."});
        if (!credentials) return refuse(APIError{503, "Account installation settings are unavailable."});
        next.setup = credentials->setup;
        next.enabled = true;
    }
    if (!next.setup) return refuse(APIError{400, "Paste a relay connection code before enabling relay access."});
    if (!next.setup->usesRelayHost()) return refuse(APIError{400, std::string(selfHostedRelaySentence)});
    next.enabled = true;
    auto ready = readyIdentity();
    if (!ready) return refuse(ready.error());

    relayTransitioning = true;
    auto change = ++relayChange;
    // The generation itself moves only once the start succeeds. With relayGeneration at 4 this is
    // attempt 5: reports from the bridge of generation 4 keep counting until completeRelayBind
    // sets 5, and a failed bind leaves 4 in force.
    auto attempt = relayGeneration + 1;
    auto [promise, future] = makePromise<bj::value>(loop);
    std::weak_ptr<LocalNetworkController*> weak = alive;
    auto context = (*ready)->tlsContext();
    loop.execute([weak, promise, change, attempt, awayOperation, next, context] {
        auto self = weak.lock();
        if (!self) return (void)promise.fail(relayStartOvertaken());
        auto& controller = **self;
        // Port 0 lets the system pick a free port, which completeRelayBind reads back and hands to
        // the bridge. The loopback address keeps other machines from connecting to the listener
        // directly.
        auto bound = DeviceListener::bind(controller.loop, "127.0.0.1", 0, context, controller.closing,
                                          [weak, attempt](std::unique_ptr<DeviceStream> stream) {
                                              if (auto owner = weak.lock())
                                                  (*owner)->admit(AccessKind::relay, attempt, std::move(stream));
                                          });
        Result<bj::value> outcome = bound ? controller.completeRelayBind(change, attempt, awayOperation, next,
                                                                         std::move(*bound))
                                          : Result<bj::value>(bound.error());
        // Only the latest change records its failure. If shutdownRelay ran meanwhile, relayChange
        // has moved on, and the flag may already belong to a newer start.
        if (!outcome && change == controller.relayChange) {
            controller.relayTransitioning = false;
            controller.relayError = std::string(relayStartFailedSentence);
        }
        promise.settle(std::move(outcome));
    });
    return std::move(future);
}

// Every early return closes `bound`. The configuration is saved before the old relay is touched,
// so when a commit fails without a storage error, the old listener, bridge and connections carry
// on.
Result<bj::value> LocalNetworkController::completeRelayBind(std::int64_t change, std::int64_t attempt,
                                                            std::optional<std::int64_t> awayOperation,
                                                            const RelayAccessConfiguration& next, DeviceListener bound) {
    // A start made for an away operation is also dropped once awayChange has moved past it.
    if (change != relayChange || !relayTransitioning || (awayOperation && *awayOperation != awayChange)) {
        bound.close();
        return relayStartOvertaken();
    }
    auto port = bound.port();
    if (port == 0) {
        bound.close();
        return APIError{500, "The relay listener did not provide a local port."};
    }
    if (auto committed = relayStorage->commit(next); !committed) {
        bound.close();
        if (relayStorage->storageError()) shutdownRelay();
        return committed.error();
    }
    relayBridge->stop();
    if (relayListener) relayListener->close();
    closeConnections([](const Connection& c) { return c.kind == AccessKind::relay; });
    relayGeneration = attempt;
    relayListener.emplace(std::move(bound));
    relayTransitioning = false;
    relayError.reset();
    // Set before the bridge starts, so that a status it reports replaces `connecting` and not the
    // other way round.
    relayState = RelayBridgeStatus{RelayBridgeState::connecting};
    if (registry) registry->clearInvitation();
    std::weak_ptr<LocalNetworkController*> weak = alive;
    relayBridge->start(*next.setup, port, [weak, attempt, next](const RelayBridgeStatus& status) {
        if (auto self = weak.lock()) (*self)->relayUpdated(attempt, next, status);
    });
    return relayStatus();
}

// Reports from an earlier bridge must not overwrite the state of a newer one. A report counts only
// while its attempt is the current generation, a listener exists and the stored configuration
// equals the one the bridge was started with.
void LocalNetworkController::relayUpdated(std::int64_t attempt, const RelayAccessConfiguration& configuration,
                                          const RelayBridgeStatus& status) {
    if (attempt != relayGeneration || !relayListener || !relayStorage || relayStorage->configuration() != configuration)
        return;
    relayState = status;
}

// Moving both counters cancels what is under way: relayChange makes a queued bind fail its check,
// and relayGeneration makes reports of the old attempt stale. relayError is kept, so a caller that
// wants a clean status resets it, as turning off does.
void LocalNetworkController::shutdownRelay() {
    ++relayChange;
    ++relayGeneration;
    relayTransitioning = false;
    relayBridge->stop();
    relayState = RelayBridgeStatus{};
    if (relayListener) relayListener->close();
    relayListener.reset();
    if (registry) registry->clearInvitation();
    closeConnections([](const Connection& c) { return c.kind == AccessKind::relay; });
}

// Needs a route of kind "relay" among those found, but hands the whole result to routeInvitation,
// other routes included.
Result<bj::value> LocalNetworkController::relayInvitation() {
    assert(loop.isOnLoop());
    if (relayTransitioning) return relayStarting();
    auto routes = TRY(connectionRoutes(3));
    const auto& list = routes.as_object().at("routes").as_array();
    if (std::ranges::none_of(list, [](const bj::value& route) { return route.at("kind") == "relay"; }))
        return APIError{409, "Connect to the relay before creating its pairing code."};
    return routeInvitation(routes);
}

// Turning off, or enabling with a setup code, goes straight to applyRelayConfiguration. Enabling
// without a code relies on the saved setup or the account's.
Future<bj::value> LocalNetworkController::awayRelayStep(const api::ConnectionsAwayRequest& request,
                                                        std::int64_t operation) {
    if (request.enabled && !request.relaySetupCode) {
        bool saved = relayStorage && relayStorage->configuration().setup;
        // Without a saved setup only the account link could supply one.
        if (!saved && !accountManagesRelay()) {
            // Reported inside a successful status, not as a failed future.
            relayError = std::string(accountSignInSentence);
            return makeReadyFuture<bj::value>(loop, relayStatus());
        }
        // Already up or coming up: applying the configuration again would bind a new listener and
        // close every relay connection.
        if (relayStorage && relayStorage->configuration().enabled && relayListener &&
            (relayState.state == RelayBridgeState::online || relayState.state == RelayBridgeState::connecting))
            return makeReadyFuture<bj::value>(loop, relayStatus());
        return applyRelayConfiguration({true, std::nullopt}, operation);
    }
    return applyRelayConfiguration({request.enabled, request.relaySetupCode}, operation);
}

}  // namespace velkin::access

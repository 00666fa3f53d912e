// Direct access of the desktop: the direct listener's state machine, the router mapping it
// drives, and the direct step of the address check and of the away configuration.

#include <cassert>

#include "core/access/DirectAccessHost.h"
#include "core/access/LocalNetworkController.h"
#include "core/discovery/DiscoveryAddress.h"
#include "core/platform/JSON.h"
#include "core/platform/Unicode.h"

namespace velkin::access {

namespace bj = boost::json;

namespace {

// Refuses a request that arrives while an earlier bind is pending; directStartOvertaken instead
// settles a bind whose result can no longer be used.
APIError directStarting() { return APIError{409, "Direct access is starting. Try again in a moment."}; }
APIError directStartOvertaken() { return APIError{409, "Direct access changed while starting. Try again."}; }
constexpr std::string_view directWaitingSentence = "Waiting for the computer's Wi-Fi or Ethernet connection.";

bool listedAddress(const std::vector<LocalNetworkAddress>& addresses, const std::string& address) {
    return std::ranges::any_of(addresses, [&](const auto& entry) { return entry.address == address; });
}

}  // namespace

// Zero stands for no direct listener, so callers need no separate test for one.
std::uint16_t LocalNetworkController::directListenPort() const { return directListener ? directListener->port() : 0; }

Future<bj::value> LocalNetworkController::configureDirect(const api::DirectAccessRequest& request) {
    assert(loop.isOnLoop());
    if (auto desktop = requireDesktopConfiguration(); !desktop)
        return makeReadyFuture<bj::value>(loop, desktop.error());
    // Runs before the apply so that a user's own change takes precedence over an away
    // configuration in progress. The nullopt below then means completeDirectBind has no away
    // operation to compare.
    supersedeAwayConfiguration();
    return applyDirectConfiguration(request, std::nullopt);
}

// A disable or a change that keeps the listening address finishes within this call; a new address
// is bound on a later loop turn and the future settles there. The configuration is committed only
// after the bind succeeds, so a failed bind leaves the saved settings untouched.
Future<bj::value> LocalNetworkController::applyDirectConfiguration(const api::DirectAccessRequest& request,
                                                                   std::optional<std::int64_t> awayOperation) {
    assert(loop.isOnLoop());
    // Each early refusal is kept in directError as well as returned. Once storage has failed the
    // listener is shut down too, since the saved settings can no longer back it.
    auto refuse = [this](APIError error) {
        if (directStorage && directStorage->storageError()) shutdownDirect();
        directError = error.description;
        return makeReadyFuture<bj::value>(loop, std::move(error));
    };
    if (!directStorage)
        return refuse(APIError{500, directInitializationError.value_or("Direct access settings are unavailable.")});
    if (directStorage->storageError()) return refuse(*directStorage->storageError());

    // Handled ahead of the directTransitioning test, so direct access can be turned off even while
    // a bind is pending. The commit precedes the shutdown: if it fails without a storage error,
    // the listener keeps running.
    if (!request.enabled) {
        auto next = directStorage->configuration();
        next.enabled = false;
        if (auto committed = directStorage->commit(std::move(next)); !committed) return refuse(committed.error());
        shutdownDirect();
        directError.reset();
        return makeReadyFuture<bj::value>(loop, directStatus());
    }

    if (directTransitioning) return refuse(directStarting());
    // The port here is the public one handed to the router mapping; the listener binds
    // options.directPort. The automatic field must be present, because an absent choice is not the
    // same as false.
    if (!request.address || !request.port || *request.port < 1 || *request.port > 65535 || !request.automatic)
        return refuse(APIError{400, "Choose an available address, a port from 1–65535, and a connection method."});
    if (auto available = requireAvailableAddress(*request.address); !available) return refuse(available.error());
    std::optional<std::string> host;
    auto trimmed = platform::unicode::trimWhitespace(request.host.value_or(""));
    // A blank host is acceptable only with an automatic mapping, which learns its address from the
    // router. For example, "  " with automatic true leaves host empty, while with automatic false
    // the empty string still goes through canonical.
    if (!trimmed.empty() || !*request.automatic) {
        auto canonical = DirectAccessHost::canonical(trimmed);
        if (!canonical) return refuse(canonical.error());
        host = std::move(*canonical);
    }
    DirectAccessConfiguration next{1,    true, *request.address, host, static_cast<int>(*request.port), *request.automatic,
                                   request.automaticAddress};
    auto ready = readyIdentity();
    if (!ready) return refuse(ready.error());

    // The bind port does not depend on the request, so a new public port or host needs only a
    // commit and a fresh mapping, not another bind.
    if (directListener && directListeningAddress == next.address) {
        // Same address: the listener and its connections stay; only the settings move on.
        if (auto committed = directStorage->commit(next); !committed) return refuse(committed.error());
        directError.reset();
        if (registry) registry->clearInvitation();
        startMapping(next);
        return makeReadyFuture<bj::value>(loop, directStatus());
    }

    directTransitioning = true;
    // The two counters differ: change identifies this request, attempt labels the connections its
    // listener will admit. With directGeneration at 3, attempt is 4; if the bind fails the
    // generation stays 3 and the next try uses 4 again.
    auto change = ++directChange;
    auto attempt = directGeneration + 1;
    auto [promise, future] = makePromise<bj::value>(loop);
    std::weak_ptr<LocalNetworkController*> weak = alive;
    auto context = (*ready)->tlsContext();
    // The bind completes on a later turn: whatever changes direct access meanwhile makes
    // this attempt stale, and the previous listener serves until then.
    loop.execute([weak, promise, change, attempt, awayOperation, next, context] {
        // The controller may be destroyed before this turn runs, so it is reached only through the
        // weak pointer, and the promise is still failed rather than left unsettled.
        auto self = weak.lock();
        if (!self) return (void)promise.fail(directStartOvertaken());
        auto& controller = **self;
        auto bound = DeviceListener::bind(controller.loop, *next.address,
                                          static_cast<std::uint16_t>(controller.options.directPort), context,
                                          controller.closing,
                                          [weak, attempt](std::unique_ptr<DeviceStream> stream) {
                                              if (auto owner = weak.lock())
                                                  (*owner)->admit(AccessKind::direct, attempt, std::move(stream));
                                          });
        Result<bj::value> outcome = bound ? controller.completeDirectBind(change, attempt, awayOperation, next,
                                                                          std::move(*bound))
                                          : Result<bj::value>(bound.error());
        // A stale attempt must not clear the flag or replace the error belonging to a newer one.
        // An overtaken away operation whose change number is still current does pass this test,
        // which keeps directTransitioning from staying set.
        if (!outcome && change == controller.directChange) {
            controller.directTransitioning = false;
            controller.directError = "Could not enable direct access: " + outcome.error().description;
        }
        promise.settle(std::move(outcome));
    });
    return std::move(future);
}

Result<bj::value> LocalNetworkController::completeDirectBind(std::int64_t change, std::int64_t attempt,
                                                             std::optional<std::int64_t> awayOperation,
                                                             const DirectAccessConfiguration& next, DeviceListener bound) {
    // The result is dropped if a newer change took over, the transition was ended, or the away
    // operation that asked for it is no longer current. The new socket is closed and the present
    // listener stays as it was.
    if (change != directChange || !directTransitioning || (awayOperation && *awayOperation != awayChange)) {
        bound.close();
        return directStartOvertaken();
    }
    // Committing before the swap means a refused write leaves the previous listener serving,
    // unless storage itself has failed.
    if (auto committed = directStorage->commit(next); !committed) {
        bound.close();
        if (directStorage->storageError()) shutdownDirect();
        return committed.error();
    }
    auto previous = std::move(directListener);
    directGeneration = attempt;
    directListener.emplace(std::move(bound));
    directListeningAddress = next.address;
    directTransitioning = false;
    directError.reset();
    if (registry) registry->clearInvitation();
    if (previous) previous->close();
    // Must follow the generation update. If attempt is 4, direct connections from generation 3 are
    // closed, while those of generation 4 and of other access kinds stay.
    closeConnections([attempt](const Connection& c) { return c.kind == AccessKind::direct && c.generation != attempt; });
    // Comes after the swap because startMapping reads the port from directListener.
    startMapping(next);
    return directStatus();
}

void LocalNetworkController::reconcileDirectAddress(const std::vector<LocalNetworkAddress>& addresses) {
    // A pending bind is left to finish; starting another from here would only be refused and would
    // overwrite directError.
    if (!directStorage || directStorage->storageError() || directTransitioning) return;
    const auto saved = directStorage->configuration();
    if (!saved.enabled) return;
    std::optional<std::string> chosen;
    // An absent automaticAddress counts as a fixed address, which is used only while the computer
    // still has it.
    if (saved.automaticAddress == true)
        chosen = preferredLocalAddress(addresses, listeningAddress ? listeningAddress : saved.address);
    else if (saved.address && listedAddress(addresses, *saved.address))
        chosen = saved.address;
    // The saved configuration stays enabled, so a later pass that finds an address starts the
    // listener again.
    if (!chosen) {
        if (directListener) shutdownDirect();
        directError = std::string(directWaitingSentence);
        return;
    }
    if (directListener && directListeningAddress == chosen) return;
    // The apply records its own failures; the next pass tries again.
    (void)applyDirectConfiguration({true, chosen, saved.host, saved.port, saved.automatic, saved.automaticAddress},
                                   std::nullopt);
}

// MARK: the router mapping

void LocalNetworkController::startMapping(const DirectAccessConfiguration& configuration) {
    // Advancing the number before stop() makes any late report from the earlier mapping fail the
    // test in mappingUpdated.
    auto current = ++mappingGeneration;
    directMapper->stop();
    mapping = DirectPortMappingStatus{configuration.automatic ? DirectPortMappingState::pending
                                                              : DirectPortMappingState::off};
    // Publishes the new state at once: a manual configuration supplies its host, while a pending
    // mapping supplies no address, so the earlier router address is withdrawn.
    updateManagedDNSAddress();
    if (!configuration.automatic || !configuration.address) return;
    std::weak_ptr<LocalNetworkController*> weak = alive;
    // The listener's own port: the configured direct port, or the one a test's port 0 got.
    int internalPort = directListener && directListener->port() ? directListener->port() : options.directPort;
    directMapper->start(*configuration.address, internalPort, configuration.port,
                        [weak, current, configuration](const DirectPortMappingStatus& status) {
                            if (auto self = weak.lock()) (*self)->mappingUpdated(current, configuration, status);
                        });
}

void LocalNetworkController::mappingUpdated(std::int64_t generation, const DirectAccessConfiguration& configuration,
                                            const DirectPortMappingStatus& status) {
    // A report counts only for the latest mapping, with a listener present and the saved
    // configuration equal to the one the mapping was started for.
    if (generation != mappingGeneration || !directListener || !directStorage ||
        directStorage->configuration() != configuration)
        return;
    assert(loop.isOnLoop());
    // The driver checked the line already; what the routes rely on is checked again here.
    if (status.state == DirectPortMappingState::active) {
        // The address must pass both canonical and the socket address parser; a name accepted by
        // the first but not the second leaves this empty. Port 0 is just a filler for the parse.
        std::optional<std::string> address;
        if (status.externalAddress)
            if (auto canonical = DirectAccessHost::canonical(*status.externalAddress);
                canonical && discovery::SocketAddress::parse(*canonical, 0))
                address = std::move(*canonical);
        // A different port is a failure even if the router opened it: asking for 50000 and getting
        // 50001 ends in the failed state.
        if (status.externalPort == configuration.port && address) {
            mapping = status;
            mapping.externalAddress = std::move(address);
        } else {
            mapping = DirectPortMappingStatus::failed("The router did not provide the requested public address and port.");
        }
    } else {
        mapping = status;
    }
    updateManagedDNSAddress();
}

// MARK: away

Future<bj::value> LocalNetworkController::awayDirectStep(bool enabled, std::int64_t operation) {
    if (!enabled) return applyDirectConfiguration({false}, operation);
    if (directStorage) {
        const auto& saved = directStorage->configuration();
        // Pending counts as mapped so that an away request does not restart a mapping in progress.
        // A failed one falls through, and applying the same address again restarts it.
        bool mapped = !saved.automatic || mapping.state == DirectPortMappingState::active ||
                      mapping.state == DirectPortMappingState::pending;
        if (saved.enabled && directListener && mapped) return makeReadyFuture<bj::value>(loop, directStatus());
    }
    auto addresses = options.addressProvider();
    std::optional<std::string> keep;
    if (listeningAddress && listedAddress(addresses, *listeningAddress)) keep = listeningAddress;
    auto preferred = preferredLocalAddress(addresses, keep);
    // Without storage the apply refuses before using these values; the call is made so that the
    // error is recorded and returned in the usual way.
    if (!directStorage) return applyDirectConfiguration({true, preferred, std::nullopt, 47670, true, true}, operation);
    const auto& saved = directStorage->configuration();
    api::DirectAccessRequest request{true, saved.address, saved.host, saved.port, saved.automatic, false};
    // A fixed saved address is kept as it is. Otherwise the preferred one is used, and if there is
    // none the apply refuses the request for lacking an address.
    if (saved.automaticAddress == true || !saved.address) {
        request.address = preferred;
        request.automaticAddress = true;
    }
    return applyDirectConfiguration(request, operation);
}

}  // namespace velkin::access

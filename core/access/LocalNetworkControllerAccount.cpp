#include <cassert>

#include "core/access/LocalNetworkController.h"
#include "core/platform/JSON.h"
#include "core/service/AccessService.h"

namespace velkin::access {

namespace bj = boost::json;

namespace {

Future<bj::value> accountReply(Future<HostedAccountStatus> status) {
    return status.then([](HostedAccountStatus value) { return value.toJSON(); });
}

}  // namespace

bj::value LocalNetworkController::accountStatus() {
    assert(loop.isOnLoop());
    return hostedAccount->status().toJSON();
}

bj::value LocalNetworkController::pairedAccountStatus() {
    assert(loop.isOnLoop());
    return hostedAccount->pairedStatus().toJSON();
}

Result<bj::value> LocalNetworkController::prepareAccount() {
    assert(loop.isOnLoop());
    TRY(requireDesktopConfiguration());
    // The saved relay setup is offered for reuse; only one on the relay host at port 443 may
    // become the installation's.
    std::optional<RelaySetup> saved;
    if (relayStorage) saved = relayStorage->configuration().setup;
    auto identity = TRY(readyIdentity());
    if (saved && !saved->usesRelayHost()) saved.reset();
    auto registration = TRY(hostedAccount->prepare(*identity, saved, AccountServiceKind::relay));
    return registration.toJSON();
}

Future<bj::value> LocalNetworkController::activateAccount() {
    assert(loop.isOnLoop());
    if (auto desktop = requireDesktopConfiguration(); !desktop)
        return makeReadyFuture<bj::value>(loop, desktop.error());
    auto activation = hostedAccount->activate();
    const auto& credentials = hostedAccount->credentials();
    if (hostedAccount->storageError() || !credentials || !credentials->active) return accountReply(std::move(activation));
    // The grant request keeps running when the relay settings cannot follow the account.
    if (auto adopted = adoptAccountRelay(credentials->setup); !adopted) {
        shutdownRelay();
        return makeReadyFuture<bj::value>(loop, adopted.error());
    }
    reconcileAccountRelay();
    return accountReply(std::move(activation));
}

Future<bj::value> LocalNetworkController::refreshAccount() {
    assert(loop.isOnLoop());
    return accountReply(hostedAccount->request());
}

Result<bj::value> LocalNetworkController::prepareHostedAccount() {
    assert(loop.isOnLoop());
    if (!serverMode()) return APIError{409, "Hosted enrollment requires server mode."};
    auto identity = TRY(readyIdentity());
    auto registration = TRY(hostedAccount->prepare(*identity, std::nullopt, AccountServiceKind::hosted));
    return registration.toJSON();
}

Future<bj::value> LocalNetworkController::activateHostedAccount() {
    assert(loop.isOnLoop());
    const auto& credentials = hostedAccount->credentials();
    if (!serverMode() || !credentials || credentials->serviceKind != AccountServiceKind::hosted)
        return makeReadyFuture<bj::value>(loop, APIError{409, "Prepare this hosted bouncer first."});
    return accountReply(hostedAccount->activate());
}

Status LocalNetworkController::adoptAccountRelay(const RelaySetup& setup) {
    // The relay status and a relay change name the file to restore; the activation, which
    // went through for the account itself, only says the relay could not follow.
    if (!relayStorage) return APIError{500, "Relay settings are unavailable."};
    return relayStorage->commit(RelayAccessConfiguration{1, true, setup});
}

void LocalNetworkController::reconcileAccountRelay() {
    assert(loop.isOnLoop());
    // Every push registration follows the account.
    push().refresh();
    if (serverMode()) {
        if (service) service->setHostedIRCIdent(hostedAccount->ircIdent());
        return;
    }
    if (!accountManagesRelay()) return;
    shutdownRelay();
    if (!relayStorage || !relayStorage->configuration().enabled) return;
    // A failure shows in the relay status; nobody waits for it here.
    (void)applyRelayConfiguration({true, std::nullopt}, std::nullopt);
}

// MARK: managed hostname

bj::value LocalNetworkController::managedDNSStatus() {
    assert(loop.isOnLoop());
    if (serverMode()) return ManagedDNSStatus{}.toJSON();
    return managedDNS->status().toJSON();
}

Result<bj::value> LocalNetworkController::configureManagedDNS(const api::ManagedDNSRequest& request) {
    assert(loop.isOnLoop());
    TRY(requireDesktopConfiguration());
    auto status = TRY(managedDNS->configure(request));
    if (registry) registry->clearInvitation();
    return status.toJSON();
}

void LocalNetworkController::updateManagedDNSAddress() {
    if (serverMode()) return;
    std::optional<std::string> address;
    if (directListener && directStorage && !directStorage->storageError() && directStorage->configuration().enabled) {
        const auto& configuration = directStorage->configuration();
        // An automatic configuration passes the router mapping's external address while the
        // mapping is active.
        if (!configuration.automatic) address = configuration.host;
        else if (mapping.state == DirectPortMappingState::active) address = mapping.externalAddress;
    }
    managedDNS->setPublicAddress(address);
}

}  // namespace velkin::access

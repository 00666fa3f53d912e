#include <algorithm>

#include "core/irc/IRCClient.h"
#include "core/model/Validation.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/DirectProfiles.h"
#include "core/service/NetworkEvents.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

// The sentence depends only on which check failed: the validators' own sentences speak of
// a form the user is not looking at.
constexpr const char* invalidSettings = "The saved connection settings are invalid. Update them in network settings.";
constexpr const char* invalidRealName = "The saved real name is invalid. Update it in network settings.";
constexpr const char* invalidNickname = "Enter a valid nickname before connecting this network.";
constexpr const char* invalidEndpoint =
    "The saved server address or port is invalid. Update this network before reconnecting.";
constexpr const char* invalidCredentials =
    "Saved account credentials are invalid. Update the account in network settings.";

template <class T>
bool assign(std::optional<T>& field, Result<std::optional<T>> normalized) {
    if (!normalized) return false;
    field = std::move(*normalized);
    return true;
}

}  // namespace

void BouncerService::startEnabledNetworks() {
    checkLoop();
    for (auto network : networks)
        if (network->config.enabled) start(*network);
    // Read states are counted in the background from the next turn on, a bounded step per
    // turn, so that snapshots, sync replies and appends soon find them cached; being ready
    // does not wait for them. What needs one before its count is done counts the rest at
    // once, as without this.
    WeakAnchor service = anchor;
    loop.execute([service] {
        if (auto owner = service.lock()) (void)(*owner)->readStatesCounted();
    });
}

Result<model::NetworkConfiguration> BouncerService::connectionConfiguration(const Network& network) const {
    namespace Validation = model::Validation;
    auto config = network.config.resolvingIdentity(defaultIdentity);
    if (!assign(config.ident, Validation::ident(config.ident)) ||
        !assign(config.displayName, Validation::displayName(config.displayName)) ||
        !assign(config.serverPassword, Validation::serverPassword(config.serverPassword)) ||
        !assign(config.connectCommands, Validation::connectCommands(config.connectCommands)))
        return APIError{400, invalidSettings};
    if (!assign(config.realName, Validation::realName(config.realName))) return APIError{400, invalidRealName};
    if (!Validation::nickname(config.nick)) return APIError{400, invalidNickname};
    if (!Validation::endpoint(config.host, config.port, config.tls, allowInsecureLoopback))
        return APIError{400, invalidEndpoint};
    if (!Validation::sasl(config.sasl ? &*config.sasl : nullptr, config.tls, allowInsecureLoopback, config.host))
        return APIError{400, invalidCredentials};
    return config;
}

void BouncerService::start(Network& network) {
    // Whoever starts the network now, a try waiting for the store has nothing left to do.
    if (network.storageRetry) network.storageRetry->cancel();
    if (network.client) {
        // The old connection's last reports (channels back to "left") still reach this record.
        auto previous = std::move(network.client);
        previous->stop();
    }
    refreshIdentity(network);
    auto config = connectionConfiguration(network);
    if (!config) {
        updateStatus(network, ConnectionStatus::error, config.error().description,
                     network.config.resolvingIdentity(defaultIdentity).nick);
        return;
    }

    network.client = std::make_unique<irc::IRCClient>(std::move(*config), loop, tlsContext, hostedIRCIdent,
                                                      std::make_shared<NetworkEvents>(anchor, handleOf(network), loop),
                                                      strictTransportSecurity, identTable, directoryOf(network));
    // A new connection knows none of the partners yet.
    directProfiles->refresh(network);
    network.client->connect();
}

void BouncerService::retryAfterStorageFailure(Network& network) {
    if (!network.config.enabled) return;
    auto handle = handleOf(network);
    if (!handle) return;
    if (!network.storageRetry) network.storageRetry.emplace(loop);
    network.storageRetry->failed([service = WeakAnchor(anchor), record = std::weak_ptr<Network>(handle)] {
        auto owner = service.lock();
        auto held = record.lock();
        // Checked again when the try comes: the user may have disconnected the network since.
        if (!owner || !held || !(*owner)->holds(*held) || !held->config.enabled) return;
        (*owner)->start(*held);
    });
}

}  // namespace velkin::service

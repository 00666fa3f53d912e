#include <algorithm>

#include "core/irc/IRCClient.h"
#include "core/model/Validation.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"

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
    if (network.client) {
        // The old connection's last reports (channels back to "left") still reach this record.
        auto previous = std::move(network.client);
        previous->stop();
    }
    refreshIdentity(network);
    auto config = connectionConfiguration(network);
    if (!config) {
        updateStatus(network, "error", config.error().description,
                     network.config.resolvingIdentity(defaultIdentity).nick);
        return;
    }

    WeakAnchor service = anchor;
    std::weak_ptr<Network> record = handleOf(network);
    // Runs `work` with the service and the record only while the record is still one of the
    // service's networks.
    auto current = [service, record](auto work) {
        return [service, record, work](auto&&... arguments) {
            auto owner = service.lock();
            auto held = record.lock();
            if (!owner || !held || !(*owner)->holds(*held)) return;
            work(**owner, *held, std::forward<decltype(arguments)>(arguments)...);
        };
    };
    const std::string networkId = network.config.id;

    irc::IRCClient::Callbacks callbacks;
    callbacks.onStatus = current([](BouncerService& self, Network& held, const std::string& status,
                                    const std::optional<std::string>& error, const std::string& nick) {
        self.updateStatus(held, status, error, nick);
    });
    callbacks.onCaseMapping = [service, networkId](irc::IRCCaseMapping mapping) -> Status {
        auto owner = service.lock();
        if (!owner) return {};
        return (*owner)->directMappingChanged(networkId, mapping);
    };
    callbacks.onChannel = current([](BouncerService& self, Network& held, const std::string& id,
                                     const std::string& status, const std::optional<std::string>& error,
                                     const auto&) { self.channelChanged(held, id, status, error); });
    callbacks.onJoinFailure = current([](BouncerService& self, Network& held, const std::string& id,
                                         const std::optional<channels::ChannelJoinFailure>& failure) {
        self.joinFailureChanged(held, id, failure);
    });
    // The typing engine resets its support here once it exists; nothing else depends on it.
    callbacks.onTypingSupportChanged = [](bool) {};
    callbacks.onInteractionSupportChanged = [service, record] {
        if (auto held = record.lock()) held->state.multiline.reset();
        if (auto owner = service.lock()) (*owner)->journal->invalidate();
    };

    network.client = std::make_unique<irc::IRCClient>(std::move(*config), loop, tlsContext, hostedIRCIdent,
                                                      std::move(callbacks));
    network.client->connect();
}

void BouncerService::channelChanged(Network& network, const std::string& conversationId, const std::string& status,
                                    const std::optional<std::string>& error) {
    for (auto& channel : network.state.channels) {
        if (channel.id != conversationId) continue;
        if (channel.status == status && channel.error == error) return;
        channel.status = status;
        channel.error = error;
        journal->append(SyncJournal::Metadata{});
        return;
    }
}

void BouncerService::joinFailureChanged(Network& network, const std::string& conversationId,
                                        const std::optional<channels::ChannelJoinFailure>& failure) {
    for (auto& channel : network.state.channels) {
        if (channel.id != conversationId) continue;
        if (channel.joinFailure == failure) return;
        channel.joinFailure = failure;
        journal->append(SyncJournal::Metadata{});
        return;
    }
}

Status BouncerService::ownJoined(Network& network, const std::string& channel) {
    auto inbox = network.invitations;
    inbox.joined(channel, network.mapping);
    return saveInvitations(std::move(inbox), network);
}

Status BouncerService::channelKeyChanged(Network* network, const std::string& conversationId,
                                         const std::optional<std::string>& key) {
    const APIError closed{409, "The channel was closed before its reconnect password could be saved."};
    if (!network || !holds(*network)) return closed;
    auto config = network->config;
    auto channel = std::ranges::find(config.channels, conversationId, &model::ChannelConfiguration::id);
    if (channel == config.channels.end()) return closed;
    channel->joinKey = key;
    return save(std::move(config), *network);
}

}  // namespace velkin::service

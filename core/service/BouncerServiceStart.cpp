#include <algorithm>

#include "core/irc/IRCClient.h"
#include "core/model/Validation.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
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

APIError channelClosedBeforeKey() {
    return APIError{409, "The channel was closed before its reconnect password could be saved."};
}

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

    WeakAnchor service = anchor;
    std::weak_ptr<Network> record = handleOf(network);
    // Runs `work` with the service and the record only while the record is still one of the
    // service's networks; otherwise answers `otherwise()`.
    auto current = [service, record](auto otherwise, auto work) {
        return [service, record, otherwise, work](auto&&... arguments) {
            auto owner = service.lock();
            auto held = record.lock();
            if (!owner || !held || !(*owner)->holds(*held)) return otherwise();
            return work(**owner, *held, std::forward<decltype(arguments)>(arguments)...);
        };
    };
    auto nothing = [] {};
    auto stored = [] { return Status{}; };
    const std::string networkId = network.config.id;

    irc::IRCClient::Callbacks callbacks;
    callbacks.onStatus = current(nothing, [](BouncerService& self, Network& held, ConnectionStatus status,
                                             const std::optional<std::string>& error, const std::string& nick) {
        self.updateStatus(held, status, error, nick);
    });
    callbacks.onChannel = current(nothing, [](BouncerService& self, Network& held, const std::string& conversationId,
                                              model::MembershipStatus status, const std::optional<std::string>& error,
                                              const std::optional<channels::ChannelTopic>& topic) {
        self.channelChanged(held, conversationId, status, error, topic);
    });
    callbacks.onJoinFailure =
        current(nothing, [](BouncerService& self, Network& held, const std::string& conversationId,
                            const std::optional<channels::ChannelJoinFailure>& failure) {
            self.joinFailureChanged(held, conversationId, failure);
        });
    callbacks.onInvitation = [service, networkId](const std::string& channel,
                                                  const model::IRCUserIdentity& inviter) -> Result<bool> {
        auto owner = service.lock();
        if (!owner) return false;
        return (*owner)->receiveChannelInvitation(networkId, channel, inviter);
    };
    callbacks.onOwnJoin = current(stored, [](BouncerService& self, Network& held, const std::string& channel) {
        return self.ownJoined(held, channel);
    });
    callbacks.onMessage =
        current(stored, [](BouncerService& self, Network& held, const std::string& conversationId,
                           const model::IRCUserIdentity& sender, const std::string& text, const std::string& time,
                           bool mention, bool own, const std::optional<std::string>& kind,
                           const std::optional<model::IRCMessageReference>& reference) {
            return self.receiveChannelMessage(held.config.id, conversationId, sender, text, time, mention, own, kind,
                                              reference);
        });
    callbacks.onLineGroup = [service](std::function<std::size_t()> deliver,
                                      std::function<void(const Status&)> stored) {
        auto owner = service.lock();
        if (!owner) {
            (void)deliver();
            return stored(Status{});
        }
        (*owner)->queueLineGroup(std::move(deliver), std::move(stored));
    };
    callbacks.onInteraction =
        current([] { return Result<std::optional<model::ChatMessage>>{std::nullopt}; },
                [](BouncerService& self, Network& held, const std::string& target, const model::IRCUserIdentity& sender,
                   const model::IRCMessageInteraction& action, const std::string& time,
                   const std::optional<std::string>& eventId) {
                    return self.receiveInteraction(held, target, sender, action, time, eventId);
                });
    callbacks.onOutgoingIdentity =
        current(stored, [](BouncerService& self, Network&, std::int64_t localMessageId,
                           const std::string& conversationId, const model::IRCMessageReference& reference) {
            return self.outgoingIdentity(localMessageId, conversationId, reference);
        });
    // The loop outlives the service: a refusal after the service is gone still settles on it.
    callbacks.onConnectCommand = [service, record, eventLoop = &loop](const std::string& command,
                                                                      irc::IRCClient& client) -> Future<void> {
        auto owner = service.lock();
        auto held = record.lock();
        if (!owner || !held || !(*owner)->holds(*held))
            return makeReadyFuture<void>(*eventLoop, APIError{409, "The network connection changed."});
        return (*owner)->runConnectCommand(command, *held, client);
    };
    callbacks.onDirectMessage = [service, networkId](const model::IRCUserIdentity& sender, const std::string& text,
                                                     const std::string& time, bool mention,
                                                     const std::optional<model::IRCMessageReference>& reference)
        -> Status {
        auto owner = service.lock();
        if (!owner) return {};
        return (*owner)->receiveDirectMessage(networkId, sender.nickname, text, time, mention, sender, reference);
    };
    callbacks.onPrivateNotice = [service, networkId](const model::IRCUserIdentity& sender, const std::string& text,
                                                     const std::string& time, bool mention, bool own,
                                                     const std::optional<model::IRCMessageReference>& reference)
        -> Status {
        auto owner = service.lock();
        if (!owner) return {};
        auto& self = **owner;
        return self.receivePrivateNotice(networkId, sender, text, time, mention, own, self.loop.now(), reference);
    };
    callbacks.onPeerNickname = [service, networkId](const std::string& previous,
                                                    const std::string& replacement) -> Status {
        auto owner = service.lock();
        if (!owner) return {};
        return (*owner)->peerNicknameChanged(networkId, previous, replacement);
    };
    callbacks.onDirectError = [service, networkId](const std::string& recipient, const std::string& reason) {
        if (auto owner = service.lock()) (*owner)->directMessageError(networkId, recipient, reason);
    };
    callbacks.onCaseMapping = [service, networkId](model::IRCCaseMapping mapping) -> Status {
        auto owner = service.lock();
        if (!owner) return {};
        return (*owner)->directMappingChanged(networkId, mapping);
    };
    callbacks.onMembersChanged =
        current(nothing, [](BouncerService& self, Network& held, const std::string& conversationId) {
            self.membersChanged(held, conversationId);
            self.profilesNoted(held);
        });
    callbacks.onProfilesChanged = current(nothing, [](BouncerService& self, Network& held) {
        self.profilesNoted(held);
    });
    callbacks.onCTCP = current([] { return Result<bool>{false}; },
                               [](BouncerService& self, Network& held, const model::IRCUserIdentity& sender,
                                  const model::CTCP::Request& request) {
                                   return self.receiveCTCP(held, sender, request);
                               });
    callbacks.onManagementChanged =
        current(nothing, [](BouncerService& self, Network& held, const std::string& conversationId,
                            const channels::ChannelManagement& management) {
            self.managementChanged(held, conversationId, management);
        });
    callbacks.onInteractionSupportChanged = [service, record] {
        if (auto held = record.lock())
            held->state.multiline = held->client ? held->client->multilineLimits() : std::nullopt;
        if (auto owner = service.lock()) (*owner)->journal->invalidate();
    };
    callbacks.onChannelKeyChanged = [service, record](const std::string& conversationId,
                                                      const std::optional<std::string>& key) -> Status {
        auto owner = service.lock();
        if (!owner) return channelClosedBeforeKey();
        return (*owner)->channelKeyChanged(record.lock().get(), conversationId, key);
    };
    callbacks.onServerMessage = [service, networkId](const std::string& sender, const std::string& text,
                                                     const std::string& time,
                                                     const std::optional<std::string>& kind) -> Status {
        auto owner = service.lock();
        if (!owner) return {};
        return (*owner)->receiveNetworkStatus(networkId, sender, text, time, kind);
    };
    callbacks.onActivity = current(stored, [](BouncerService& self, Network& held, const std::string& conversationId,
                                              const std::string& sender, const std::string& text,
                                              const std::string& time, const std::string& activity) {
        return self.recordActivity(held, conversationId, sender, text, time, activity);
    });

    callbacks.onTyping = current(nothing, [](BouncerService& self, Network& held, const std::string& target,
                                             const model::IRCUserIdentity& identity, ircext::TypingStatus state) {
        self.receiveTyping(held.config.id, target, identity, state);
    });
    callbacks.onTypingCleared = current(nothing, [](BouncerService& self, Network& held,
                                                    const std::optional<std::string>& target,
                                                    const std::string& nickname) {
        self.typingCleared(held, target, nickname);
    });
    callbacks.onTypingSupportChanged = current(
        nothing, [](BouncerService& self, Network& held, bool supported) { self.typingSupportChanged(held, supported); });

    network.client = std::make_unique<irc::IRCClient>(std::move(*config), loop, tlsContext, hostedIRCIdent,
                                                      std::move(callbacks), strictTransportSecurity, identTable,
                                                      directoryOf(network));
    // A new connection knows none of the partners yet.
    refreshDirectProfiles(network);
    network.client->connect();
}

void BouncerService::channelChanged(Network& network, const std::string& conversationId, MembershipStatus status,
                                    const std::optional<std::string>& error,
                                    const std::optional<channels::ChannelTopic>& topic) {
    auto* channel = network.channelState(conversationId);
    if (!channel) return;
    if (channel->status == status && channel->error == error && channel->topic == topic) return;
    // A channel no longer joined has no typers and takes no typing.
    if (channel->status == MembershipStatus::joined && status != MembershipStatus::joined && network.typing)
        network.typing->clearScope(conversationId);
    channel->status = status;
    channel->error = error;
    channel->topic = topic;
    journal->append(SyncJournal::Metadata{});
}

void BouncerService::managementChanged(Network& network, const std::string& conversationId,
                                       const channels::ChannelManagement& management) {
    auto* channel = network.channelState(conversationId);
    if (!channel || channel->management == management) return;
    channel->management = management;
    journal->append(SyncJournal::Metadata{});
}

void BouncerService::joinFailureChanged(Network& network, const std::string& conversationId,
                                        const std::optional<channels::ChannelJoinFailure>& failure) {
    auto* channel = network.channelState(conversationId);
    if (!channel || channel->joinFailure == failure) return;
    channel->joinFailure = failure;
    journal->append(SyncJournal::Metadata{});
}

Status BouncerService::ownJoined(Network& network, const std::string& channel) {
    auto inbox = network.invitations;
    inbox.joined(channel, network.mapping);
    return saveInvitations(std::move(inbox), network);
}

Status BouncerService::channelKeyChanged(Network* network, const std::string& conversationId,
                                         const std::optional<std::string>& key) {
    if (!network || !holds(*network)) return channelClosedBeforeKey();
    auto config = network->config;
    auto channel = std::ranges::find(config.channels, conversationId, &model::ChannelConfiguration::id);
    if (channel == config.channels.end()) return channelClosedBeforeKey();
    channel->joinKey = key;
    return save(std::move(config), *network);
}

void BouncerService::membersChanged(Network& network, const std::string& conversationId) {
    if (network.savedChannel(conversationId)) journal->append(SyncJournal::Members{conversationId});
}

Status BouncerService::outgoingIdentity(std::int64_t localMessageId, const std::string& conversationId,
                                        const model::IRCMessageReference& reference) {
    const bool known = std::ranges::any_of(networks, [&](const NetworkHandle& network) {
        return network->config.id == conversationId ||
               std::ranges::find(network->config.channels, conversationId, &model::ChannelConfiguration::id) !=
                   network->config.channels.end() ||
               network->directMessages.contains(conversationId);
    });
    // The conversation was closed while its line was on the way: nothing left to attach to.
    if (!known) return {};
    auto attached = TRY(store.attachOutgoingReference(conversationId, localMessageId, reference));
    if (attached.reset) {
        journal->invalidate();
        return {};
    }
    for (auto& message : attached.messages)
        journal->append(SyncJournal::Message{conversationId, std::move(message), std::nullopt});
    return {};
}

}  // namespace velkin::service

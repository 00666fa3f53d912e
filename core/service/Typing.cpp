#include "core/service/Typing.h"

#include <algorithm>
#include <limits>

#include "core/model/Validation.h"
#include "core/platform/Crypto.h"
#include "core/service/ActiveConversations.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/ConversationNames.h"
#include "core/service/DirectProfiles.h"
#include "core/service/NetworkEvents.h"

namespace velkin::service {

namespace {

bool typingPrincipal(const std::string& principal) {
    return principal == "local" || platform::UUID::parse(principal).has_value();
}

// Typing goes to a channel as shown to devices, and to a peer only when she alone holds her
// nickname, collision inboxes counted: the partners whose profiles are followed.
constexpr LineRules typingRules{LineRules::ChannelSwitch::shown, LineRules::PeerSharing::everyConversation,
                                LineRules::PeerName::asSaved};

}  // namespace

Result<TypingResponse> BouncerService::setTyping(const TypingRequest& request, const std::string& principal) {
    return typing->setTyping(request, principal);
}

Status BouncerService::setActiveConversation(const ActiveConversationRequest& request, const std::string& principal,
                                             platform::MonoTime now) {
    return typing->setActiveConversation(request, principal, now);
}

void BouncerService::clearActiveConversation(const std::string& principal) {
    typing->clearActiveConversation(principal);
}

ircext::TypingNotifications& BouncerService::Typing::typingEngine(Network& network) {
    if (network.typing) return *network.typing;
    WeakAnchor owner = service.anchor;
    std::weak_ptr<Network> record = service.handleOf(network);
    network.typing = std::make_unique<ircext::TypingNotifications>(
        service.loop,
        [owner](const std::string& conversationId) {
            if (auto self = owner.lock()) (*self)->journal->append(SyncJournal::Typing{conversationId});
        },
        [record](const std::string& target, ircext::TypingStatus state) {
            auto held = record.lock();
            if (held && held->client) held->client->sendTyping(state, target);
        });
    return *network.typing;
}

std::optional<std::string> BouncerService::Typing::typingScope(const Network& network, const std::string& target,
                                                               const std::string& nickname) const {
    if (!sameNickname(target, network.state.nick, network.mapping)) {
        if (auto position = network.channelNamed(target)) return network.config.channels[*position].id;
        return std::nullopt;
    }
    // Only a conversation that alone holds the nickname can tell whose typing it is.
    if (const auto* peer = DirectProfiles::profilePeer(network, nickname)) return peer->id;
    return std::nullopt;
}

std::optional<ircext::ConversationTyping> BouncerService::Typing::selectedTyping(
    const std::string& conversationId) const {
    auto place = service.conversationIndex->find(conversationId);
    if (!place || place->kind == ConversationKind::status) return std::nullopt;
    const auto& network = static_cast<const Network&>(*place->network);
    if (!network.config.enabled || network.state.status != ConnectionStatus::connected || !network.typing ||
        !ConversationIndex::lineTarget(network, conversationId, typingRules))
        return ircext::ConversationTyping::unavailable();
    return network.typing->snapshot(conversationId);
}

Result<TypingResponse> BouncerService::Typing::setTyping(const TypingRequest& request, const std::string& principal) {
    service.checkLoop();
    if (!typingPrincipal(principal)) return APIError{401, "An authenticated device is required."};
    const auto id = exactUUID(request.conversationId);
    if (!id) return APIError{400, "Specify a saved conversation UUID."};
    auto owner = TRY(service.conversationNetwork(*id));
    Network& network = *owner;
    if (*id == network.config.id) return APIError{400, "Network status does not support typing."};

    auto typing = selectedTyping(*id);
    if (!typing || !typing->supported) return TypingResponse{false};

    const auto target = ConversationIndex::lineTarget(network, *id, typingRules);
    if (!target) return TypingResponse{false};
    TRY(typingEngine(network).update(*id, target->wireTarget, principal, request.state, network.mapping));
    return TypingResponse{true};
}

void BouncerService::Typing::received(Network& network, const irc::PeerTyping& event) {
    service.checkLoop();
    const auto& identity = event.sender;
    if (!model::Validation::nickname(identity.nickname)) return;
    if (sameNickname(identity.nickname, network.state.nick, network.mapping)) return;
    const auto scope = typingScope(network, event.target, identity.nickname);
    if (!scope) return;
    const auto typing = selectedTyping(*scope);
    if (!typing || !typing->supported) return;
    // Someone the user hides or silences is not shown typing either.
    if (service.ignoreAction(network, identity)) {
        typingEngine(network).clearTyper(identity.nickname, *scope, network.mapping);
        return;
    }
    typingEngine(network).receive(*scope, identity, event.status, network.mapping);
}

void BouncerService::Typing::cleared(Network& network, const irc::TypingCleared& event) {
    if (!network.typing) return;
    if (!event.target) {
        network.typing->clearTyper(event.nickname, std::nullopt, network.mapping);
        return;
    }
    if (auto scope = typingScope(network, *event.target, event.nickname))
        network.typing->clearTyper(event.nickname, *scope, network.mapping);
}

void BouncerService::Typing::supportChanged(Network& network, bool allowed) {
    auto& engine = typingEngine(network);
    if (engine.supported == allowed) return;
    engine.supported = allowed;
    if (!allowed) engine.reset();
    // Every view of the network's conversations learns the new support state.
    for (const auto& channel : network.config.channels) service.journal->append(SyncJournal::Typing{channel.id});
    for (const auto& direct : network.directMessages) service.journal->append(SyncJournal::Typing{direct.id});
}

void BouncerService::NetworkEvents::typing(const irc::PeerTyping& event) {
    guarded([] {}, [&](BouncerService& self, Network& network) { self.typing->received(network, event); });
}

void BouncerService::NetworkEvents::typingCleared(const irc::TypingCleared& event) {
    guarded([] {}, [&](BouncerService& self, Network& network) { self.typing->cleared(network, event); });
}

void BouncerService::NetworkEvents::typingSupportChanged(bool allowed) {
    guarded([] {}, [&](BouncerService& self, Network& network) { self.typing->supportChanged(network, allowed); });
}

Status BouncerService::Typing::setActiveConversation(const ActiveConversationRequest& request,
                                                     const std::string& principal, platform::MonoTime now) {
    service.checkLoop();
    if (!typingPrincipal(principal)) return APIError{401, "An authenticated device is required."};
    service.activeConversations->expire(now);
    if (!request.conversationId) {
        clearActiveConversation(principal);
        return {};
    }
    const auto id = exactUUID(*request.conversationId);
    if (!id) return APIError{400, "Specify a channel UUID or null."};
    auto position = TRY(service.conversation(*id));
    const std::string networkId = position.network->config.id;

    if (!service.activeConversations->shows(principal, *id)) {
        // Moving to another channel ends the device's typing everywhere.
        for (const auto& network : service.networks)
            if (network->typing) network->typing->clearPrincipal(principal);
        if (!service.activeConversations->admits(principal))
            return APIError{429, "Too many active devices. Try again shortly."};
    }
    service.activeConversations->show(principal, networkId, *id, request.interaction, now);
    return {};
}

void BouncerService::Typing::clearActiveConversation(const std::string& principal) {
    service.activeConversations->forget(principal);
    for (const auto& network : service.networks)
        if (network->typing) network->typing->clearPrincipal(principal);
}

}  // namespace velkin::service

// Typing in both directions, and the channel each device shows. The per-network engine
// holds the state; this file decides which conversation and IRC target a report
// concerns, whether typing is possible there, and which devices look where.

#include <algorithm>
#include <limits>

#include "core/model/Validation.h"
#include "core/platform/Crypto.h"
#include "core/service/ActiveConversations.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/DirectProfiles.h"
#include "core/service/NetworkEvents.h"

namespace velkin::service {

namespace {

// Both names are folded with the network's own case mapping before they are compared, so "Anna"
// and "anna" count as one name. A plain string comparison would miss such pairs.
bool typingSameName(std::string_view a, std::string_view b, model::IRCCaseMapping mapping) {
    return model::ircFold(a, mapping) == model::ircFold(b, mapping);
}

// The principal is checked but not rewritten: the callers pass the string on exactly as it was
// given.
bool typingPrincipal(const std::string& principal) {
    return principal == "local" || platform::UUID::parse(principal).has_value();
}

// The canonical lower-case form of an exact 36-byte UUID.
std::optional<std::string> typingConversationID(std::string_view text) {
    // The length test comes first, so whatever other spellings the parser may accept, just the
    // 36-character form gets through. The lower-case result matters because saved ids are compared
    // with it as plain text.
    if (text.size() != 36) return std::nullopt;
    auto uuid = platform::UUID::parse(text);
    if (!uuid) return std::nullopt;
    return uuid->lowercase();
}

}  // namespace

// Creates the network's engine on first use. Until then `network.typing` is null, which
// `selectedTyping` reports as unavailable and `typingCleared` takes as nothing to clear.
ircext::TypingNotifications& BouncerService::typingEngine(Network& network) {
    if (network.typing) return *network.typing;
    // The network owns the engine and the engine keeps both callbacks, so they hold weak handles.
    // A strong handle to the network would form a cycle that keeps it alive; with a weak one, a
    // callback that runs after its owner is gone does nothing.
    WeakAnchor service = anchor;
    std::weak_ptr<Network> record = handleOf(network);
    network.typing = std::make_unique<ircext::TypingNotifications>(
        loop,
        [service](const std::string& conversationId) {
            if (auto owner = service.lock()) (*owner)->journal->append(SyncJournal::Typing{conversationId});
        },
        [record](const std::string& target, ircext::TypingStatus state) {
            // Without a connected client the notification is dropped, not queued.
            auto held = record.lock();
            if (held && held->client) held->client->sendTyping(state, target);
        });
    return *network.typing;
}

// Maps an IRC target to the id of a saved conversation. A report sent to "#ops" gives that
// channel's id; one sent to the user's own nickname by "anna" gives the private conversation with
// anna, because there the target names the receiver and not the conversation.
std::optional<std::string> BouncerService::typingScope(const Network& network, const std::string& target,
                                                       const std::string& nickname) const {
    if (!typingSameName(target, network.state.nick, network.mapping)) {
        if (auto position = network.channelNamed(target)) return network.config.channels[*position].id;
        return std::nullopt;
    }
    // Only a conversation that alone holds the nickname can tell whose typing it is.
    if (const auto* peer = DirectProfiles::profilePeer(network, nickname)) return peer->id;
    return std::nullopt;
}

// Has three outcomes: nothing when no network saves the conversation, `unavailable` when it is
// saved but typing is not possible there now, and otherwise the engine's snapshot. Callers have to
// test both the optional and `supported`.
std::optional<ircext::ConversationTyping> BouncerService::selectedTyping(const std::string& conversationId) const {
    for (const auto& network : networks) {
        const auto& saved = network->config.channels;
        const bool channel = std::ranges::find(saved, conversationId, &model::ChannelConfiguration::id) != saved.end();
        const auto direct = network->directMessages.position(conversationId);
        if (!channel && !direct) continue;

        const auto unavailable = ircext::ConversationTyping::unavailable();
        // The null test on `typing` has to stay ahead of the snapshots below, which use the engine
        // without checking it.
        if (!network->config.enabled || network->state.status != ConnectionStatus::connected || !network->typing)
            return unavailable;
        const auto& live = network->state.channels;
        // The saved list tells which network the conversation belongs to; the live list tells
        // whether the channel is joined at the moment. A channel that is still being joined or has
        // been left is unavailable.
        if (auto state = std::ranges::find(live, conversationId, &ChannelState::id); state != live.end()) {
            if (!state->enabled || state->status != MembershipStatus::joined) return unavailable;
            return network->typing->snapshot(conversationId);
        }
        // A saved channel with no live entry also arrives here. It has no direct position, so it
        // is answered as unavailable, as is a private conversation for which no profile peer is
        // found.
        if (!direct || !DirectProfiles::profilePeer(*network, *direct)) return unavailable;
        return network->typing->snapshot(conversationId);
    }
    return std::nullopt;
}

Result<TypingResponse> BouncerService::setTyping(const TypingRequest& request, const std::string& principal) {
    checkLoop();
    if (!typingPrincipal(principal)) return APIError{401, "An authenticated device is required."};
    const auto id = typingConversationID(request.conversationId);
    if (!id) return APIError{400, "Specify a saved conversation UUID."};
    auto owner = TRY(conversationNetwork(*id));
    Network& network = *owner;
    // Without this check the network's own id would match no channel or private conversation
    // below, and the request would be answered with a plain false instead of an error.
    if (*id == network.config.id) return APIError{400, "Network status does not support typing."};

    auto typing = selectedTyping(*id);
    // Typing that is not possible right now is an ordinary answer, not an error, and nothing
    // reaches the engine.
    if (!typing || !typing->supported) return TypingResponse{false};

    std::string target;
    const auto& saved = network.config.channels;
    // `selectedTyping` has just matched the id to a channel or a private conversation. An id that
    // is no channel here must therefore be a private one, which is why the lookup in the other
    // branch is not checked. This relies on both lookups settling on the same network.
    if (auto channel = std::ranges::find(saved, *id, &model::ChannelConfiguration::id); channel != saved.end())
        target = channel->name;
    else
        target = network.directMessages.find(*id)->nickname;

    // The engine is given the canonical id, so differently cased requests for one conversation
    // share its state. If it refuses the update, its error is returned in place of the response.
    TRY(typingEngine(network).update(*id, target, principal, request.state, network.mapping));
    return TypingResponse{true};
}

void BouncerService::NetworkEvents::typing(const irc::PeerTyping& event) {
    guarded([] {}, [&](BouncerService& self, Network& network) {
        self.checkLoop();
        const auto& identity = event.sender;
        if (!model::Validation::nickname(identity.nickname)) return;
        // A report that carries the user's own nickname is dropped, or the user would appear as a
        // peer typing.
        if (typingSameName(identity.nickname, network.state.nick, network.mapping)) return;
        const auto scope = self.typingScope(network, event.target, identity.nickname);
        if (!scope) return;
        const auto typing = self.selectedTyping(*scope);
        if (!typing || !typing->supported) return;
        // Someone the user hides or silences is not shown typing either.
        if (self.ignoreAction(network, identity)) {
            // Returning alone would not be enough: someone ignored in the middle of typing would
            // stay visible, so what is already shown is removed too.
            self.typingEngine(network).clearTyper(identity.nickname, *scope, network.mapping);
            return;
        }
        self.typingEngine(network).receive(*scope, identity, event.status, network.mapping);
    });
}

void BouncerService::NetworkEvents::typingCleared(const irc::TypingCleared& event) {
    guarded([] {}, [&](BouncerService& self, Network& network) {
        if (!network.typing) return;
        if (!event.target) {
            // Without a target the nickname is cleared with no scope, thus not limited to one
            // conversation. With a target that matches no saved conversation, nothing is cleared.
            network.typing->clearTyper(event.nickname, std::nullopt, network.mapping);
            return;
        }
        if (auto scope = self.typingScope(network, *event.target, event.nickname))
            network.typing->clearTyper(event.nickname, *scope, network.mapping);
    });
}

void BouncerService::NetworkEvents::typingSupportChanged(bool allowed) {
    guarded([] {}, [&](BouncerService& self, Network& network) {
        auto& engine = self.typingEngine(network);
        // A repeated report of the same support state stops here, so it adds no journal entries
        // and wakes no device for nothing.
        if (engine.supported == allowed) return;
        engine.supported = allowed;
        if (!allowed) engine.reset();
        // Every view of the network's conversations learns the new support state.
        for (const auto& channel : network.config.channels) self.journal->append(SyncJournal::Typing{channel.id});
        for (const auto& direct : network.directMessages) self.journal->append(SyncJournal::Typing{direct.id});
    });
}

Status BouncerService::setActiveConversation(const ActiveConversationRequest& request, const std::string& principal,
                                             platform::MonoTime now) {
    checkLoop();
    if (!typingPrincipal(principal)) return APIError{401, "An authenticated device is required."};
    // Expiry runs before `admits` is asked, so devices that have gone quiet do not count against
    // the limit.
    activeConversations->expire(now);
    if (!request.conversationId) {
        clearActiveConversation(principal);
        return {};
    }
    const auto id = typingConversationID(*request.conversationId);
    if (!id) return APIError{400, "Specify a channel UUID or null."};
    auto position = TRY(conversation(*id));
    const std::string networkId = position.network->config.id;

    // A device that reports the conversation it already shows skips this block: its typing goes
    // on, it needs no new admission, and just its entry is refreshed below.
    if (!activeConversations->shows(principal, *id)) {
        // Moving to another channel ends the device's typing everywhere.
        for (const auto& network : networks)
            if (network->typing) network->typing->clearPrincipal(principal);
        if (!activeConversations->admits(principal))
            return APIError{429, "Too many active devices. Try again shortly."};
    }
    activeConversations->show(principal, networkId, *id, request.interaction, now);
    return {};
}

// Forgets what the device shows and ends its typing on each network, since the device may have
// typed on a network other than the one last shown.
void BouncerService::clearActiveConversation(const std::string& principal) {
    activeConversations->forget(principal);
    for (const auto& network : networks)
        if (network->typing) network->typing->clearPrincipal(principal);
}

}  // namespace velkin::service

/*
 * Turns typing reports into calls on one engine per network and keeps track of which channel each
 * device shows. A device's report enters at setTyping, is resolved to a saved conversation and an
 * IRC target, and leaves through the engine's callback to the context. A tag from the network
 * enters at received, where tagScope finds the conversation it belongs to. Both directions pass
 * selectedTyping, which answers unavailable while a network has no engine, so supportChanged has
 * to run before either gets through. Engine changes reach devices through the journal.
 */
#include "core/service/Typing.h"

#include <cassert>
#include <vector>

#include "core/irc/IRCClientEvents.h"
#include "core/model/IgnoreRule.h"
#include "core/model/Validation.h"
#include "core/platform/Crypto.h"
#include "core/service/ConversationIndex.h"
#include "core/service/ConversationNames.h"
#include "core/service/SyncJournal.h"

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

// The lookup inserts an empty slot for an unknown network and fills it through the reference. The
// send callback holds its own copy of the network id, so it does not depend on the record
// outliving this call.
ircext::TypingNotifications& Typing::engine(const NetworkRecord& network) {
    auto& held = engines[network.config.id];
    if (held) return *held;
    held = std::make_unique<ircext::TypingNotifications>(
        loop, [this](const std::string& conversationId) { journal.append(SyncJournal::Typing{conversationId}); },
        [this, networkId = network.config.id](const std::string& target, ircext::TypingStatus state) {
            context.sendTyping(networkId, target, state);
        });
    return *held;
}

// Looks up without inserting, so clearing or querying a network that never had typing leaves the
// map unchanged.
ircext::TypingNotifications* Typing::existingEngine(const std::string& networkId) const {
    auto found = engines.find(networkId);
    return found == engines.end() ? nullptr : found->second.get();
}

std::optional<std::string> Typing::tagScope(const NetworkRecord& network, const std::string& target,
                                            const std::string& nickname) const {
    // A target other than our own nickname can only be a channel, and one that is not saved gives
    // no scope, so the tag is dropped.
    if (!sameNickname(target, network.state.nick, network.mapping)) {
        if (auto position = network.channelNamed(target)) return network.config.channels[*position].id;
        return std::nullopt;
    }
    // Only a conversation that alone holds the nickname can tell whose typing it is.
    const auto& direct = network.directMessages;
    const auto& positions = direct.folded(direct.fold(nickname));
    // Two saved conversations whose nicknames fold alike give two positions, and none gives zero;
    // either way the typer is shown nowhere, and no conversation is created for a tag.
    if (positions.size() != 1) return std::nullopt;
    const auto& peer = direct[positions.front()];
    if (!ConversationIndex::lineTarget(network, peer.id, typingRules)) return std::nullopt;
    return peer.id;
}

// Nothing means the id has no typing at all, being unknown or a status view; unavailable means the
// conversation exists but cannot carry typing now, for example while its network is disabled or
// disconnected.
std::optional<ircext::ConversationTyping> Typing::selectedTyping(const std::string& conversationId) const {
    auto place = conversations.find(conversationId);
    if (!place || place->kind == ConversationKind::status) return std::nullopt;
    const NetworkRecord& network = *place->network;
    const auto* typing = existingEngine(network.config.id);
    if (!network.config.enabled || network.state.status != ConnectionStatus::connected || !typing ||
        !ConversationIndex::lineTarget(network, conversationId, typingRules))
        return ircext::ConversationTyping::unavailable();
    return typing->snapshot(conversationId);
}

// Bad requests are told apart from conversations that merely cannot carry typing now: the former
// get an error, the latter a normal reply with support false and no engine call.
Result<TypingResponse> Typing::setTyping(const TypingRequest& request, const std::string& principal) {
    assert(loop.isOnLoop());
    if (!typingPrincipal(principal)) return APIError{401, "An authenticated device is required."};
    const auto id = exactUUID(request.conversationId);
    if (!id) return APIError{400, "Specify a saved conversation UUID."};
    auto place = conversations.find(*id);
    if (!place) return unknownConversation();
    if (place->kind == ConversationKind::status) return APIError{400, "Network status does not support typing."};
    const NetworkRecord& network = *place->network;

    auto typing = selectedTyping(*id);
    if (!typing || !typing->supported) return TypingResponse{false};

    // Resolved again because selectedTyping only tests that a target exists, while the engine
    // needs its wire form.
    const auto target = ConversationIndex::lineTarget(network, *id, typingRules);
    if (!target) return TypingResponse{false};
    // The conversation id is the scope the typing is kept under, and the wire target is where it
    // is sent. An error from the engine is returned to the device instead of the success reply.
    TRY(engine(network).update(*id, target->wireTarget, principal, request.state, network.mapping));
    return TypingResponse{true};
}

void Typing::received(const NetworkRecord& network, const irc::PeerTyping& event) {
    assert(loop.isOnLoop());
    const auto& identity = event.sender;
    if (!model::Validation::nickname(identity.nickname)) return;
    // Our own nickname coming back as sender is not another user's typing.
    if (sameNickname(identity.nickname, network.state.nick, network.mapping)) return;
    const auto scope = tagScope(network, event.target, identity.nickname);
    if (!scope) return;
    const auto typing = selectedTyping(*scope);
    if (!typing || !typing->supported) return;
    // Someone the user hides or silences is not shown typing either.
    if (model::IgnoreRule::actionFor(identity, network.config.ignoreRules, network.mapping)) {
        // Clearing, rather than just skipping the tag, also removes a typer who was already shown
        // here.
        engine(network).clearTyper(identity.nickname, *scope, network.mapping);
        return;
    }
    engine(network).receive(*scope, identity, event.status, network.mapping);
}

// Does not ask selectedTyping as received does, so a channel's typer can be removed even while
// typing is unavailable there. Without a target the clear is not limited to one conversation.
void Typing::cleared(const NetworkRecord& network, const irc::TypingCleared& event) {
    auto* typing = existingEngine(network.config.id);
    if (!typing) return;
    if (!event.target) {
        typing->clearTyper(event.nickname, std::nullopt, network.mapping);
        return;
    }
    if (auto scope = tagScope(network, *event.target, event.nickname))
        typing->clearTyper(event.nickname, *scope, network.mapping);
}

void Typing::supportChanged(const NetworkRecord& network, bool allowed) {
    auto& typing = engine(network);
    // A repeated report of the same support ends here, so the journal gets entries only on a real
    // change.
    if (typing.supported == allowed) return;
    // The flag is set before the reset, so whatever reads the engine during it already finds
    // typing unsupported.
    typing.supported = allowed;
    if (!allowed) typing.reset();
    // Every view of the network's conversations learns the new support state.
    for (const auto& channel : network.config.channels) journal.append(SyncJournal::Typing{channel.id});
    for (const auto& direct : network.directMessages) journal.append(SyncJournal::Typing{direct.id});
}

Status Typing::setActiveConversation(const ActiveConversationRequest& request, const std::string& principal,
                                     platform::MonoTime now) {
    assert(loop.isOnLoop());
    if (!typingPrincipal(principal)) return APIError{401, "An authenticated device is required."};
    // Expiry comes first so that the checks below work on entries still current at this time.
    activeConversations.expire(now);
    if (!request.conversationId) {
        clearActiveConversation(principal);
        return {};
    }
    const auto id = exactUUID(*request.conversationId);
    if (!id) return APIError{400, "Specify a channel UUID or null."};
    auto place = conversations.find(*id);
    if (!place || place->kind != ConversationKind::channel)
        return APIError{409, "Unknown conversation. Refresh before sending or changing this channel."};
    // Copied because ending the device's typing below may re-enter this class before the id is
    // used.
    const std::string networkId = place->network->config.id;

    // Repeating the channel already shown skips this block: typing there goes on, and the
    // admission limit is not asked again. For a move, typing ends before admission is checked, so
    // a device refused with 429 has still lost its leases.
    if (!activeConversations.shows(principal, *id)) {
        // Moving to another channel ends the device's typing everywhere.
        endDeviceTyping(principal);
        if (!activeConversations.admits(principal))
            return APIError{429, "Too many active devices. Try again shortly."};
    }
    activeConversations.show(principal, networkId, *id, request.interaction, now);
    return {};
}

void Typing::clearActiveConversation(const std::string& principal) {
    activeConversations.forget(principal);
    endDeviceTyping(principal);
}

void Typing::endDeviceTyping(const std::string& principal) {
    // A lease's end goes to the wire at once, and the connection's reports may re-enter here:
    // the engines are looked up again one by one.
    std::vector<std::string> networkIds;
    networkIds.reserve(engines.size());
    for (const auto& [networkId, typing] : engines) networkIds.push_back(networkId);
    // Walking a copy of the ids keeps the loop valid if a re-entrant call adds or erases an
    // engine; an id erased meanwhile yields null and is skipped.
    for (const auto& networkId : networkIds)
        if (auto* typing = existingEngine(networkId)) typing->clearPrincipal(principal);
}

// Expires old entries first, so a device that stopped renewing cannot decide the answer. The id is
// copied out of the entry, leaving the caller with no pointer into the list.
std::optional<std::string> Typing::lastShown(const std::string& networkId, platform::MonoTime now,
                                             const std::function<bool(const std::string& conversationId)>& eligible) {
    activeConversations.expire(now);
    if (const auto* latest = activeConversations.latest(networkId, eligible)) return latest->conversationId;
    return std::nullopt;
}

// Narrowed to one principal and one conversation: other devices typing there, and this device's
// typing elsewhere, are untouched.
void Typing::lineStored(const std::string& networkId, const std::string& principal,
                        const std::string& conversationId) {
    if (auto* typing = existingEngine(networkId)) typing->clearPrincipal(principal, conversationId);
}

// Leaves the devices' active entries alone, since the conversation still exists;
// conversationClosed is the variant that drops those too.
void Typing::conversationEnded(const std::string& networkId, const std::string& conversationId) {
    if (auto* typing = existingEngine(networkId)) typing->clearScope(conversationId);
}

void Typing::conversationClosed(const std::string& networkId, const std::string& conversationId) {
    conversationEnded(networkId, conversationId);
    activeConversations.forgetConversation(conversationId);
}

// The predicate returns true for typers to keep, hence the negation. Lifting a rule brings nobody
// back by itself, because received dropped their tags; they show again with their next one.
void Typing::ignoreRulesChanged(const NetworkRecord& network) {
    auto* typing = existingEngine(network.config.id);
    if (!typing) return;
    const auto& rules = network.config.ignoreRules;
    const auto mapping = network.mapping;
    typing->filterIncoming([&](const model::IRCUserIdentity& typer) {
        return !model::IgnoreRule::actionFor(typer, rules, mapping);
    });
}

void Typing::mappingChanged(const std::string& networkId) {
    if (auto* typing = existingEngine(networkId)) typing->reset();
}

// The engine is destroyed along with the typers and leases it holds, and the devices' entries for
// this network go with it.
void Typing::networkRemoved(const std::string& networkId) {
    engines.erase(networkId);
    activeConversations.forgetNetwork(networkId);
}

}  // namespace velkin::service

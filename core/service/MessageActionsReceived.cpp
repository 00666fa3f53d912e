// Message actions received from IRC (other users' edits, reactions and deletions, and the
// server's echoes of our own), and what a conversation's connection allows now.

#include <algorithm>

#include "core/model/IgnoreRule.h"
#include "core/model/NetworkStatus.h"
#include "core/platform/Unicode.h"
#include "core/service/ConversationIndex.h"
#include "core/service/MessageActions.h"
#include "core/service/SyncJournal.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

// Bounds the strip-and-look-up loop in canonicalActionTarget. The loop usually ends sooner, when
// stripping leaves the name unchanged.
constexpr int statusPrefixLookups = 16;

// Null both for an id without channel state and for a channel that is known but not joined, so
// callers need only one test.
const ChannelState* joinedChannelState(const NetworkState& state, std::string_view id) {
    auto found = std::ranges::find(state.channels, id, &ChannelState::id);
    if (found == state.channels.end() || found->status != MembershipStatus::joined) return nullptr;
    return &*found;
}

// Call only with a failed validation, since `error()` is read unchecked. The refusal travels
// inside the effect, which keeps the surrounding Result's error for storage failures.
irc::InteractionEffect refusedContent(const Status& validated) {
    return std::unexpected(irc::RefusedInteraction{validated.error()});
}

}  // namespace

model::MessageInteractionContext MessageActions::interactionContext(const std::string& scope) const {
    auto found = conversations.find(scope);
    if (!found) return {};
    return interactionContext(*found->network, scope, host.connectionInteractions(*found->network));
}

// Starts from the connection's permissions and only ever takes some away. A saved channel counts
// as a channel even while not joined, but then the edit, react and unreact flags are cleared.
model::MessageInteractionContext MessageActions::interactionContext(
    const NetworkRecord& network, const std::string& scope,
    const std::optional<model::MessageInteractionContext>& connection) const {
    model::MessageInteractionContext context = connection.value_or(model::MessageInteractionContext{});
    context.isChannel = std::ranges::any_of(network.config.channels,
                                            [&](const auto& channel) { return channel.id == scope; });
    // A private conversation is addressable only if it is no collision inbox and its nickname
    // matches exactly one conversation. With two matches the peer is ambiguous, so all three flags
    // go false.
    bool addressable = joinedChannelState(network.state, scope) != nullptr;
    if (!addressable) {
        const auto* direct = network.directMessages.find(scope);
        addressable =
            direct && !direct->collisionInbox && network.directMessages.matching(direct->nickname).size() == 1;
    }
    context.canEdit = context.canEdit && addressable;
    context.canReact = context.canReact && addressable;
    context.canUnreact = context.canUnreact && addressable;
    return context;
}

// Looks the name up before stripping it, so a membership whose own name begins with a prefix
// character is found as it stands. For "@#room" the first lookup fails, the prefix is removed, and
// "#room" then gives the membership's spelling.
std::string MessageActions::canonicalActionTarget(const NetworkRecord& network, const std::string& name) const {
    std::string candidate = name;
    for (int lookup = 0; lookup <= statusPrefixLookups; ++lookup) {
        if (auto membership = host.membershipName(network, candidate)) return std::move(*membership);
        std::string stripped = host.withoutStatusPrefixes(network, candidate);
        if (stripped == candidate) break;
        candidate = std::move(stripped);
    }
    // Without a membership the caller gets its original name back, not the stripped candidate.
    return name;
}

Result<irc::InteractionEffect> MessageActions::receiveInteraction(
    const NetworkRecord& network, const std::string& target, const model::IRCUserIdentity& identity,
    const model::IRCMessageInteraction& action, const std::string& time, const std::optional<std::string>& eventId) {
    using Answer = std::optional<model::ChatMessage>;
    using Interaction = model::IRCMessageInteraction;
    // Deletions branch off before the ignore rules are consulted, so a hidden user's deletion is
    // still processed.
    if (const auto* redact = std::get_if<Interaction::Redact>(&action.action))
        return irc::InteractionEffect{
            TRY(receiveRedaction(network, target, redact->serverId, identity.nickname, time, redact->reason))};

    const auto fold = [&](std::string_view text) { return model::ircFold(text, network.mapping); };
    // Compared under the network's case mapping. Our own echoes skip the ignore rules, because a
    // rule matching ourselves would otherwise swallow the confirmation of our action.
    const bool own = fold(identity.nickname) == fold(network.state.nick);
    if (!own && model::IgnoreRule::actionFor(identity, network.config.ignoreRules, network.mapping) ==
                    model::IgnoreAction::hide)
        return Answer{};

    // The conversation: a joined saved channel, else the one private conversation of the peer.
    std::optional<std::string> scope;
    bool channel = false;
    if (auto saved = std::ranges::find_if(network.config.channels,
                                          [&](const auto& c) { return fold(c.name) == fold(target); });
        saved != network.config.channels.end() && joinedChannelState(network.state, saved->id)) {
        scope = saved->id;
        channel = true;
    } else {
        std::optional<std::string> peer;
        // An echo of our own action names the peer as its target, while a peer's action names us.
        // With our nickname "me", both me to "bob" and bob to "me" lead to bob's conversation; a
        // target that is neither is dropped.
        if (own) peer = target;
        else if (fold(target) == fold(network.state.nick)) peer = identity.nickname;
        if (!peer) return Answer{};
        auto matches = network.directMessages.matching(*peer);
        if (matches.size() != 1) return Answer{};
        scope = network.directMessages[matches.front()].id;
    }

    if (const auto* edit = std::get_if<Interaction::Edit>(&action.action)) {
        // Edits are applied in channels only; one for a private conversation changes nothing.
        if (!channel) return Answer{};
        auto found = TRY(store.interactionTarget(*scope, edit->serverId, false));
        // Authorship is decided by the server account, not by the nickname: a sender without a
        // valid account, or with another account than the stored line's, changes nothing. This
        // comes before the content check, so a stranger's malformed edit is ignored, not refused.
        auto account = model::IRCMessageReference::validAccount(identity.account);
        if (!found || !account || found->serverAccount != account) return Answer{};
        // Content is checked here, as a device's is, and not left to the store, whose
        // failures mean the history could not be written.
        if (auto valid = model::MessageInteractions::validateEdit(edit->text); !valid) return refusedContent(valid);
        auto applied = TRY(store.applyMessageEdit(*scope, edit->serverId, edit->text, *account, time, eventId));
        if (!applied) {
            // `found` was read before the write. If its text already equals the edit, this is a
            // repeat and the stored line still confirms it; any other unapplied edit gives an
            // empty answer.
            if (found->message.text == edit->text) return Answer{found->message};
            return Answer{};
        }
        journal.invalidate();
        journal.append(SyncJournal::Message{*scope, *applied, std::nullopt});
        TRY(host.requestFormattingRebuild());
        return applied;
    }

    // Redact and Edit have returned by now. `std::get` throws if the action holds anything but a
    // Reaction, so a new kind of action needs its own branch above.
    const auto& reaction = std::get<Interaction::Reaction>(action.action);
    auto actor = model::MessageReactionActor::of(identity, network.mapping);
    if (!actor) return Answer{};
    if (auto valid = model::MessageInteractions::validateReaction(reaction.value); !valid)
        return refusedContent(valid);
    auto applied = TRY(store.applyMessageReaction(*scope, reaction.serverId, reaction.value, reaction.active,
                                                          *actor, time, eventId));
    if (applied) {
        journal.append(SyncJournal::Message{*scope, *applied, std::nullopt});
        TRY(host.requestFormattingRebuild());
        return applied;
    }
    // Nothing changed: a repeat whose effect is stored still confirms; a refusal does not.
    auto found = TRY(store.interactionTarget(*scope, reaction.serverId, false));
    if (!found) return Answer{};
    // The line is presented from this actor's viewpoint, so that `reacted` below tells whether
    // this actor has the reaction, not whether someone does.
    model::MessageInteractionContext actorOnly;
    actorOnly.actor = actor;
    auto presented = TRY(store.presentInteractions({found->message}, *scope, actorOnly));
    auto& line = presented.front();
    const auto& summaries = *line.reactions;
    auto summary = std::ranges::find_if(summaries, [&](const model::MessageReaction& r) {
        // Canonical equality lets a composed and a decomposed spelling of the same reaction match.
        return platform::unicode::canonicallyEqual(r.value, reaction.value);
    });
    // A missing summary confirms only a removal. A present one must agree with the request: if
    // others reacted but this actor did not, `reacted` is false, which confirms a removal and not
    // an addition.
    const bool confirms = summary == summaries.end() ? !reaction.active : summary->reacted == reaction.active;
    if (!confirms) return Answer{};
    return Answer{std::move(line)};
}

// Finds the conversation in two steps: stored lines carrying the server id are narrowed by the
// target, and only when the store offers no candidate does the target alone decide.
Result<std::optional<model::ChatMessage>> MessageActions::receiveRedaction(
    const NetworkRecord& network, const std::string& target, const std::string& serverId, const std::string& sender,
    const std::string& time, const std::optional<std::string>& reason) {
    using Answer = std::optional<model::ChatMessage>;
    const auto fold = [&](std::string_view text) { return model::ircFold(text, network.mapping); };
    const std::string canonical = canonicalActionTarget(network, target);
    const auto& channels = network.config.channels;
    auto matched = std::ranges::find_if(channels, [&](const auto& c) { return fold(c.name) == fold(canonical); });
    const bool channelMatched = matched != channels.end();
    const bool toUs = fold(target) == fold(network.state.nick);

    // Searches every saved channel, every private conversation and the network's own scope,
    // because the target of a deletion need not name the conversation its line was stored under.
    std::vector<std::string> scopes;
    for (const auto& channel : channels) scopes.push_back(channel.id);
    for (const auto& direct : network.directMessages) scopes.push_back(direct.id);
    scopes.push_back(network.config.id);
    auto candidates = TRY(store.redactionCandidates(scopes, serverId));

    std::vector<std::string> kept;
    for (const auto& candidate : candidates) {
        const auto* direct = network.directMessages.find(candidate.scope);
        // True when the deletion names this conversation's peer, or is addressed to us and sent by
        // that peer. Collision inboxes never qualify.
        const bool peerNamed =
            direct && !direct->collisionInbox &&
            (fold(direct->nickname) == fold(target) || (toUs && fold(direct->nickname) == fold(sender)));
        bool keep = false;
        if (candidate.target) {
            // A received private line keeps our nickname of its time as its target, while
            // its deletion names the peer (when it is ours) or our nickname of now.
            keep = fold(canonicalActionTarget(network, *candidate.target)) == fold(canonical) || peerNamed;
        } else if (channelMatched) {
            // A candidate without a recorded target can be judged only by where it is stored, and
            // a notice is not accepted on that ground.
            keep = candidate.scope == matched->id && candidate.message.kind != model::MessageKind::notice;
        } else {
            keep = peerNamed;
        }
        if (keep) kept.push_back(candidate.scope);
    }

    std::optional<std::string> scope;
    if (kept.size() == 1) {
        scope = kept.front();
    } else if (!candidates.empty()) {
        // Candidates exist, but none or several fit the target. Nothing is deleted, since picking
        // one could remove the wrong line.
        return Answer{};
    } else if (channelMatched) {
        scope = matched->id;
    } else {
        // A deletion addressed to us belongs to its sender's conversation, any other to the
        // target's. As with edits and reactions, exactly one match is required.
        auto matches = network.directMessages.matching(toUs ? sender : target);
        if (matches.size() != 1) return Answer{};
        scope = network.directMessages[matches.front()].id;
    }

    // The reason passes through the network's redaction first, so its raw text is not what the
    // store receives.
    const std::optional<std::string> storedReason =
        reason ? std::optional(model::NetworkStatus::redacted(*reason, network.config)) : std::nullopt;
    auto applied = TRY(store.applyMessageRedaction(*scope, serverId, sender, time, storedReason));
    if (!applied) return Answer{};
    // The deleted text still sits in the write-ahead log's pages from before.
    host.requestHistoryPurge();
    journal.invalidate();
    // The read state is fetched after the deletion was applied and journalled in the same entry,
    // whereas edits and reactions carry none.
    journal.append(SyncJournal::Message{*scope, *applied, host.journalReadState(*scope)});
    TRY(host.requestFormattingRebuild());
    return applied;
}

}  // namespace velkin::service

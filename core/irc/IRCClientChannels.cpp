// IRCClient: channel memberships. Joins of saved and device-requested channels, their
// confirmation or refusal by the server, leaving and closing, and the channel keys kept for
// reconnecting.
//
// Every report may stop or destroy the client, or make the service close the membership
// being worked on: operations hold the membership by shared pointer and return false as
// soon as the client is gone.

#include <algorithm>

#include "core/irc/IRCClient.h"
#include "core/model/ChannelManagementRequest.h"

namespace velkin::irc {

namespace {

const std::string aliasText = "This channel is an alias of another configured membership on this network.";
const std::string joinTimedOutText =
    "The server did not confirm this join. Wait for its reply or reconnect this network before retrying.";
const std::string invalidSavedKeyText = "The saved channel password is invalid. Enter a replacement before joining.";
const std::string joinNotSentText = "The channel join could not be sent.";
const std::string closingPartText = "The server did not confirm leaving a closed channel.";
const std::string serverEndedText = "The server ended your channel membership.";
const std::string ownJoinNotSavedText =
    "Cannot save the completed channel invitation. Check local storage before reconnecting.";
const std::string keyNotSavedText =
    "Cannot save the channel password for reconnecting. Check local storage before reconnecting.";

bool serverPrefixed(const model::IRCMessage& message) {
    return message.prefix && message.prefix->find_first_of("!@") == std::string::npos;
}

bool inChannel(const IRCChannelMembership& m) {
    return m.status == MembershipStatus::joining || m.status == MembershipStatus::joined;
}

bool isChannelName(std::string_view text) {
    return text.starts_with('#') || text.starts_with('&');
}

}  // namespace

// ---- Lookups ----

IRCChannelMembership* IRCClient::membership(std::string_view channel) {
    IRCChannelMembership* found = nullptr;
    for (auto* m : channelMemberships.named(channel)) {
        if (!m->enabled || m->retired || m->waitingForPart || !inChannel(*m)) continue;
        if (found) return nullptr;
        found = m;
    }
    return found;
}

IRCChannelMembership* IRCClient::pendingJoin(std::string_view channel) {
    IRCChannelMembership* found = nullptr;
    for (auto* m : channelMemberships.named(channel)) {
        if (!m->enabled || m->retired || m->waitingForPart) continue;
        if (!m->joinAttempt || !m->joinAttempt->sent || m->joinAttempt->generation != currentGeneration) continue;
        if (found) return nullptr;
        found = m;
    }
    return found;
}

IRCChannelMembership* IRCClient::messageMembership(std::string_view target) {
    std::string current(target);
    if (auto* m = membership(current)) return m;
    // Each round strips one layer of STATUSMSG prefixes; bounded so that a hostile target
    // cannot keep the loop busy.
    for (int round = 0; round < 16; ++round) {
        std::string stripped = memberFeatures.messageTarget(current);
        if (stripped == current) break;
        current = std::move(stripped);
        if (auto* m = membership(current)) return m;
    }
    return nullptr;
}

IRCChannelMembership* IRCClient::membershipWithID(std::string_view id) {
    return channelMemberships.withID(id);
}

// ---- Requests of the service ----

Status IRCClient::validateJoin(std::string_view name, const std::optional<std::string>& password) const {
    const auto& named = channelMemberships.named(name);
    auto it = std::ranges::find_if(named, [](const auto* m) { return !m->retired; });
    if (it != named.end()) {
        const auto& m = **it;
        if (m.pendingParts > 0) return APIError{409, "Wait for the previous leave to finish before joining this channel again."};
        if (m.joinAttempt && m.joinAttempt->uncertain)
            return APIError{409,
                            "The previous join has an uncertain outcome. Wait for the server's reply or reconnect this "
                            "network before retrying."};
        if (!password) return {};
        if (inChannel(m)) return APIError{409, "This channel is already joined or awaiting its join reply."};
    } else if (!password) {
        return {};
    }
    if (!connectionUsable()) return APIError{409, "Connect this network before entering a channel password."};
    if (password->empty()) return {};
    TRY(model::ChannelManagementRequest::key(*password));
    if (joinSecrets.contains(*password) || joinSecrets.size() < maximumJoinSecrets) return {};
    return APIError{409, "Reconnect this network before trying more channel passwords."};
}

Status IRCClient::join(const model::ChannelConfiguration& channel, const std::optional<std::string>& password) {
    assert(loop.isOnLoop());
    TRY(validateJoin(channel.name, password));
    auto m = channelMemberships.shared(membershipWithID(channel.id));
    if (!m) {
        m = std::make_shared<IRCChannelMembership>(channel);
        channelMemberships.add(m);
    }
    m->enabled = true;
    m->joinKey = channel.joinKey;
    channelMemberships.noteKeys(*m);
    if (inChannel(*m)) return {};
    if (password) {
        if (!password->empty()) joinSecrets.insert(*password);
        m->joinAttempt = IRCChannelMembership::JoinAttempt{
            .key = password->empty() ? std::nullopt : password, .generation = currentGeneration};
    }
    if (isRegistered) (void)joinMembership(m);
    return {};
}

void IRCClient::leave(std::string_view id) {
    assert(loop.isOnLoop());
    if (auto m = channelMemberships.shared(membershipWithID(id))) (void)leaveMembership(m);
}

void IRCClient::closeMembership(std::string_view id) {
    assert(loop.isOnLoop());
    auto m = channelMemberships.shared(membershipWithID(id));
    if (!m) return;
    m->retired = true;
    if (!leaveMembership(m)) return;
    if (m->pendingParts == 0) {
        channelMemberships.remove(*m);
        return;
    }
    awaitClosingPart(m);
}

void IRCClient::awaitClosingPart(const std::shared_ptr<IRCChannelMembership>& m) {
    const std::int64_t g = currentGeneration;
    std::weak_ptr<IRCChannelMembership> weak = m;
    std::weak_ptr<const bool> token = life;
    m->timeout = loop.schedule(closingPartTime, [this, weak, token, g] {
        auto held = weak.lock();
        if (token.expired() || !held || !held->retired || held->pendingParts == 0) return;
        connectionFailed(APIError{503, closingPartText}, g);
    });
}

bool IRCClient::leaveMembership(const std::shared_ptr<IRCChannelMembership>& m) {
    // A JOIN sent on this connection may have succeeded even when its answer never came or
    // was given up locally, so it is parted too.
    const bool sentHere = m->joinAttempt && m->joinAttempt->sent && m->joinAttempt->generation == currentGeneration;
    const bool needsPart = !m->waitingForPart && (inChannel(*m) || sentHere);
    m->enabled = false;
    m->joinAttempt.reset();
    m->timeout.cancel();
    if (!update(*m, MembershipStatus::left)) return false;
    if (needsPart && isRegistered && hasChannel()) {
        ++m->pendingParts;
        (void)write("PART " + m->name + " :Leaving channel");
    }
    return true;
}

// ---- Joining ----

void IRCClient::registrationCompleted(std::int64_t g) {
    if (!current(g)) return;
    if (!config.connectCommands || config.connectCommands->empty())
        (void)joinSavedChannels();
    else
        startConnectCommands(g);
}

bool IRCClient::joinSavedChannels() {
    const auto snapshot = channelMemberships.all();
    for (const auto& m : snapshot) {
        if (!m->enabled || m->retired || inChannel(*m)) continue;
        if (!joinMembership(m)) return false;
    }
    return true;
}

bool IRCClient::beginChannelView(IRCChannelMembership& m) {
    userProfiles.touchRoster(m.roster);
    m.roster.begin(mapping, memberFeatures);
    m.topic.begin();
    m.modes = channels::ChannelModeState::fresh(m.joinAttempt ? m.joinAttempt->key : std::nullopt);
    channelMemberships.noteKeys(m);
    if (!reports.survived([&](IRCClientEvents& e) { e.membersChanged(m.id); })) return false;
    return managementChanged(m);
}

bool IRCClient::joinMembership(const std::shared_ptr<IRCChannelMembership>& m) {
    if (!m->enabled || !hasChannel()) return true;
    if (!m->joinAttempt)
        m->joinAttempt = IRCChannelMembership::JoinAttempt{.key = m->joinKey, .generation = currentGeneration};

    const auto named = channelMemberships.named(m->name);
    const bool partInFlight = std::ranges::any_of(named, [](const auto* other) {
        return other->retired && other->pendingParts > 0;
    });
    if (partInFlight) {
        // Joining now would let the pending PART's answer end the new membership.
        m->waitingForPart = true;
        return update(*m, MembershipStatus::joining);
    }
    m->waitingForPart = false;
    m->aliasConflict = false;

    const bool alias = std::ranges::any_of(named, [&](const auto* other) {
        return other != m.get() && other->enabled && inChannel(*other);
    });
    if (alias) {
        m->aliasConflict = true;
        return update(*m, MembershipStatus::error, aliasText);
    }

    // The server put us in this channel before anyone asked (services at login, its own join
    // on connect, an operator) and answers nothing to a JOIN of a channel we are in: it counts
    // as joined now, and what that JOIN would have brought is asked for instead. Its lines
    // before this moment were not recorded, so the roster comes whole from the NAMES reply.
    if (serverJoins.take(m->name, mapping)) {
        if (!survives([&] { ownJoin(m); })) return false;
        if (m->status != MembershipStatus::joined) return true;
        (void)write("NAMES " + m->name);
        (void)write("TOPIC " + m->name);
        return true;
    }

    if (!beginChannelView(*m)) return false;
    if (!update(*m, MembershipStatus::joining)) return false;

    m->timeout.cancel();
    std::weak_ptr<IRCChannelMembership> weak = m;
    std::weak_ptr<const bool> token = life;
    m->timeout = loop.schedule(joinConfirmationTime, [this, weak, token] {
        auto held = weak.lock();
        if (token.expired() || !held || !held->enabled || held->status != MembershipStatus::joining) return;
        if (held->joinAttempt) held->joinAttempt->uncertain = true;
        (void)update(*held, MembershipStatus::error, joinTimedOutText, channels::ChannelJoinFailure{"timeout", false});
    });

    auto line = model::ChannelManagementRequest::joinLine(m->name, m->joinAttempt->key);
    if (!line) {
        m->joinAttempt.reset();
        return update(*m, MembershipStatus::error, invalidSavedKeyText,
                      channels::ChannelJoinFailure{"password", true});
    }
    m->joinAttempt->sent = true;
    const std::int64_t g = currentGeneration;
    write(std::move(*line)).onSettled([this, token = std::weak_ptr<const bool>(life), g](Status written) {
        if (token.expired() || written) return;
        connectionFailed(APIError{503, joinNotSentText}, g);
    });
    return true;
}

// ---- Status ----

bool IRCClient::update(IRCChannelMembership& m, MembershipStatus status, const std::optional<std::string>& error,
                       const std::optional<channels::ChannelJoinFailure>& failure) {
    // Only a joined channel's members count for profiles.
    if ((m.status == MembershipStatus::joined) != (status == MembershipStatus::joined)) userProfiles.touchRoster(m.roster);
    m.status = status;
    if (status != MembershipStatus::joined) {
        m.whoDue.reset();
        membershipLeftWho(m);
    }
    if (status == MembershipStatus::left || status == MembershipStatus::error) {
        m.topic = channels::ChannelTopicState{};
        m.modes = channels::ChannelModeState::fresh(std::nullopt);
        m.initialModesPending = false;
        membershipLeftChannelChange(m);
        if (accessLists) accessLists->invalidate(m.id, std::nullopt);
        if (m.roster.clear() &&
            (!reports.survived([&](IRCClientEvents& e) { e.membersChanged(m.id); }) || !managementChanged(m)))
            return false;
    }
    if (status != MembershipStatus::joining) m.timeout.cancel();
    // The service shows the error as it comes, and a kick reason or a server's refusal may
    // quote the configuration's secrets as well as the keys learned here.
    std::optional<std::string> shown;
    if (error) shown = redacted(*error);
    if (!reports.survived([&](IRCClientEvents& e) {
            e.membership({.conversationId = m.id, .status = status, .error = shown, .topic = m.topic.value});
        }))
        return false;
    if (!reports.survived([&](IRCClientEvents& e) { e.joinFailure({.conversationId = m.id, .failure = failure}); }))
        return false;
    return managementChanged(m);
}

// ---- Lines from the server ----

IRCChannelMembership* IRCClient::wantedMembership(std::string_view channel) {
    // A saved channel not yet asked for counts too: services may join it at login before
    // our JOIN goes out after the connect commands, and servers ignore a JOIN of a channel
    // we are in, so that JOIN would time out while the channel's lines went unrecorded.
    for (auto* m : channelMemberships.named(channel))
        if (m->enabled && !m->retired && !m->waitingForPart && !inChannel(*m)) return m;
    return nullptr;
}

void IRCClient::ownJoin(const std::shared_ptr<IRCChannelMembership>& m) {
    if (m->joinAttempt && m->joinAttempt->sent && m->joinAttempt->generation == currentGeneration) {
        if (!persistChannelKey(*m, m->joinAttempt->key)) return;
        // The time-out reset the channel view; the join did happen after all.
        if (m->joinAttempt->uncertain && !beginChannelView(*m)) return;
        m->joinAttempt.reset();
    } else if (m->status != MembershipStatus::joined) {
        // A saved channel the user wants joined, not yet asked for or whose join failed,
        // which the server joined without a JOIN of ours waiting (services, an operator, a
        // forward), or one asked for now that the server joined us to earlier: the channel
        // is the user's, so it counts as joined from here, with a fresh view.
        m->joinAttempt.reset();
        if (!beginChannelView(*m)) return;
    }
    Status saved;
    if (!reports.survived([&](IRCClientEvents& e) { saved = e.ownJoin(m->name); })) return;
    if (!saved) {
        storageFailed(ownJoinNotSavedText);
        return;
    }
    if (!update(*m, MembershipStatus::joined)) return;
    m->initialModesPending = true;
    (void)write("MODE " + m->name);
}

void IRCClient::unaskedJoin(const std::string& channel) {
    // A JOIN nobody awaits is left alone: services' joins at login, an operator's, the
    // server's own on connect are the network's choice, and leaving them would show the user
    // leaving to everyone there on every connection. Only a forward of a join the user asked
    // for put us somewhere in place of that channel, and its sentence says where.
    // Such a channel is remembered, so that a device asking for it later finds it joined.
    if (!joinForwards.leaveOnJoin(channel, mapping)) {
        (void)serverJoins.remember(channel, mapping);
        return;
    }
    if (hasChannel()) (void)write("PART " + channel + " :Leaving channel");
}

void IRCClient::ownPart(const model::IRCMessage& message) {
    if (message.parameters.empty()) return;
    auto sender = message.sender();
    if (!sender || !sameName(*sender, currentNick)) return;
    const auto& named = channelMemberships.named(message.parameters.front());
    auto answered = std::ranges::find_if(named, [](const auto* m) { return m->pendingParts > 0; });
    if (answered != named.end()) {
        (void)finishedPart(channelMemberships.shared(*answered));
        return;
    }
    if (auto m = channelMemberships.shared(membership(message.parameters.front())))
        (void)update(*m, MembershipStatus::error, serverEndedText);
}

void IRCClient::kicked(const model::IRCMessage& message) {
    const auto& p = message.parameters;
    if (p.size() < 2 || !sameName(p[1], currentNick)) return;
    auto m = channelMemberships.shared(membership(p[0]));
    if (!m || m->status != MembershipStatus::joined) return;
    const std::string reason = p.size() >= 3 ? p[2] : "No reason provided";
    (void)update(*m, MembershipStatus::error, "You were removed from " + m->name + ": " + reason);
}

bool IRCClient::receiveJoinFailure(const model::IRCMessage& message) {
    const auto& p = message.parameters;
    if (!isRegistered || !channels::ChannelJoinFailure::isRefusalNumeric(message.command) || p.size() < 3) return false;
    // A user cannot refuse our join; only the server's own numerics count.
    if (!serverPrefixed(message) || !sameName(p[0], currentNick)) return false;
    auto m = channelMemberships.shared(pendingJoin(p[1]));
    if (!m) return false;
    auto refusal = channels::ChannelJoinFailure::refusal(message.command, p.back());
    // "<nick> <channel> <target> :<text>": the JOIN of the target follows.
    if (message.command == "470" && p.size() >= 4 && isChannelName(p[2])) {
        refusal = channels::ChannelJoinFailure::forwarded(p[2], p.back());
        if (!membership(p[2])) joinForwards.forwarded(p[2], mapping);
    }
    m->joinAttempt.reset();
    (void)update(*m, MembershipStatus::error, refusal.message, refusal.failure);
    return true;
}

bool IRCClient::channelFailureNumeric(const model::IRCMessage& message, const std::string& channel) {
    const auto& p = message.parameters;
    // "Not on that channel" and "no such channel" both say a PART of it is over: a channel
    // whose join never came about may not exist at all.
    if (message.command == "442" || message.command == "403") {
        const auto& named = channelMemberships.named(channel);
        auto answered = std::ranges::find_if(named, [](const auto* m) { return m->pendingParts > 0; });
        if (answered != named.end()) {
            (void)finishedPart(channelMemberships.shared(*answered));
            return true;
        }
        if (joinForwards.partAnswered(channel, mapping)) return true;
    }
    auto m = channelMemberships.shared(membership(channel));
    if (!m) return false;
    // A channel we are in ends only when the server says we are out of it: ending it on the
    // refusal of a message, a nickname change or a list entry made in it would drop its
    // lines until a rejoin. Those go to their own roads. A full access list never refuses a
    // join.
    using channels::JoinedChannelRefusal;
    const bool ended = m->status == MembershipStatus::joined
                            ? channels::ChannelJoinFailure::whenJoined(message.command) ==
                                  JoinedChannelRefusal::membershipEnded
                            : message.command != "478";
    if (!ended) return false;
    const std::string detail = p.back().empty() ? "Channel unavailable." : p.back();
    (void)update(*m, MembershipStatus::error, "IRC " + message.command + ": " + detail);
    return true;
}

// Takes its own reference: removing the membership must not free it while still in use.
bool IRCClient::finishedPart(std::shared_ptr<IRCChannelMembership> m) {
    m->pendingParts = std::max(0, m->pendingParts - 1);
    if (m->pendingParts != 0 || !m->retired) return true;
    m->timeout.cancel();
    channelMemberships.remove(*m);
    const auto snapshot = channelMemberships.all();
    for (const auto& waiting : snapshot)
        if (waiting->enabled && waiting->waitingForPart && !joinMembership(waiting)) return false;
    return true;
}

void IRCClient::recheckAliases(bool caseMappingChanged) {
    std::set<std::string> seen;
    const auto snapshot = channelMemberships.all();
    for (const auto& m : snapshot) {
        if (!m->enabled || !inChannel(*m)) continue;
        if (seen.insert(model::ircFold(m->name, mapping)).second) continue;
        m->aliasConflict = true;
        if (!update(*m, MembershipStatus::error, aliasText)) return;
    }
    if (!isRegistered || !caseMappingChanged) return;
    for (const auto& m : snapshot)
        if (m->enabled && m->aliasConflict && !joinMembership(m)) return;
    for (const auto& m : snapshot)
        if (m->enabled && m->waitingForPart && !joinMembership(m)) return;
}

bool IRCClient::resetMemberships() {
    if (accessLists) accessLists->reset();
    serverJoins.clear();
    const auto snapshot = channelMemberships.all();
    for (const auto& m : snapshot) {
        m->pendingParts = 0;
        m->aliasConflict = false;
        m->waitingForPart = false;
        m->joinAttempt.reset();
        if (!update(*m, MembershipStatus::left)) return false;
    }
    const auto remaining = channelMemberships.all();
    for (const auto& m : remaining)
        if (m->retired) channelMemberships.remove(*m);
    return true;
}

// ---- Channel keys ----

bool IRCClient::persistChannelKey(IRCChannelMembership& m, const std::optional<std::string>& replacement) {
    if (replacement == m.joinKey) return true;
    // Any channel operator can set a key that no JOIN line can carry. Remembering it would
    // break the next rejoin, and refusing the whole connection over it would let that
    // operator take the network offline: the saved key simply stays.
    if (!model::ChannelManagementRequest::joinLine(m.name, replacement)) return true;
    Status reported;
    if (!reports.survived(
            [&](IRCClientEvents& e) { reported = e.channelKeyChanged({.conversationId = m.id, .key = replacement}); }))
        return false;
    if (!reported) {
        finishChannelChange(APIError{500, "The channel password changed on the server, but could not be saved for reconnecting."}, false);
        storageFailed(keyNotSavedText);
        return false;
    }
    m.joinKey = replacement;
    channelMemberships.noteKeys(m);
    auto entry = std::ranges::find_if(config.channels, [&](const auto& c) { return c.id == m.id; });
    if (entry != config.channels.end()) {
        entry->joinKey = replacement;
        const auto position = static_cast<std::size_t>(entry - config.channels.begin());
        if (replacement && std::ranges::find(keyedSavedChannels, position) == keyedSavedChannels.end())
            keyedSavedChannels.push_back(position);
    }
    return true;
}

bool IRCClient::rememberChannelKey(IRCChannelMembership& m,
                                   const std::vector<channels::IRCMemberFeatures::Change>& changes,
                                   bool initialComplete) {
    const bool concernsKey = std::ranges::any_of(changes, [](const auto& c) { return c.mode == "k"; });
    if (!initialComplete && !concernsKey) return true;
    std::optional<std::string> replacement;
    // A server may hide the key from members without rights; the saved one still works.
    if (m.modes.flags.contains('k')) replacement = m.modes.key ? m.modes.key : m.joinKey;
    return persistChannelKey(m, replacement);
}

}  // namespace velkin::irc

/*
 * Tracks who is typing in both directions: remote typers per conversation in `incoming`, and our
 * own devices' leases per target in `outgoing`. Each entry carries a deadline, and one timer, set
 * by schedule for the earliest of them, runs flush, which removes what has expired and sends what
 * is due. Changes to outgoing leases also end in flush, so sending and its spacing are decided in
 * one place. The `changed` and `send` callbacks may call back into the object, so loops that
 * invoke them walk a copy of the keys and look each one up again.
 */
#include "core/ircext/TypingNotifications.h"

#include <algorithm>
#include <limits>

#include "core/platform/JSONWriter.h"

namespace velkin::ircext {

namespace {

using TypingDeadline = TypingNotifications::Deadline;
constexpr TypingDeadline largestTypingDeadline = std::numeric_limits<TypingDeadline>::max();

// Copies the keys so that a loop can go on after an entry is erased or a callback alters the map.
template <class Map>
std::vector<std::string> typingKeys(const Map& map) {
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& entry : map) keys.push_back(entry.first);
    return keys;
}

}  // namespace

void ConversationTyping::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("supported");
    out.boolean(supported);
    out.key("users");
    out.beginArray();
    for (const auto& user : users) {
        out.beginObject();
        out.key("nickname");
        out.string(user.nickname);
        out.key("state");
        out.string(typingStatusText(user.state));
        out.key("expiresInMs");
        out.integer(user.expiresInMs);
        out.endObject();
    }
    out.endArray();
    out.endObject();
}

TypingNotifications::TypingNotifications(platform::Loop& loop, Changed changed, Send send,
                                         std::function<Deadline()> now)
    : loop(loop), now(std::move(now)), changed(std::move(changed)), send(std::move(send)) {
    if (!this->now) {
        // The default clock counts the loop's time in nanoseconds and never goes below zero. It
        // keeps a reference to the loop, which must therefore outlive this object. The member is
        // written as `this->now` because the parameter of the same name has been moved from.
        this->now = [&loop] {
            const auto count = std::chrono::duration_cast<std::chrono::nanoseconds>(loop.now().time_since_epoch()).count();
            return std::clamp<Deadline>(count, 0, largestTypingDeadline);
        };
    }
}

// A sum can only overflow in the direction of `duration`, so its sign picks the limit: adding to
// the largest deadline stays at the largest. Sums below zero become 0.
TypingNotifications::Deadline TypingNotifications::saturatingAdd(Deadline deadline, Deadline duration) {
    Deadline sum = 0;
    if (__builtin_add_overflow(deadline, duration, &sum)) return duration > 0 ? largestTypingDeadline : 0;
    return std::max<Deadline>(sum, 0);
}

// The one state the remote side should see for all devices together: one active lease outweighs
// any number of paused ones, and no lease at all means done.
TypingStatus TypingNotifications::Outgoing::aggregate() const {
    if (leases.empty()) return TypingStatus::done;
    for (const auto& [principal, lease] : leases)
        if (lease.state == TypingStatus::active) return TypingStatus::active;
    return TypingStatus::paused;
}

TypingNotifications::Deadline TypingNotifications::lifetime(TypingStatus state) const {
    return state == TypingStatus::active ? activeLifetime : pausedLifetime;
}

std::size_t TypingNotifications::leaseCount() const {
    std::size_t count = 0;
    for (const auto& [key, entry] : outgoing) count += entry.leases.size();
    return count;
}

std::size_t TypingNotifications::typerCount() const {
    std::size_t count = 0;
    for (const auto& [scope, typers] : incoming) count += typers.size();
    return count;
}

Status TypingNotifications::update(const std::string& scope, const std::string& target,
                                   const std::string& principal, TypingStatus state, model::IRCCaseMapping mapping) {
    if (!supported) return {};
    const std::string key = model::ircFold(target, mapping);
    auto found = outgoing.find(key);
    if (found == outgoing.end() && outgoing.size() >= maximumTargets)
        return APIError{429, "Too many typing conversations."};

    // Works on a copy, so an update refused further down leaves the stored entry untouched.
    Outgoing entry = found != outgoing.end() ? found->second : Outgoing{target, {}, std::nullopt, false};
    const TypingStatus before = entry.aggregate();
    if (state == TypingStatus::done) {
        entry.leases.erase(principal);
        // Withdrawing one of several leases sends nothing unless the combined state changes. With
        // one active and one paused device, losing the paused one stays silent, and losing the
        // active one sends paused.
        entry.pending = entry.pending || entry.aggregate() != before;
    } else {
        if (!entry.leases.contains(principal) && leaseCount() > maximumLeases)
            return APIError{429, "Too many typing devices."};
        entry.leases[principal] = Lease{scope, state, saturatingAdd(now(), lifetime(state))};
        // A paused report from one device while another is active leaves the combined state active
        // and matches neither condition, so it causes no sending.
        const TypingStatus after = entry.aggregate();
        // Repeating what is on the wire sends it again, which keeps the remote expiry alive.
        entry.pending = entry.pending || after != before || state == after;
    }
    // Stored first, because flush works on the map. An entry created by a "done" for an unknown
    // target has no leases and is removed again there.
    outgoing[key] = std::move(entry);
    flush();
    return {};
}

void TypingNotifications::receive(const std::string& scope, const model::IRCUserIdentity& identity,
                                  TypingStatus state, model::IRCCaseMapping mapping) {
    if (!supported) return;
    const std::string key = model::ircFold(identity.nickname, mapping);
    if (state == TypingStatus::done) {
        auto conversation = incoming.find(scope);
        // A "done" from someone not listed changes nothing, so nobody is notified.
        if (conversation == incoming.end() || !conversation->second.erase(key)) return;
        // Conversations without typers are not kept, since each one counts towards
        // maximumConversations.
        if (conversation->second.empty()) incoming.erase(conversation);
        changed(scope);
        schedule();
        return;
    }
    auto conversation = incoming.find(scope);
    if (conversation == incoming.end()) {
        if (incoming.size() >= maximumConversations) return;
    }
    // The limits below apply to newcomers only; a typer already listed can renew even when
    // everything is full.
    const bool known = conversation != incoming.end() && conversation->second.contains(key);
    if (!known) {
        if (conversation != incoming.end() && conversation->second.size() >= maximumTypersPerConversation) return;
        if (typerCount() >= maximumTypers) return;
    }
    // Creates the conversation if needed, which is why the limits are checked first. A renewal
    // replaces the state and starts a fresh lifetime.
    incoming[scope][key] = Incoming{identity, state, saturatingAdd(now(), lifetime(state))};
    changed(scope);
    schedule();
}

void TypingNotifications::clearTyper(const std::string& nickname, const std::optional<std::string>& scope,
                                     model::IRCCaseMapping mapping) {
    const std::string key = model::ircFold(nickname, mapping);
    const std::vector<std::string> scopes = scope ? std::vector<std::string>{*scope} : typingKeys(incoming);
    for (const auto& id : scopes) {
        // Looked up again on each pass, because the callback for an earlier scope may have changed
        // the map.
        auto conversation = incoming.find(id);
        if (conversation == incoming.end() || !conversation->second.erase(key)) continue;
        if (conversation->second.empty()) incoming.erase(conversation);
        changed(id);
    }
    schedule();
}

// Without a scope, all leases of the principal go; with one, only those taken out for that
// conversation.
void TypingNotifications::clearPrincipal(const std::string& principal, const std::optional<std::string>& scope) {
    removeLeases([&](const std::string& holder, const Lease& lease) {
        return holder == principal && (!scope || lease.scope == *scope);
    });
}

void TypingNotifications::clearScope(const std::string& scope) {
    if (incoming.erase(scope)) changed(scope);
    removeLeases([&](const std::string&, const Lease& lease) { return lease.scope == scope; });
}

// Erases the matching leases and marks a target as pending when its combined state changed. flush
// then sends the new state, which is done when no lease is left.
void TypingNotifications::removeLeases(const std::function<bool(const std::string&, const Lease&)>& matches) {
    for (auto& [key, entry] : outgoing) {
        const TypingStatus before = entry.aggregate();
        std::erase_if(entry.leases, [&](const auto& lease) { return matches(lease.first, lease.second); });
        entry.pending = entry.pending || entry.aggregate() != before;
    }
    flush();
}

// Removes the typers whose identity `keep` refuses, and notifies only the conversations that lost
// someone.
void TypingNotifications::filterIncoming(const std::function<bool(const model::IRCUserIdentity&)>& keep) {
    for (const auto& id : typingKeys(incoming)) {
        auto conversation = incoming.find(id);
        if (conversation == incoming.end()) continue;
        const auto removed =
            std::erase_if(conversation->second, [&](const auto& typer) { return !keep(typer.second.identity); });
        if (removed == 0) continue;
        if (conversation->second.empty()) incoming.erase(conversation);
        changed(id);
    }
    schedule();
}

// Forgets both directions without sending anything. The scopes are collected before clearing and
// notified after it, so a callback that takes a snapshot sees no typers.
void TypingNotifications::reset() {
    timer.cancel();
    const std::vector<std::string> scopes = typingKeys(incoming);
    incoming.clear();
    outgoing.clear();
    for (const auto& id : scopes) changed(id);
}

ConversationTyping TypingNotifications::snapshot(const std::string& scope) const {
    if (!supported) return ConversationTyping::unavailable();
    ConversationTyping typing{true, {}};
    const Deadline current = now();
    if (auto conversation = incoming.find(scope); conversation != incoming.end()) {
        for (const auto& [key, typer] : conversation->second) {
            // The timer may not have run yet, so a typer past its deadline is hidden here without
            // being removed.
            if (typer.expires <= current) continue;
            const Deadline remaining = typer.expires - current;
            // Converts nanoseconds to milliseconds, with at least 1 for a typer still listed:
            // 400,000 ns left would divide to 0 and is reported as 1.
            const std::int64_t milliseconds = std::clamp<std::int64_t>(remaining / 1'000'000, 1, 30'000);
            typing.users.push_back({typer.identity.nickname, typer.state, milliseconds});
        }
    }
    // The map is ordered by folded nickname; this orders by the nickname as it is displayed.
    std::ranges::stable_sort(typing.users, {}, &ConversationTyping::User::nickname);
    return typing;
}

// Sweeps expired typers and leases, sends due states and sets the next timer. It is safe to run
// early, since everything is judged by the current time.
void TypingNotifications::flush() {
    const Deadline current = now();

    for (const auto& id : typingKeys(incoming)) {
        auto conversation = incoming.find(id);
        if (conversation == incoming.end()) continue;
        const auto expired =
            std::erase_if(conversation->second, [&](const auto& typer) { return typer.second.expires <= current; });
        if (expired == 0) continue;
        if (conversation->second.empty()) incoming.erase(conversation);
        changed(id);
    }

    for (const auto& key : typingKeys(outgoing)) {
        auto found = outgoing.find(key);
        if (found == outgoing.end()) continue;
        Outgoing& entry = found->second;
        const TypingStatus before = entry.aggregate();
        std::erase_if(entry.leases, [&](const auto& lease) { return lease.second.expires <= current; });
        const TypingStatus after = entry.aggregate();
        // A target never sent to may be sent to at once; after that, sendSpacing must pass between
        // two sends.
        const bool spaced = !entry.sentAt || current >= saturatingAdd(*entry.sentAt, sendSpacing);

        // The comparison catches a change caused by leases expiring just now; `pending` carries
        // changes made earlier or held back by the spacing.
        if (after != before || entry.pending) {
            if (!spaced) {
                // Only the need to send is remembered, not the state. If typing stops and resumes
                // within the spacing, one message goes out later with the state that holds by
                // then.
                entry.pending = true;
                continue;
            }
            // The entry is updated and the target copied before sending, because the callback may
            // reset the object and destroy what `entry` refers to.
            entry.sentAt = current;
            entry.pending = false;
            const std::string target = entry.target;
            if (supported) send(target, after);
            // A failed write may have ended support and reset the engine under us.
            if (!supported) return;
            continue;
        }
        entry.pending = false;
        // An entry without leases stays until the spacing has passed. Erasing it sooner would lose
        // `sentAt`, and typing again would be sent without the wait.
        if (entry.leases.empty() && spaced) outgoing.erase(found);
    }
    schedule();
}

// Replaces the timer with one for the earliest deadline, so it has to run after every change to
// the deadlines. With nothing to wait for, or without support, no timer is left.
void TypingNotifications::schedule() {
    timer.cancel();
    if (!supported) return;
    std::optional<Deadline> earliest;
    auto consider = [&](Deadline deadline) { earliest = earliest ? std::min(*earliest, deadline) : deadline; };
    for (const auto& [scope, typers] : incoming)
        for (const auto& [key, typer] : typers) consider(typer.expires);
    for (const auto& [key, entry] : outgoing) {
        for (const auto& [principal, lease] : entry.leases) consider(lease.expires);
        // The end of the spacing matters only for a held-back send or for an empty entry awaiting
        // removal; otherwise the timer would wake for nothing.
        if (entry.sentAt && (entry.pending || entry.leases.empty())) consider(saturatingAdd(*entry.sentAt, sendSpacing));
    }
    if (!earliest) return;
    // A deadline already past gives a delay of 0 instead of a negative one, and the loop runs
    // flush as soon as it can.
    const Deadline delay = std::max<Deadline>(*earliest - now(), 0);
    timer = loop.schedule(std::chrono::nanoseconds(delay), [this] { flush(); });
}

}  // namespace velkin::ircext

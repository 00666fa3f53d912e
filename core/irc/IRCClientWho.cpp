// The WHO scheduler of IRCClient. Background WHO queries keep the joined channels' rosters
// filled with accounts, away states, hosts and realnames, and look up the profiles of
// nicknames a device looks at that no joined channel knows; `IRCWhoRefresh` holds the
// queries' state, the client picks their targets and applies their replies. A server that
// does not know WHO or asks us to wait is listened to. Every timer and write completion
// belongs to one connection.

#include <algorithm>
#include <string>

#include "core/irc/IRCChannelMembership.h"
#include "core/irc/IRCClient.h"
#include "core/ircext/IRCWhoReply.h"
#include "core/model/ClientCommand.h"
#include "core/model/Validation.h"

namespace velkin::irc {

namespace {

const std::string whoPendingText =
    "A previous WHO query is still awaiting the server. Try again when it finishes, or reconnect.";
const std::string whoNotConnectedText = "The IRC network is not connected.";

// An empty `wake` means nothing is planned yet, so `time` stands alone; otherwise the sooner of
// the two wins.
platform::MonoTime earlier(std::optional<platform::MonoTime> wake, platform::MonoTime time) {
    return wake ? std::min(*wake, time) : time;
}

// A line without a prefix does not count. "nick!user@host" is ruled out by its "!" and "@"; a bare
// name passes.
bool serverLine(const model::IRCMessage& message) {
    return message.prefix && message.prefix->find_first_of("!@") == std::string::npos;
}

// The mask of a typed WHO: its second word without one leading ":".
std::optional<std::string> whoMask(std::string_view line) {
    // Runs of spaces yield no empty words. For "WHO  :#a" the loop takes "WHO", skips the second
    // space and takes ":#a", which gives the mask "#a". "WHO" alone has no mask.
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size() && words.size() < 2) {
        const auto end = std::min(line.find(' ', at), line.size());
        if (end > at) words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    if (words.size() < 2) return std::nullopt;
    auto mask = words[1];
    if (mask.starts_with(':')) mask.remove_prefix(1);
    return std::string(mask);
}

}  // namespace

// Only queues the typed line; scheduleWhoRefresh() sends it when its turn comes, possibly within
// this very call. The future then tells how the write ended.
Future<RawWriteOutcome> IRCClient::sendManualWho(std::string line) {
    auto refuse = [this](APIError reason) { return rawWriteRefused(std::move(reason)); };
    if (auto valid = model::ClientCommand::validateRawLine(line); !valid) return refuse(valid.error());
    if (!connectionUsable()) return refuse(APIError{503, whoNotConnectedText});
    if (!who.acceptsManual()) return refuse(APIError{409, whoPendingText});
    auto [promise, future] = makePromise<RawWriteOutcome>(loop);
    // Read before `line` is moved into the queue. whoChannelMissing() later compares it with the
    // channel the server names.
    auto mask = whoMask(line);
    who.queueManual(std::move(line), std::move(mask), std::move(promise), loop.now());
    scheduleWhoRefresh();
    return std::move(future);
}

// The one place that decides what is sent next and when to look again. It may be called at any
// change: the old timer is cancelled first, so a single wake remains. Order matters: an overdue
// request is ended, then a typed query gets its turn, then a background one, and the earliest time
// found sets the new timer.
void IRCClient::scheduleWhoRefresh() {
    who.cancelTimer();
    const auto now = loop.now();
    // Ageing can change profiles a device was shown. The report may destroy the client, and then
    // nothing below may touch it.
    if (userProfiles.age(now) && !reports.survived([&](IRCClientEvents& e) { e.profilesChanged(); })) return;
    if (!connectionUsable()) return;

    if (who.request() && now >= who.request()->deadline) who.end(std::nullopt);  // its name stays unfinished
    std::optional<platform::MonoTime> wake;
    if (who.request()) wake = who.request()->deadline;
    if (auto send = who.manualTurn(now, wake)) writeManualWho(std::move(*send));
    if (who.mayStartBackground()) wake = backgroundWhoTurn(now, wake);
    // A lookup's value goes stale, or its demand lapses, at a time of its own.
    if (auto change = userProfiles.nextLookupChange(now)) wake = earlier(wake, *change);
    // Nothing is waiting for a time; the next event that calls this method starts the timer again.
    if (!wake) return;

    const std::int64_t g = currentGeneration;
    // A wake already past is clamped to zero and runs as soon as the loop can. A timer left from
    // an older connection finds another generation and does nothing.
    who.setTimer(loop.schedule(std::max(*wake - now, platform::Duration::zero()), [this, g] {
        if (currentGeneration == g) scheduleWhoRefresh();
    }));
}

// The promise is resolved even if the client is gone, since that needs nothing of the client; only
// connectionFailed() is guarded by `life`. `answered` here means no more than that the line was
// written.
void IRCClient::writeManualWho(IRCWhoRefresh::ManualSend send) {
    const std::int64_t g = currentGeneration;
    auto promise = std::move(send.promise);
    write(std::move(send.line)).onSettled([this, token = std::weak_ptr<const bool>(life), g, promise](Status written) {
        promise.resolve(rawWriteOutcome(written ? RawWriteFate::answered : RawWriteFate::transportFailed));
        if (!written && !token.expired()) connectionFailed(written.error(), g);
    });
}

// Sends at most one background query and gives back the time to wake next. The joined channel with
// the earliest due time competes with the due profile lookup; the loser waits for a later turn.
std::optional<platform::MonoTime> IRCClient::backgroundWhoTurn(platform::MonoTime now,
                                                                std::optional<platform::MonoTime> wake) {
    // A nickname left unfinished may still be answered with lines for any channel.
    std::shared_ptr<IRCChannelMembership> next;
    if (!who.nicknameUnfinished()) {
        for (const auto& m : channelMemberships.all()) {
            if (!m->enabled || m->retired || m->status != MembershipStatus::joined || !m->whoDue) continue;
            // An earlier query for this name may still be answered, and its lines could be
            // mistaken for the new answer.
            if (who.isUnfinished(m->name, mapping)) continue;
            if (!next || *m->whoDue < *next->whoDue) next = m;
        }
    }
    // Lookups wait while anything is unfinished: a late answer must never be taken for theirs.
    auto lookup = who.anyUnfinished() ? nullptr : userProfiles.due(now);
    // On equal times the channel goes first. With the channel due at 10, a lookup due at 9 is
    // taken, but one due at 10 waits.
    if (lookup && (!next || lookup->due < *next->whoDue)) return profileWhoTurn(now, wake, lookup);
    if (!next) return wake;
    // Both the channel's own time and the spacing between queries must have passed: due at 10 with
    // `nextAt` at 12 means waiting until 12.
    const auto start = std::max(*next->whoDue, who.nextAt());
    if (now < start) return earlier(wake, start);
    if (next->roster.overflowed()) {
        // Only part of the member list fit: collect it anew instead of refreshing a part.
        userProfiles.touchRoster(next->roster);
        next->roster.begin(mapping, memberFeatures);
        next->whoDue = now + IRCWhoRefresh::interval;
        // NAMES does not go through who.start(), so the gap before the next query is set by hand.
        who.waitUntil(now + IRCWhoRefresh::spacing);
        const std::int64_t g = currentGeneration;
        writeWatched("NAMES " + next->name, g);
        if (!rosterChanged(g, *next)) return std::nullopt;
        return earlier(wake, who.nextAt());
    }
    // The roster cannot be refreshed now. Clearing its time takes the channel out of the choice
    // until a new one is set, and the early wake gives others a turn.
    if (!next->roster.beginWhoRefresh()) {
        next->whoDue.reset();
        return earlier(wake, now + IRCWhoRefresh::retry);
    }

    // Moved on before the write, so that this channel is not chosen again at once.
    next->whoDue = now + IRCWhoRefresh::interval;
    writeWatched(who.start(next, next->name, now, memberFeatures.whox), currentGeneration);
    return earlier(wake, who.request()->deadline);
}

// The lookup's counterpart of the channel query: same spacing, same interval until it is due
// again. The request has no channel but carries the lookup, which is how whoReply() tells the two
// apart.
std::optional<platform::MonoTime> IRCClient::profileWhoTurn(platform::MonoTime now,
                                                             std::optional<platform::MonoTime> wake,
                                                             const std::shared_ptr<IRCProfileLookup>& lookup) {
    const auto start = std::max(lookup->due, who.nextAt());
    if (now < start) return earlier(wake, start);
    lookup->due = now + IRCWhoRefresh::interval;
    // Taken before the query is written, so the request carries the nickname's MONITOR state from
    // before the answer.
    const std::uint64_t revision = userProfiles.monitorState().revision(lookup->nickname);
    writeWatched(who.start({}, lookup->nickname, now, memberFeatures.whox, lookup, revision), currentGeneration);
    return earlier(wake, who.request()->deadline);
}

// Compares the membership object, not its name, so a query made for another membership of the same
// channel name is left alone. The name stays unfinished, because the server may still answer.
void IRCClient::membershipLeftWho(const IRCChannelMembership& membership) {
    if (!who.request() || who.request()->channel.lock().get() != &membership) return;
    who.end(std::nullopt);
    scheduleWhoRefresh();
}

// Drops the query state, the channels' due times and the lookups together. False means the report
// destroyed the client, and the caller must not touch it again.
bool IRCClient::resetWhoRefresh() {
    who.reset(loop.now());
    for (const auto& m : channelMemberships.all()) m->whoDue.reset();
    userProfiles.clearLookups();
    // Profiles learned from WHO belong to the connection that answered.
    return reports.survived([&](IRCClientEvents& e) { e.profilesChanged(); });
}

// Sorts the numerics that can answer a WHO. `shown` is for replies to a typed query, `consumed`
// for those to our own, and `unhandled` leaves the line to other handlers. Only lines from a
// server and addressed to our nickname are considered.
IRCClient::WhoRouting IRCClient::receiveWho(const model::IRCMessage& message, std::int64_t g) {
    if (!isRegistered || !serverLine(message) || message.parameters.empty() || !isUs(message.parameters[0]))
        return WhoRouting::unhandled;
    const std::string& command = message.command;
    // 352 is the plain WHO reply, 354 the WHOX one, and 315 ends the list.
    if (command == "352" || command == "354") return whoReply(message, g);
    if (command == "315") return whoEnded(message);
    // 421 is an unknown command, 461 missing parameters, and 263 asks to try again later.
    if (command == "421" || command == "461" || command == "263") return whoRefused(message);
    if (command == "403" || command == "442") return whoChannelMissing(message);
    return WhoRouting::unhandled;
}

IRCClient::WhoRouting IRCClient::whoReply(const model::IRCMessage& message, std::int64_t g) {
    if (who.manualActive()) return WhoRouting::shown;
    auto* request = who.request();
    // A late line for a query already ended: swallowed, so that the user does not see an answer
    // they did not ask for.
    if (!request) return WhoRouting::consumed;
    auto reply = ircext::IRCWhoReply::parse(message, request->token);
    if (reply && request->lookup) {
        const auto& lookup = request->lookup;
        // A mask can match other nicknames, and the lookup may have been dropped meanwhile. The
        // profile is only put on the request here; whoEnded() hands it on when the list is
        // complete.
        if (userProfiles.holds(lookup) && sameName(reply->nickname, lookup->nickname))
            request->profile = reply->profile(memberFeatures.botFlag);
        return WhoRouting::consumed;
    }
    auto channel = request->channel.lock();
    if (!reply || !channel) return WhoRouting::consumed;
    if (!sameName(reply->channel, channel->name) || !channel->enabled || channel->retired ||
        channel->status != MembershipStatus::joined)
        return WhoRouting::consumed;
    // The roster refuses what is not eligible: members who changed since the refresh began,
    // unknown nicknames and oversized texts.
    if (!channel->roster.mergeWho(*reply)) return WhoRouting::consumed;
    // Done before the report, which may destroy the client. Its result can be ignored because
    // nothing of the client is used afterwards.
    userProfiles.touchMember(*channel, reply->nickname);
    (void)rosterChanged(g, *channel);
    return WhoRouting::consumed;
}

IRCClient::WhoRouting IRCClient::whoEnded(const model::IRCMessage& message) {
    if (message.parameters.size() < 3) return WhoRouting::consumed;
    if (who.manualActive()) {
        who.finishManual();
        scheduleWhoRefresh();
        return WhoRouting::shown;
    }
    const std::string& mask = message.parameters[1];
    // Also for a request that already timed out: its late end frees the name, so the channel or
    // the lookups can be queried again.
    who.forget(mask, mapping);
    if (who.request() && sameName(who.request()->name, mask)) {
        // Must run before who.end(), as it reads the profile gathered on the request. For a
        // channel query the first half is false and finishWho() is not called.
        const bool answered = who.request()->lookup &&
                              userProfiles.finishWho(*who.request(), loop.now(), negotiation.enabledCapabilities());
        who.end(std::nullopt);
        if (answered && !reports.survived([&](IRCClientEvents& e) { e.profilesChanged(); }))
            return WhoRouting::consumed;
    }
    scheduleWhoRefresh();
    return WhoRouting::consumed;
}

// Acts only when the refused command is WHO, as in the parameters "me", "WHO", "Unknown command".
// 263 merely postpones the queries; 421 and 461 mark WHO as unsupported.
IRCClient::WhoRouting IRCClient::whoRefused(const model::IRCMessage& message) {
    const auto& p = message.parameters;
    if (p.size() < 3 || p[1] != "WHO") return WhoRouting::unhandled;
    const bool later = message.command == "263";
    const auto now = loop.now();
    if (who.manualActive()) {
        who.finishManual();
        if (later)
            who.waitUntil(now + IRCWhoRefresh::pause);
        else
            who.unsupported();
        scheduleWhoRefresh();
        return WhoRouting::shown;
    }
    // Nothing of ours is outstanding, so the refusal is left to other handlers.
    if (!who.request() && !who.anyUnfinished()) return WhoRouting::unhandled;
    if (later) {
        if (who.request()) {
            // Copied because the request is ended before its name is forgotten. A refused query
            // gets no late answer, so its name need not stay unfinished.
            const std::string name = who.request()->name;
            who.end(now + IRCWhoRefresh::pause);
            who.forget(name, mapping);
        }
        who.waitUntil(now + IRCWhoRefresh::pause);
    } else {
        if (!resetWhoRefresh()) return WhoRouting::consumed;
        who.unsupported();
    }
    scheduleWhoRefresh();
    return WhoRouting::consumed;
}

// 403 and 442 can follow a WHO for a channel, but other commands too. The line is claimed only
// when its channel matches the typed mask or an unfinished query of ours.
IRCClient::WhoRouting IRCClient::whoChannelMissing(const model::IRCMessage& message) {
    const auto& p = message.parameters;
    if (p.size() < 3) return WhoRouting::unhandled;
    const std::string& target = p[1];
    // A 442 for a channel we are leaving answers our PART: its handler must see it.
    const bool answersPart =
        message.command == "442" && std::ranges::any_of(channelMemberships.all(), [&](const auto& m) {
            return m->retired && m->pendingParts > 0 && sameName(m->name, target);
        });
    const auto* mask = who.manualMask();
    if (who.manualActive() && mask && *mask && sameName(**mask, target)) {
        who.finishManual();
        scheduleWhoRefresh();
        // The typed query is finished either way, but a line that may also answer a PART is passed
        // on.
        return answersPart ? WhoRouting::unhandled : WhoRouting::shown;
    }
    if (!who.isUnfinished(target, mapping)) return WhoRouting::unhandled;
    if (who.request() && sameName(who.request()->name, target)) who.end(loop.now() + IRCWhoRefresh::interval);
    // Outside the check above, so a name left over from a request that already ended is cleared
    // too.
    who.forget(target, mapping);
    scheduleWhoRefresh();
    return answersPart ? WhoRouting::unhandled : WhoRouting::consumed;
}

}  // namespace velkin::irc

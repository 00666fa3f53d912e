// The WHO scheduler of IRCClient. Background WHO queries keep the joined channels' rosters
// filled with accounts, away states, hosts and realnames, and look up the profiles of
// nicknames a device looks at that no joined channel knows; the user's own WHO is sequenced
// with them so that its replies are shown and never mistaken for ours. At most one WHO of
// ours is on the wire, lines are spaced, and a server that does not know WHO or asks us to
// wait is listened to. Every timer and write completion belongs to one connection.

#include <algorithm>
#include <string>

#include "core/irc/IRCChannelMembership.h"
#include "core/irc/IRCClient.h"
#include "core/ircext/IRCWhoReply.h"
#include "core/model/ClientCommand.h"
#include "core/model/Validation.h"

namespace velkin::irc {

namespace {

const std::string unfinishedWhoText =
    "The server did not finish its previous WHO query. Try again when it finishes, or reconnect.";
const std::string closedBeforeWhoText = "The IRC connection closed before sending WHO.";
const std::string whoPendingText =
    "A previous WHO query is still awaiting the server. Try again when it finishes, or reconnect.";
const std::string whoNotConnectedText = "The IRC network is not connected.";

platform::MonoTime earlier(std::optional<platform::MonoTime> wake, platform::MonoTime time) {
    return wake ? std::min(*wake, time) : time;
}

bool serverLine(const model::IRCMessage& message) {
    return message.prefix && message.prefix->find_first_of("!@") == std::string::npos;
}

// The mask of a typed WHO: its second word without one leading ":".
std::optional<std::string> whoMask(std::string_view line) {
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

Future<void> IRCClient::sendManualWho(std::string line) {
    if (auto valid = model::ClientCommand::validateRawLine(line); !valid)
        return makeReadyFuture<void>(loop, valid.error());
    if (!connectionUsable()) return makeReadyFuture<void>(loop, APIError{503, whoNotConnectedText});
    // Only the background query in flight may be ahead of it; anything else unfinished
    // would answer in its place.
    const bool wireFree = unfinishedWho.empty() || (unfinishedWho.size() == 1 && whoRequest);
    if (manualWho || manualWhoDraining || !wireFree)
        return makeReadyFuture<void>(loop, APIError{409, whoPendingText});
    auto [promise, future] = makePromise<void>(loop);
    manualWho = ManualWhoRequest{line, whoMask(line), std::move(promise), loop.now() + whoTimeout};
    scheduleWhoRefresh();
    return std::move(future);
}

void IRCClient::scheduleWhoRefresh() {
    whoTimer.cancel();
    const auto now = loop.now();
    if (ageProfileLookups(now) && !reports.survived([&](const Callbacks& c) { c.onProfilesChanged(); })) return;
    if (!connectionUsable()) return;

    if (whoRequest && now >= whoRequest->deadline) endWhoRequest(std::nullopt);  // its name stays unfinished
    std::optional<platform::MonoTime> wake;
    if (whoRequest) wake = whoRequest->deadline;
    if (!manualWhoDraining && manualWho) wake = manualWhoTurn(now, wake);
    if (whoSupported && !manualWhoDraining && !manualWho && !whoRequest && unfinishedWho.size() <= maximumUnfinishedWho)
        wake = backgroundWhoTurn(now, wake);
    // A lookup's value goes stale, or its demand lapses, at a time of its own.
    for (const auto& [key, lookup] : profileLookups) {
        const auto time = lookup->expires.value_or(lookup->demandedUntil);
        if (time > now) wake = earlier(wake, time);
    }
    if (!wake) return;

    const std::int64_t g = currentGeneration;
    whoTimer = loop.schedule(std::max(*wake - now, platform::Duration::zero()), [this, g] {
        if (currentGeneration == g) scheduleWhoRefresh();
    });
}

std::optional<platform::MonoTime> IRCClient::manualWhoTurn(platform::MonoTime now,
                                                            std::optional<platform::MonoTime> wake) {
    auto& request = *manualWho;
    if (now >= request.deadline) {
        if (request.promise) {
            request.promise->fail(APIError{504, unfinishedWhoText});
            manualWho.reset();
        } else {
            // Sent but never ended: its late replies are still the user's.
            manualWhoDraining = true;
        }
        return wake;
    }
    if (whoRequest || !request.promise) return earlier(wake, request.deadline);
    if (!unfinishedWho.empty()) {
        request.promise->fail(APIError{504, unfinishedWhoText});
        manualWho.reset();
        return wake;
    }
    if (now < nextWhoAt) return std::min(request.deadline, nextWhoAt);

    auto promise = std::move(*request.promise);
    request.promise.reset();
    request.deadline = now + whoTimeout;
    nextWhoAt = now + whoSpacing;
    const std::int64_t g = currentGeneration;
    write(request.line).onSettled([this, token = std::weak_ptr<const bool>(life), g, promise](Status written) {
        if (written) {
            promise.resolve();
            return;
        }
        promise.fail(APIError{503, std::string(rawDeliveryUnconfirmedText)});
        if (!token.expired()) connectionFailed(written.error(), g);
    });
    return request.deadline;
}

std::optional<platform::MonoTime> IRCClient::backgroundWhoTurn(platform::MonoTime now,
                                                                std::optional<platform::MonoTime> wake) {
    // A nickname left unfinished may still be answered with lines for any channel.
    const bool nicknameBacklog = std::ranges::any_of(
        unfinishedWho, [](const std::string& name) { return model::Validation::nickname(name).has_value(); });
    std::shared_ptr<IRCChannelMembership> next;
    if (!nicknameBacklog) {
        for (const auto& m : channelMemberships.all()) {
            if (!m->enabled || m->retired || m->status != MembershipStatus::joined || !m->whoDue) continue;
            if (std::ranges::any_of(unfinishedWho, [&](const std::string& name) { return sameName(name, m->name); }))
                continue;
            if (!next || *m->whoDue < *next->whoDue) next = m;
        }
    }
    // Lookups wait while anything is unfinished: a late answer must never be taken for theirs.
    auto lookup = unfinishedWho.empty() ? dueProfileLookup(now) : nullptr;
    if (lookup && (!next || lookup->due < *next->whoDue)) return profileWhoTurn(now, wake, lookup);
    if (!next) return wake;
    const auto start = std::max(*next->whoDue, nextWhoAt);
    if (now < start) return earlier(wake, start);
    if (next->roster.overflowed()) {
        // Only part of the member list fit: collect it anew instead of refreshing a part.
        touchRoster(next->roster);
        next->roster.begin(mapping, memberFeatures);
        next->whoDue = now + whoInterval;
        nextWhoAt = now + whoSpacing;
        const std::int64_t g = currentGeneration;
        writeWatched("NAMES " + next->name, g);
        if (!rosterChanged(g, *next)) return std::nullopt;
        return earlier(wake, nextWhoAt);
    }
    if (!next->roster.beginWhoRefresh()) {
        next->whoDue.reset();
        return earlier(wake, now + whoRetry);
    }

    unfinishedWho.push_back(next->name);
    std::optional<std::string> token;
    if (memberFeatures.whox) token = std::to_string(nextWhoToken);
    nextWhoToken = nextWhoToken % maximumWhoToken + 1;
    whoRequest = WhoRequest{next, next->name, now + whoTimeout, token};
    next->whoDue = now + whoInterval;
    nextWhoAt = now + whoSpacing;
    writeWatched(token ? "WHO " + next->name + " %tcuhnfar," + *token : "WHO " + next->name, currentGeneration);
    return earlier(wake, whoRequest->deadline);
}

std::optional<platform::MonoTime> IRCClient::profileWhoTurn(platform::MonoTime now,
                                                             std::optional<platform::MonoTime> wake,
                                                             const std::shared_ptr<ProfileLookup>& lookup) {
    const auto start = std::max(lookup->due, nextWhoAt);
    if (now < start) return earlier(wake, start);
    const std::string name = lookup->nickname;
    unfinishedWho.push_back(name);
    std::optional<std::string> token;
    if (memberFeatures.whox) token = std::to_string(nextWhoToken);
    nextWhoToken = nextWhoToken % maximumWhoToken + 1;
    whoRequest = WhoRequest{{}, name, now + whoTimeout, token, lookup, monitor.revision(name), std::nullopt};
    lookup->due = now + whoInterval;
    nextWhoAt = now + whoSpacing;
    writeWatched(token ? "WHO " + name + " %tcuhnfar," + *token : "WHO " + name, currentGeneration);
    return earlier(wake, whoRequest->deadline);
}

void IRCClient::endWhoRequest(std::optional<platform::MonoTime> due) {
    if (!whoRequest) return;
    if (auto channel = whoRequest->channel.lock()) {
        channel->roster.endWhoRefresh();
        if (due) channel->whoDue = due;
    }
    whoRequest.reset();
}

void IRCClient::forgetUnfinishedWho(std::string_view name) {
    std::erase_if(unfinishedWho, [&](const std::string& unfinished) { return sameName(unfinished, name); });
}

bool IRCClient::manualWhoActive() const { return (manualWho && !manualWho->promise) || manualWhoDraining; }

void IRCClient::finishManualWho() {
    manualWho.reset();
    manualWhoDraining = false;
}

void IRCClient::membershipLeftWho(const IRCChannelMembership& membership) {
    if (!whoRequest || whoRequest->channel.lock().get() != &membership) return;
    endWhoRequest(std::nullopt);
    scheduleWhoRefresh();
}

bool IRCClient::resetWhoRefresh() {
    whoTimer.cancel();
    endWhoRequest(std::nullopt);
    if (manualWho && manualWho->promise) manualWho->promise->fail(APIError{503, closedBeforeWhoText});
    finishManualWho();
    unfinishedWho.clear();
    nextWhoAt = loop.now();
    whoSupported = true;
    for (const auto& m : channelMemberships.all()) m->whoDue.reset();
    clearProfileLookups();
    // Profiles learned from WHO belong to the connection that answered.
    return reports.survived([&](const Callbacks& c) { c.onProfilesChanged(); });
}

IRCClient::WhoRouting IRCClient::receiveWho(const model::IRCMessage& message, std::int64_t g) {
    if (!isRegistered || !serverLine(message) || message.parameters.empty() || !isUs(message.parameters[0]))
        return WhoRouting::unhandled;
    const std::string& command = message.command;
    if (command == "352" || command == "354") return whoReply(message, g);
    if (command == "315") return whoEnded(message);
    if (command == "421" || command == "461" || command == "263") return whoRefused(message);
    if (command == "403" || command == "442") return whoChannelMissing(message);
    return WhoRouting::unhandled;
}

IRCClient::WhoRouting IRCClient::whoReply(const model::IRCMessage& message, std::int64_t g) {
    if (manualWhoActive()) return WhoRouting::shown;
    if (!whoRequest) return WhoRouting::consumed;
    auto reply = ircext::IRCWhoReply::parse(message, whoRequest->token);
    if (reply && whoRequest->lookup) {
        const auto& lookup = whoRequest->lookup;
        auto held = profileLookups.find(model::ircFold(lookup->nickname, mapping));
        if (held != profileLookups.end() && held->second == lookup && sameName(reply->nickname, lookup->nickname))
            whoRequest->profile = reply->profile(memberFeatures.botFlag);
        return WhoRouting::consumed;
    }
    auto channel = whoRequest->channel.lock();
    if (!reply || !channel) return WhoRouting::consumed;
    if (!sameName(reply->channel, channel->name) || !channel->enabled || channel->retired ||
        channel->status != MembershipStatus::joined)
        return WhoRouting::consumed;
    // The roster refuses what is not eligible: members who changed since the refresh began,
    // unknown nicknames and oversized texts.
    if (!channel->roster.mergeWho(*reply)) return WhoRouting::consumed;
    touchMember(*channel, reply->nickname);
    (void)rosterChanged(g, *channel);
    return WhoRouting::consumed;
}

IRCClient::WhoRouting IRCClient::whoEnded(const model::IRCMessage& message) {
    if (message.parameters.size() < 3) return WhoRouting::consumed;
    if (manualWhoActive()) {
        finishManualWho();
        scheduleWhoRefresh();
        return WhoRouting::shown;
    }
    const std::string& mask = message.parameters[1];
    forgetUnfinishedWho(mask);
    if (whoRequest && sameName(whoRequest->name, mask)) {
        const bool answered = whoRequest->lookup && finishProfileWho();
        endWhoRequest(std::nullopt);
        if (answered && !reports.survived([&](const Callbacks& c) { c.onProfilesChanged(); })) return WhoRouting::consumed;
    }
    scheduleWhoRefresh();
    return WhoRouting::consumed;
}

IRCClient::WhoRouting IRCClient::whoRefused(const model::IRCMessage& message) {
    const auto& p = message.parameters;
    if (p.size() < 3 || p[1] != "WHO") return WhoRouting::unhandled;
    const bool later = message.command == "263";
    const auto now = loop.now();
    if (manualWhoActive()) {
        finishManualWho();
        if (later)
            nextWhoAt = now + whoPause;
        else
            whoSupported = false;
        scheduleWhoRefresh();
        return WhoRouting::shown;
    }
    if (!whoRequest && unfinishedWho.empty()) return WhoRouting::unhandled;
    if (later) {
        if (whoRequest) {
            const std::string name = whoRequest->name;
            endWhoRequest(now + whoPause);
            forgetUnfinishedWho(name);
        }
        nextWhoAt = now + whoPause;
    } else {
        if (!resetWhoRefresh()) return WhoRouting::consumed;
        whoSupported = false;
    }
    scheduleWhoRefresh();
    return WhoRouting::consumed;
}

IRCClient::WhoRouting IRCClient::whoChannelMissing(const model::IRCMessage& message) {
    const auto& p = message.parameters;
    if (p.size() < 3) return WhoRouting::unhandled;
    const std::string& target = p[1];
    // A 442 for a channel we are leaving answers our PART: its handler must see it.
    const bool answersPart =
        message.command == "442" && std::ranges::any_of(channelMemberships.all(), [&](const auto& m) {
            return m->retired && m->pendingParts > 0 && sameName(m->name, target);
        });
    if (manualWhoActive() && manualWho && manualWho->mask && sameName(*manualWho->mask, target)) {
        finishManualWho();
        scheduleWhoRefresh();
        return answersPart ? WhoRouting::unhandled : WhoRouting::shown;
    }
    if (std::ranges::none_of(unfinishedWho, [&](const std::string& name) { return sameName(name, target); }))
        return WhoRouting::unhandled;
    if (whoRequest && sameName(whoRequest->name, target)) endWhoRequest(loop.now() + whoInterval);
    forgetUnfinishedWho(target);
    scheduleWhoRefresh();
    return answersPart ? WhoRouting::unhandled : WhoRouting::consumed;
}

}  // namespace velkin::irc

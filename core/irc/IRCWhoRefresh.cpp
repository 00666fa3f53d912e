/*
 * Sequences background and typed WHO queries on one connection and records which are still
 * unanswered. `start` puts a background query in flight and `end` closes it, but its target stays
 * in `unfinished` until `forget`, so a query ended without its reply still holds back a typed WHO.
 * A typed WHO is queued, handed over by `manualTurn` and cleared by `finishManual`. Both kinds
 * push `nextQueryAt` forward, so they share one spacing.
 */
#include "core/irc/IRCWhoRefresh.h"

#include <algorithm>
#include <utility>

#include "core/model/Validation.h"

namespace velkin::irc {

namespace {

const std::string unfinishedWhoText =
    "The server did not finish its previous WHO query. Try again when it finishes, or reconnect.";
const std::string closedBeforeWhoText = "The IRC connection closed before sending WHO.";

void wakeBy(std::optional<platform::MonoTime>& wake, platform::MonoTime time) {
    wake = wake ? std::min(*wake, time) : time;
}

}  // namespace

bool IRCWhoRefresh::mayStartBackground() const {
    // The limit is tested before `start` adds its target: with 63 unfinished a query may still go,
    // which makes 64.
    return isSupported && !manualDraining && !manual && !inFlight && unfinished.size() <= maximumUnfinished;
}

std::string IRCWhoRefresh::start(std::weak_ptr<IRCChannelMembership> channel, std::string name,
                                 platform::MonoTime now, bool whox, std::shared_ptr<IRCProfileLookup> lookup,
                                 std::uint64_t monitorRevision) {
    unfinished.push_back(name);
    std::optional<std::string> token;
    if (whox) token = std::to_string(tokens);
    // Moves on for a plain WHO too, and wraps from 999 to 1 (999 % 999 + 1).
    tokens = tokens % maximumToken + 1;
    std::string line = token ? "WHO " + name + " %tcuhnfar," + *token : "WHO " + name;
    inFlight = Request{std::move(channel), std::move(name), now + timeout, std::move(token), std::move(lookup),
                       monitorRevision, std::nullopt};
    nextQueryAt = now + spacing;
    return line;
}

void IRCWhoRefresh::end(std::optional<platform::MonoTime> due) {
    if (!inFlight) return;
    if (auto channel = inFlight->channel.lock()) {
        channel->roster.endWhoRefresh();
        if (due) channel->whoDue = due;
    }
    inFlight.reset();
}

bool IRCWhoRefresh::isUnfinished(std::string_view name, model::IRCCaseMapping mapping) const {
    const auto folded = model::ircFold(name, mapping);
    return std::ranges::any_of(
        unfinished, [&](const std::string& sent) { return model::ircFold(sent, mapping) == folded; });
}

bool IRCWhoRefresh::nicknameUnfinished() const {
    return std::ranges::any_of(
        unfinished, [](const std::string& name) { return model::Validation::nickname(name).has_value(); });
}

void IRCWhoRefresh::forget(std::string_view name, model::IRCCaseMapping mapping) {
    const auto folded = model::ircFold(name, mapping);
    // Removes every entry equal after folding, so one call clears a target that was sent twice.
    std::erase_if(unfinished, [&](const std::string& sent) { return model::ircFold(sent, mapping) == folded; });
}

bool IRCWhoRefresh::acceptsManual() const {
    // `start` lists its target at once, so a single entry with a query in flight is taken as that
    // query's own; an older target beside it makes 2 and refuses.
    const bool wireFree = unfinished.empty() || (unfinished.size() == 1 && inFlight);
    return !manual && !manualDraining && wireFree;
}

void IRCWhoRefresh::queueManual(std::string line, std::optional<std::string> mask, Promise<RawWriteOutcome> promise,
                                platform::MonoTime now) {
    manual = ManualRequest{std::move(line), std::move(mask), std::move(promise), now + timeout};
}

void IRCWhoRefresh::finishManual() {
    manual.reset();
    manualDraining = false;
}

std::optional<IRCWhoRefresh::ManualSend> IRCWhoRefresh::manualTurn(platform::MonoTime now,
                                                                   std::optional<platform::MonoTime>& wake) {
    if (manualDraining || !manual) return std::nullopt;
    auto& request = *manual;
    if (now >= request.deadline) {
        if (request.promise) {
            request.promise->resolve(refusedRawWrite(APIError{504, unfinishedWhoText}));
            manual.reset();
        } else {
            // Sent but never ended: its late replies are still the user's.
            manualDraining = true;
        }
        return std::nullopt;
    }
    if (inFlight || !request.promise) {
        wakeBy(wake, request.deadline);
        return std::nullopt;
    }
    // Nothing is in flight, yet a target lacks its end: the request is refused now instead of
    // waiting for its deadline.
    if (!unfinished.empty()) {
        request.promise->resolve(refusedRawWrite(APIError{504, unfinishedWhoText}));
        manual.reset();
        return std::nullopt;
    }
    if (now < nextQueryAt) {
        wakeBy(wake, std::min(request.deadline, nextQueryAt));
        return std::nullopt;
    }

    ManualSend send{request.line, std::move(*request.promise)};
    // A moved-from optional still holds a value; emptying it is what marks the line as sent for
    // `manualActive` and the checks above.
    request.promise.reset();
    // From here the deadline bounds the wait for the replies, with a fresh 15 s.
    request.deadline = now + timeout;
    nextQueryAt = now + spacing;
    wakeBy(wake, request.deadline);
    return send;
}

void IRCWhoRefresh::reset(platform::MonoTime now) {
    timer.cancel();
    end(std::nullopt);
    // Must come before `finishManual`, which destroys the promise; a WHO already sent has none
    // left to resolve.
    if (manual && manual->promise) manual->promise->resolve(refusedRawWrite(APIError{503, closedBeforeWhoText}));
    finishManual();
    unfinished.clear();
    nextQueryAt = now;
    isSupported = true;
}

}  // namespace velkin::irc

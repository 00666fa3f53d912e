#pragma once
// The WHO scheduler's own state: the one background query of ours on the wire, the WHO the
// user typed, the targets sent whose end has not arrived, and when the next query may go.
//
// Background WHO keeps the joined channels' rosters filled and looks up the profiles of
// nicknames no joined channel knows; the user's own WHO is sequenced with them so that its
// replies are shown and never mistaken for ours. The client picks what to ask (it owns the
// memberships and the lookups) and writes the lines; this decides when the wire is free,
// numbers the queries and keeps their bookkeeping in step. Every field belongs to one
// connection: `reset` starts it over.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/irc/IRCChannelMembership.h"
#include "core/irc/RawWriteOutcome.h"
#include "core/ircext/UserProfile.h"
#include "core/model/IRCCaseMapping.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"

namespace velkin::irc {

// A nickname a device looks at that no joined channel knows, looked up with background WHO.
struct IRCProfileLookup {
    std::string nickname;  // as first requested; the WHO target
    platform::MonoTime demandedUntil;
    platform::MonoTime due;
    std::optional<platform::MonoTime> expires;
    std::optional<ircext::UserProfile> value;
};

class IRCWhoRefresh final {
public:
    // One WHO of ours is on the wire at a time, at least `spacing` after the previous one;
    // each joined channel is refreshed again `interval` after its WHO went out.
    static constexpr platform::Duration timeout = std::chrono::seconds(15);
    static constexpr platform::Duration spacing = std::chrono::seconds(2);
    static constexpr platform::Duration interval = std::chrono::seconds(60);
    static constexpr platform::Duration pause = std::chrono::seconds(60);  // after 263
    static constexpr platform::Duration retry = std::chrono::seconds(2);   // roster not ready
    static constexpr std::size_t maximumUnfinished = 63;
    static constexpr int maximumToken = 999;

    // The background WHO in flight. The membership is held weakly and re-checked before a
    // reply is applied: it may be closed or leave the channel meanwhile.
    struct Request {
        std::weak_ptr<IRCChannelMembership> channel;
        std::string name;  // the target as written on the WHO line
        platform::MonoTime deadline;
        std::optional<std::string> token;
        // A profile lookup's query instead: the lookup (its result is applied only while
        // the table still holds this very object), MONITOR's revision of the nickname when
        // the query went out, and the profile read from the replies so far.
        std::shared_ptr<IRCProfileLookup> lookup;
        std::uint64_t monitorRevision = 0;
        std::optional<ircext::UserProfile> profile;
    };

    // ---- The background query ----
    // Whether the server answers WHO at all; a refusal turns it off until `reset`.
    bool supported() const { return isSupported; }
    void unsupported() { isSupported = false; }
    // The query in flight, if any.
    Request* request() { return inFlight ? &*inFlight : nullptr; }
    const Request* request() const { return inFlight ? &*inFlight : nullptr; }
    // Whether a background query may be chosen now: the server answers WHO, nothing of the
    // user's waits or drains, none of ours is in flight and the unfinished targets stay
    // within their limit.
    bool mayStartBackground() const;
    // Sends a query for `name` at `now`: the target is noted unfinished, a WHOX query gets
    // the next token, and the next query waits `spacing`. The line to write.
    std::string start(std::weak_ptr<IRCChannelMembership> channel, std::string name, platform::MonoTime now,
                      bool whox, std::shared_ptr<IRCProfileLookup> lookup = nullptr,
                      std::uint64_t monitorRevision = 0);
    // The query in flight ends; its channel's refresh ends too and is due again at `due`
    // when given. Its target stays unfinished until forgotten.
    void end(std::optional<platform::MonoTime> due);
    // The WHOX token the next background query will carry.
    int nextToken() const { return tokens; }

    // ---- Unfinished targets, in sending order ----
    bool anyUnfinished() const { return !unfinished.empty(); }
    std::size_t unfinishedCount() const { return unfinished.size(); }
    bool isUnfinished(std::string_view name, model::IRCCaseMapping mapping) const;
    // A nickname left unfinished may still be answered with lines for any channel.
    bool nicknameUnfinished() const;
    void forget(std::string_view name, model::IRCCaseMapping mapping);

    // ---- The user's WHO ----
    // Only the background query in flight may be ahead of a typed WHO: anything else
    // unfinished would answer in its place.
    bool acceptsManual() const;
    void queueManual(std::string line, std::optional<std::string> mask, Promise<RawWriteOutcome> promise,
                     platform::MonoTime now);
    bool manualQueued() const { return manual.has_value(); }
    // Its line went out and its replies are the user's, until its end or a refusal.
    bool manualActive() const { return (manual && !manual->promise) || manualDraining; }
    // The mask of the typed WHO, when it is still tracked and has one.
    const std::optional<std::string>* manualMask() const { return manual ? &manual->mask : nullptr; }
    void finishManual();
    // The typed WHO's turn at `now`, while one is queued and not draining. What it waits for
    // is folded into `wake`; when it may go out now, its line and promise are handed over to
    // be written. It is refused with 504 when it cannot go out within `timeout`.
    struct ManualSend {
        std::string line;
        Promise<RawWriteOutcome> promise;
    };
    std::optional<ManualSend> manualTurn(platform::MonoTime now, std::optional<platform::MonoTime>& wake);

    // ---- Pacing ----
    platform::MonoTime nextAt() const { return nextQueryAt; }
    void waitUntil(platform::MonoTime time) { nextQueryAt = time; }
    // The scheduler's one wake-up timer.
    void setTimer(platform::TaskHandle handle) { timer = std::move(handle); }
    void cancelTimer() { timer.cancel(); }

    // A new or closed connection: the timer goes, the query in flight ends, a typed WHO not
    // yet written is refused with 503, and the next query may go at `now`.
    void reset(platform::MonoTime now);

private:
    struct ManualRequest {
        std::string line;
        std::optional<std::string> mask;
        std::optional<Promise<RawWriteOutcome>> promise;  // present until the line was handed to the connection
        platform::MonoTime deadline;
    };

    platform::TaskHandle timer;
    int tokens = 1;
    std::optional<Request> inFlight;
    std::optional<ManualRequest> manual;
    bool manualDraining = false;
    std::vector<std::string> unfinished;  // sent targets whose end has not arrived, in sending order
    platform::MonoTime nextQueryAt{};
    bool isSupported = true;
};

}  // namespace velkin::irc

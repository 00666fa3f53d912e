#pragma once
// How fast one connection's lines go out. A server's flood control holds back (InspIRCd's
// fakelag) or disconnects ("Excess Flood") a client that writes faster than it reads: the
// usual defaults take a burst of four or five lines, then about one a second. A held line
// holds everything behind it, the heartbeat's PING too, and a dropped connection loses what
// the server still held. So lines go out in a burst of `burst` at once (a few lines typed in
// a row are not delayed), then one per `interval`: a token bucket, kept as the time its
// budget is spent up to (the generic cell rate rule), refilled while the connection is idle.
//
// Lanes:
// - paced: what a device can send in bulk, its messages and typed lines. Waits its turn in
//   order, then its share of the budget.
// - selfPaced: a line of a device's multiline batch, which spaces its own lines by their
//   weights (or not, as the device asked). Waits its turn in order, so that it never
//   overtakes a message sent before it, then goes without the budget, spending none of it:
//   a batch is one message, paced as before.
// - immediate: the heartbeat's PING, PONG answers and registration lines, which a paste must
//   never hold (a late PONG ends a live link), and every other line of the connection's own
//   (joins, queries, lookups) or of a device's one-at-a-time action (a channel action, a
//   nickname change, a CTCP query, a typing notice). Written at once, ahead of every waiting
//   line, taking no share of the budget: each is bounded by what it is for, several wait for
//   their answer on a timer of their own (8 s for a channel action) that a paste must not
//   run out, and they are few beside the rate.
//
// A waiting line has not gone out: when the connection ends it is dropped (its owner told),
// never written on the next connection. At most `maximumWaiting` lines wait for a device's
// sends; the connection's own lines are bounded by what they are for (channels, lookups).
// Confined to the connection's loop; its only timer is the next waiting line's turn.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string_view>

#include "core/platform/Loop.h"

namespace velkin::irc {

class IRCWritePacer final {
public:
    static constexpr std::size_t burst = 5;
    static constexpr platform::Duration interval = std::chrono::seconds(1);
    static constexpr std::size_t maximumWaiting = 256;
    // The refusal of a device's line while `full()`.
    static constexpr std::string_view fullText =
        "Too many messages are waiting to go out on this network. Wait for them to be sent, then try again.";

    enum class Lane { immediate, paced, selfPaced };

    struct Waiting {
        Lane lane = Lane::paced;
        std::function<void()> write;    // its turn came: it is written now, before anything else
        std::function<void()> dropped;  // the connection ended first: it never went out
    };

    explicit IRCWritePacer(platform::Loop& loop) : loop(loop) {}
    IRCWritePacer(const IRCWritePacer&) = delete;
    IRCWritePacer& operator=(const IRCWritePacer&) = delete;

    // Whether a line of that lane may be written now. Yes takes a paced line's share of the
    // budget, and the caller writes the line before it returns to the loop; no means `hold` it.
    [[nodiscard]] bool admit(Lane lane);
    // A line `admit` refused waits for its turn; its `write` runs from the loop, in order.
    void hold(Waiting line);
    // The connection ended: every waiting line is dropped, oldest first, and the next
    // connection starts with a whole burst.
    void reset();

    // Whether a device's line must be refused: `maximumWaiting` lines wait already.
    bool full() const { return waiting.size() >= maximumWaiting; }
    std::size_t waitingLines() const { return waiting.size(); }

private:
    // Whether a share of the budget is there now; `take` spends it.
    bool shareAvailable(platform::MonoTime now) const;
    void take(platform::MonoTime now);
    // Writes the waiting lines whose turn came, and arms the timer for the next one.
    void release();

    platform::Loop& loop;
    std::deque<Waiting> waiting;
    // The budget is spent up to here: a share is there while it is at most `burst - 1`
    // intervals ahead of now.
    platform::MonoTime spentUntil{};
    platform::TaskHandle nextTurn;
    bool releasing = false;
};

}  // namespace velkin::irc

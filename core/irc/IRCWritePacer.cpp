/*
 * Lets lines through at once while the budget and the queue allow, and otherwise releases them in
 * order from a loop timer. `admit` and `release` charge the same `spentUntil`, so direct and held
 * lines share one budget.
 */
#include "core/irc/IRCWritePacer.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace velkin::irc {

namespace {

// 4 s. From idle at 10 s, five lines move `spentUntil` to 15; the sixth finds 15 > 14 and waits 15
// - 4 - 10 = 1 s.
constexpr platform::Duration lead = IRCWritePacer::interval * (IRCWritePacer::burst - 1);

}  // namespace

bool IRCWritePacer::shareAvailable(platform::MonoTime now) const { return spentUntil <= now + lead; }

void IRCWritePacer::take(platform::MonoTime now) { spentUntil = std::max(spentUntil, now) + interval; }

bool IRCWritePacer::admit(Lane lane) {
    assert(loop.isOnLoop());
    if (lane == Lane::immediate) return true;
    // A line written before this one still waits: this one may not overtake it.
    if (!waiting.empty()) return false;
    if (lane == Lane::selfPaced) return true;
    const auto now = loop.now();
    if (!shareAvailable(now)) return false;
    take(now);
    return true;
}

void IRCWritePacer::hold(Waiting line) {
    assert(line.lane != Lane::immediate);
    waiting.push_back(std::move(line));
    if (!releasing && !nextTurn.active()) release();
}

void IRCWritePacer::release() {
    // A line written here may write another line: that one queues behind, in order.
    releasing = true;
    while (!waiting.empty()) {
        if (waiting.front().lane == Lane::paced) {
            const auto now = loop.now();
            if (!shareAvailable(now)) {
                nextTurn = loop.schedule(spentUntil - lead - now, [this] { release(); });
                break;
            }
            take(now);
        }
        // Taken off the queue before `write` runs, since that call may add to `waiting`.
        Waiting line = std::move(waiting.front());
        waiting.pop_front();
        line.write();
    }
    releasing = false;
}

void IRCWritePacer::reset() {
    nextTurn.cancel();
    spentUntil = {};
    // Swapped out first, so a `dropped` callback that calls back in cannot alter the list being
    // walked.
    std::deque<Waiting> dropped;
    dropped.swap(waiting);
    for (auto& line : dropped) line.dropped();
}

}  // namespace velkin::irc

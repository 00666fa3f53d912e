#pragma once
// A line that changes every channel of a nickname (QUIT, KILL, NICK) stores one activity
// line in each. The channels are walked a turn's share at a time, as the transport delivers
// lines (`IRCTransport::linesPerTurn`, `IRCTransport::turnBudget`): the client leaves the rest
// to the transport, which delivers nothing more from the connection until the walk is over.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/irc/IRCChannelMembership.h"
#include "core/platform/Loop.h"

namespace velkin::irc {

struct IRCMembershipWalk {
    std::vector<std::shared_ptr<IRCChannelMembership>> memberships;
    std::size_t next = 0;
    std::int64_t generation = 0;  // the connection the line came on
    // False when the line's handling must stop.
    std::function<bool(IRCChannelMembership&)> step;
    // Runs after the last membership.
    std::function<void()> finish;
    // Walked in one turn: our own rank in a renamed channel follows our new name only at
    // the end, which no device may see half done.
    bool oneTurn = false;

    // Steps through this turn's share of the memberships, skipping those closed meanwhile.
    // True when the walk is over: finished, or stopped by a step.
    bool advance(const platform::Loop& loop);
};

}  // namespace velkin::irc

#include "core/irc/IRCMembershipWalk.h"

#include "core/irc/IRCTransport.h"

namespace velkin::irc {

bool IRCMembershipWalk::advance(const platform::Loop& loop) {
    const auto started = loop.now();
    for (std::size_t done = 0; next < memberships.size(); ++done) {
        if (!oneTurn &&
            (done >= IRCTransport::linesPerTurn || (done > 0 && loop.now() - started >= IRCTransport::turnBudget)))
            return false;
        const auto membership = memberships[next++];
        // Closed by a device between two turns of the walk: nothing more is noted there.
        if (membership->retired) continue;
        if (!step(*membership)) return true;
    }
    finish();
    return true;
}

}  // namespace velkin::irc

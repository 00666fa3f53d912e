#include "core/access/ClosingConnections.h"

#include <cassert>
#include <utility>

namespace velkin::access {

ClosingConnections::ClosingConnections(std::size_t places) : limit(places) {
    // A newcomer always finds a place to take.
    assert(places > 0);
}

ClosingConnections::Ticket ClosingConnections::enter(std::function<void()> closeNow) {
    if (waiting.size() >= limit) {
        // Out of the map before its hook runs, so that the hook's own `leave` finds nothing.
        auto oldest = waiting.begin();
        auto ending = std::move(oldest->second);
        waiting.erase(oldest);
        if (ending) ending();
    }
    auto ticket = ++lastTicket;
    waiting.emplace(ticket, std::move(closeNow));
    return ticket;
}

void ClosingConnections::leave(Ticket ticket) { waiting.erase(ticket); }

}  // namespace velkin::access

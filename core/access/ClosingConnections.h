#pragma once
// Device connections on their way out: each has sent its close_notify and waits, for a
// second at most, for the peer's, holding its descriptor meanwhile. They are counted and
// bounded as the table's places are, so that peers which complete a handshake and never read
// hold no more descriptors than `places`, however fast they come: when every place is
// taken, the oldest wait ends at once (its connection closes without the peer's answer)
// and the newcomer takes its place. So with r connections closing a second, each waits at
// least places / r seconds, or its second, time enough for a peer that answers at all.
//
// Plain bookkeeping, no sockets: the caller's hook closes. On the loop only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

namespace velkin::access {

class ClosingConnections {
public:
    // Issued in order: a smaller ticket waits longer.
    using Ticket = std::uint64_t;

    explicit ClosingConnections(std::size_t places);

    // A connection starts its wait. `closeNow` ends it, should a newer one need the place: it
    // runs at most once, never after `leave`, and may call `leave` itself.
    Ticket enter(std::function<void()> closeNow);
    // The wait is over and the descriptor given back. A ticket whose wait was ended, or left
    // before, is ignored.
    void leave(Ticket ticket);

    std::size_t size() const { return waiting.size(); }
    std::size_t places() const { return limit; }

private:
    std::size_t limit;
    Ticket lastTicket = 0;
    // Oldest first.
    std::map<Ticket, std::function<void()>> waiting;
};

}  // namespace velkin::access

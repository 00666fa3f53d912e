#pragma once
// The writes on the loop outside line groups, each in a turn of the store's: while the store's
// thread starts its log over (a few syncs, holding SQLite's write lock), they wait here, in the
// order they came, and the loop serves everything else meanwhile; they run once it ended.
//
// Owned by the service, on its loop. What waits is one request's handling each (a device's
// change, a send's completion), so the connections' own limits bound them.

#include <deque>
#include <functional>
#include <memory>

namespace velkin::service {

class WriteTurns {
public:
    // A turn of the store's, or false while it takes none; each true is ended by `EndTurn`.
    using TryTurn = std::function<bool()>;
    using EndTurn = std::function<void()>;

    WriteTurns(TryTurn tryTurn, EndTurn endTurn);
    WriteTurns(const WriteTurns&) = delete;
    WriteTurns& operator=(const WriteTurns&) = delete;

    // Runs `write` in a turn now, or once the store takes writes again, after those waiting.
    void run(std::function<void()> write);
    // The store takes writes again.
    void resume();
    std::size_t waiting() const { return writes.size(); }

private:
    TryTurn tryTurn;
    EndTurn endTurn;
    std::deque<std::function<void()>> writes;
    // What a running write holds: a write may end the owner, and the rest then wait no more.
    std::shared_ptr<WriteTurns*> anchor = std::make_shared<WriteTurns*>(this);
};

}  // namespace velkin::service

#pragma once
// Counts the read states that requests wait for (the whole state, a full sync reply, a
// history page, a mark behind the newest line, a push badge), a bounded step of the store
// per turn of the loop, so that a history of many unread lines never holds the loop long.
//
// Owned by the service, on its loop. One budget of lines and statements per turn serves
// every waiting request together: a dozen requests waiting cost a turn what one does. The
// budget goes to the requests in the order they came, so the oldest always moves on and none
// starves; a later one is still answered in the same turn once what it needs is counted.
// A turn starts when the loop runs the counting's own task, so what requests count at once,
// in the turns of their callers, comes out of the same budget until that task runs.
//
// A conversation that left while requests waited for it (closed, or its network removed) is
// not counted any further: its count under way was dropped with it, and counting it again
// would cache a read state for a conversation that no longer exists.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/platform/Future.h"
#include "core/platform/Loop.h"
#include "core/store/ReadState.h"

namespace velkin::store {
class Store;
}

namespace velkin::service {

class ReadStateCounting {
public:
    // Whether a conversation still exists.
    using Held = std::function<bool(const std::string& scope)>;

    ReadStateCounting(platform::Loop& loop, store::Store& store, Held held);
    // Requests still waiting fail: the service is going away.
    ~ReadStateCounting();
    ReadStateCounting(const ReadStateCounting&) = delete;
    ReadStateCounting& operator=(const ReadStateCounting&) = delete;

    // Settles once the read state of every conversation of `scopes` that still exists is
    // cached, or with the store's failure. Settled at once when they are, or when what is
    // left of this turn's budget finishes them.
    Future<void> counted(std::vector<std::string> scopes);

    // A conversation's read state for the journal beside a change: the cached one, or none
    // while its count (which `count` starts) is under way; `journal` then gets it once the
    // count is done, once however many changes asked meanwhile. A count that fails leaves it
    // uncached, and the next full reply reports the failure.
    std::optional<store::ReadState> forJournal(const std::string& scope, const std::function<Future<void>()>& count,
                                               std::function<void(const store::ReadState&)> journal);

    // Statements a turn runs at most: a small conversation takes a few each.
    static constexpr int maximumCountsPerTurn = 32;

private:
    struct Waiter {
        std::vector<std::string> scopes;
        std::size_t next = 0;  // every scope before it is cached or gone
        platform::Promise<void> promise;
    };

    // Moves the waiter on as far as the turn's budget lets it; true once it has all it
    // waits for.
    Result<bool> advance(Waiter& waiter);
    // Settles the waiter when it is done or failed; true when it is settled.
    bool settleIfDone(Waiter& waiter);
    // Gives every waiter, oldest first, what is left of the turn's budget.
    void serveWaiters();
    // Starts a new turn on the loop's next round, unless one is posted already: while
    // requests wait or this turn's budget is partly spent.
    void postTurnIfNeeded();
    void turn();

    platform::Loop& loop;
    store::Store& store;
    Held held;
    std::list<Waiter> waiters;  // in the order the requests came
    std::int64_t linesLeft;
    int countsLeft = maximumCountsPerTurn;
    bool turnPosted = false;
    // The conversations whose read state the journal gets once their count ends.
    std::set<std::string> journalledWhenCounted;
    // What the posted turn holds: it expires with the counting.
    std::shared_ptr<ReadStateCounting*> anchor;
};

}  // namespace velkin::service

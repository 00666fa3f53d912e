#pragma once
// The writes on the loop outside line groups, each in a turn of the store's: while the store's
// thread starts its log over (a few syncs, holding SQLite's write lock), they wait here, in the
// order they came, and the loop serves everything else meanwhile; they run once it ended.
//
// The one road of those writes: a device's change, a send's completion, a server's answer to
// one, a connection's status line and each step of background work. A commit of the loop's
// outside a turn or a group ends a tested build (store::Store::requireWriteTurns).
//
// Owned by the service, on its loop. What waits is one request's handling each, or one step
// of each background concern, so the connections' own limits bound them.

#include <deque>
#include <functional>
#include <memory>
#include <utility>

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
    // Asked from inside a running write, it is part of that write: it runs at once, nested in
    // its turn, ahead of any still waiting, so that a write does the same whether or not a
    // start-over held it back.
    void run(std::function<void()> write);
    // What a write of work that may end first (a background step) holds: dropping it drops
    // the write unless it ran.
    class Pending {
    public:
        Pending() = default;
        // The write waits for its turn.
        bool waiting() const { return waits && *waits; }

    private:
        friend class WriteTurns;
        explicit Pending(std::shared_ptr<bool> waits) : waits(std::move(waits)) {}
        std::shared_ptr<bool> waits;
    };
    // Runs `write` as `run` does while the returned `Pending` lives.
    [[nodiscard]] Pending runHeld(std::function<void()> write);
    // The store takes writes again.
    void resume();
    std::size_t waiting() const { return writes.size(); }

private:
    TryTurn tryTurn;
    EndTurn endTurn;
    std::deque<std::function<void()>> writes;
    bool running = false;  // a write runs in this owner's turn
    // What a running write holds: a write may end the owner, and the rest then wait no more.
    std::shared_ptr<WriteTurns*> anchor = std::make_shared<WriteTurns*>(this);
};

}  // namespace velkin::service

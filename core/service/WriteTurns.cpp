#include "core/service/WriteTurns.h"

#include <utility>

namespace velkin::service {

WriteTurns::WriteTurns(TryTurn tryTurn, EndTurn endTurn) : tryTurn(std::move(tryTurn)), endTurn(std::move(endTurn)) {}

void WriteTurns::run(std::function<void()> write) {
    if (running) return write();
    writes.push_back(std::move(write));
    if (writes.size() == 1) resume();
}

WriteTurns::Pending WriteTurns::runHeld(std::function<void()> write) {
    auto waits = std::make_shared<bool>(true);
    run([held = std::weak_ptr(waits), write = std::move(write)] {
        auto waits = held.lock();
        if (!waits || !*waits) return;
        *waits = false;
        write();
    });
    return Pending(std::move(waits));
}

void WriteTurns::resume() {
    if (running || writes.empty() || !tryTurn()) return;
    // A copy: a write may end the owner, whose turn still ends.
    const auto end = endTurn;
    std::weak_ptr<WriteTurns*> alive = anchor;
    // Those waiting now run in this one turn.
    running = true;
    while (!alive.expired() && !writes.empty()) {
        auto write = std::move(writes.front());
        writes.pop_front();
        write();
    }
    if (!alive.expired()) running = false;
    end();
}

}  // namespace velkin::service

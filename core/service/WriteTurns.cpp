#include "core/service/WriteTurns.h"

#include <utility>

namespace velkin::service {

WriteTurns::WriteTurns(TryTurn tryTurn, EndTurn endTurn) : tryTurn(std::move(tryTurn)), endTurn(std::move(endTurn)) {}

void WriteTurns::run(std::function<void()> write) {
    writes.push_back(std::move(write));
    if (writes.size() == 1) resume();
}

void WriteTurns::resume() {
    if (writes.empty() || !tryTurn()) return;
    // A copy: a write may end the owner, whose turn still ends.
    const auto end = endTurn;
    std::weak_ptr<WriteTurns*> alive = anchor;
    // Those waiting now run in this one turn; a write may queue another, which runs here too.
    while (!alive.expired() && !writes.empty()) {
        auto write = std::move(writes.front());
        writes.pop_front();
        write();
    }
    end();
}

}  // namespace velkin::service

#pragma once
// The write turns of a store whose thread the test pretends is starting the log over: while
// `startingOver`, every turn is refused, and `asked` counts the turns asked for, so that a
// test sees a step waiting for the wake-up instead of asking again.

#include <memory>

#include "core/service/WriteTurns.h"
#include "core/store/Store.h"

namespace velkin::service::testing {

struct StartOverTurns {
    // The store may be opened after this is made: it is read only when a turn is asked for.
    explicit StartOverTurns(const std::unique_ptr<store::Store>& store) : store(store) {}

    const std::unique_ptr<store::Store>& store;
    bool startingOver = false;
    int asked = 0;
    WriteTurns turns{[this] {
                         ++asked;
                         return !startingOver && store->tryWriteTurn();
                     },
                     [this] { store->endWriteTurn(); }};
};

}  // namespace velkin::service::testing

#pragma once
// Indexes the lines a line group's commit left without search entries, a bounded batch per
// turn of the loop, until none is left. After a failed batch it tries again later, the wait
// doubling from a second up to a minute, so a failure that lasts costs one small
// transaction a minute; the lines stay queued in the file meanwhile, and the next start
// indexes them in any case (`store::Store::searchIndexBehind`).
//
// Owned by the service, on its loop. Requests coalesce with a catch-up under way.

#include "core/platform/Loop.h"
#include "core/service/WriteTurns.h"

namespace velkin::store {
class Store;
}

namespace velkin::service {

class SearchIndexCatchUp {
public:
    // Lines indexed per turn of the loop: a few milliseconds of work.
    static constexpr int linesPerStep = 256;

    SearchIndexCatchUp(platform::Loop& loop, store::Store& store, WriteTurns& turns);

    // Starts catching up on a later turn of the loop, unless a catch-up is under way
    // (waiting to try again included).
    void request();
    // Cancels a catch-up under way; later requests are ignored.
    void shutdown();

private:
    void schedule(platform::Duration delay);
    void step();
    void stepInTurn();

    platform::Loop& loop;
    store::Store& store;
    WriteTurns& turns;
    platform::TaskHandle task;
    WriteTurns::Pending turn;  // a step that waits for its turn
    platform::Duration retry{};  // the wait after the last failed batch; zero after a success
    bool stopped = false;
};

}  // namespace velkin::service

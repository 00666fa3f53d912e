#pragma once
// Makes removed history unrecoverable from the file: after lines are deleted, empties the
// write-ahead log (which keeps the pages from before the deletion). The full-text index
// drops a deleted line's words at the deletion, except after a bulk removal and in a file
// whose index may carry delete markers, which owe the index written afresh
// (`store::Store::rebuildSearchIndexStep`), a bounded step per turn of the loop with the
// copy of the log into the file on turns between, and the log emptied again after it. A
// deletion's pages leave the log before the rebuild.
//
// Owned by the service, on its loop. Requests coalesce: a purge under way takes whatever
// the newest deletion left as well, since it only stops once nothing is owed. The copies
// and the emptying of the log are the store's thread's once it syncs the log (the loop
// never syncs the file): the purge asks for them and goes on when told. A purge that
// cannot finish (another process reads from before the deletion, so the log cannot be
// emptied yet; a failing step) tries again after a pause that doubles up to a minute, for
// as long as it takes: the deleted lines are gone from every answer already, only their
// bytes wait. What a stop leaves undone, the next start finds owed in the file
// (`store::Store::purgeOwing`).

#include <functional>
#include <memory>

#include "core/platform/APIError.h"
#include "core/platform/Loop.h"
#include "core/service/WriteTurns.h"

namespace velkin::store {
class Store;
}

namespace velkin::service {

class RemovedTextScrubber {
public:
    RemovedTextScrubber(platform::Loop& loop, store::Store& store, WriteTurns& turns);

    // Starts a purge on a later turn of the loop, unless one is under way (waiting to try
    // again included).
    void request();
    // True from a request until the log is emptied, waits to try again, for a write turn and
    // for the store's thread's copies included.
    bool running() const { return task.active() || turn.waiting() || copyAwaited; }
    // Cancels a purge under way; later requests are ignored.
    void shutdown();

private:
    // Each in a write turn: while the store's thread starts its log over, it waits.
    void step();
    void stepInTurn();
    // The copy of the log into the file between two steps of the rebuild.
    void copyBack();
    void tryAgainLater();
    // The store's thread copies the log back (or empties it, `emptying`); `then` runs once it
    // is told, on the loop, unless the purge was shut down meanwhile.
    void awaitCopy(bool emptying, std::function<void(const Status&)> then);

    platform::Loop& loop;
    store::Store& store;
    WriteTurns& turns;
    platform::TaskHandle task;
    WriteTurns::Pending turn;  // a step that waits for its turn
    // Attempts in a row that could not finish; none once one does.
    int failures = 0;
    // A purge was requested since the log was last emptied: it is emptied before the next
    // rebuild step.
    bool emptyLogFirst = false;
    bool copyAwaited = false;
    bool stopped = false;
    // What the store's answers hold: it expires with the purge.
    std::shared_ptr<RemovedTextScrubber*> anchor = std::make_shared<RemovedTextScrubber*>(this);
};

}  // namespace velkin::service

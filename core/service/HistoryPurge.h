#pragma once
// Makes removed history unrecoverable from the file: after lines are deleted, empties the
// write-ahead log (which keeps the pages from before the deletion). The full-text index
// drops a deleted line's words at the deletion, except in a file indexed before it did and
// after a clean-up or retention removal, which only mark them: those owe a full merge of the
// index, done first, a step per turn of the loop, until a step finds nothing left to merge.
//
// Owned by the service, on its loop. Requests coalesce: a purge under way merges whatever
// the newest deletion left as well, since it only stops once nothing is left to merge. A
// failing step ends the purge silently: the deleted lines are gone from every answer
// already, and the next request starts over.

#include "core/platform/Loop.h"

namespace velkin::store {
class Store;
}

namespace velkin::service {

class HistoryPurge {
public:
    HistoryPurge(platform::Loop& loop, store::Store& store);

    // Starts a purge on a later turn of the loop, unless one is under way.
    void request();
    // True from a request until the log is emptied (or a step failed).
    bool running() const { return task.active(); }
    // Cancels a purge under way; later requests are ignored.
    void shutdown();

private:
    void step();

    platform::Loop& loop;
    store::Store& store;
    platform::TaskHandle task;
    bool stopped = false;
};

}  // namespace velkin::service

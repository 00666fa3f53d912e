#pragma once
// Erases the history of removed conversations and networks, one batch per turn of the loop
// after the removal has answered, so that connections and devices are served in between.
// The store keeps the queue of what waits; once it is empty after erasing anything, the
// purge (RemovedTextScrubber) takes the lines' last traces out of the file.
//
// Owned by the service, on its loop. A failed batch was rolled back and leaves the queue in
// the file: the next removal or the next start goes on from it. Nothing device-visible
// depends on these lines.

#include "core/platform/Loop.h"
#include "core/service/WriteTurns.h"

namespace velkin::store {
class Store;
}

namespace velkin::service {

class RemovedTextScrubber;

class RemovedConversationEraser {
public:
    RemovedConversationEraser(platform::Loop& loop, store::Store& store, WriteTurns& turns, RemovedTextScrubber& scrubber);

    // Erases on a later turn until no line waits; requests coalesce with a run under way.
    void request();
    // Cancels a run under way; later requests are ignored.
    void shutdown();

private:
    void eraseBatch();
    void eraseBatchInTurn();

    platform::Loop& loop;
    store::Store& store;
    WriteTurns& turns;
    RemovedTextScrubber& scrubber;
    platform::TaskHandle task;
    WriteTurns::Pending turn;  // a batch that waits for its turn
    bool erased = false;  // a batch erased lines since the last purge request
    bool stopped = false;
};

}  // namespace velkin::service

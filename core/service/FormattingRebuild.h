#pragma once
// Rebuilds the code blocks of conversations whose fences an edit or a deletion changed, one
// slice per turn of the loop, so that a long conversation never holds it.
//
// Owned by the service, on its loop. The store keeps the marks of the conversations that
// wait, so a rebuild cut short goes on at the next request or the next start. Until it has
// caught up, devices see the marked conversations without code blocks: they reload when a
// rebuild is requested and once each conversation is done. A failed slice is reported
// nowhere: devices reload what they have and the marks stay.

#include "core/platform/APIError.h"
#include "core/platform/Loop.h"
#include "core/service/WriteTurns.h"

namespace velkin::store {
class Store;
}

namespace velkin::service {

class SyncJournal;

class FormattingRebuild {
public:
    FormattingRebuild(platform::Loop& loop, store::Store& store, WriteTurns& turns, SyncJournal& journal);

    // Starts rebuilding on a later turn while conversations are marked, unless a rebuild is
    // under way. Fails with the store's error.
    Status request();
    // Cancels a rebuild under way; later requests are ignored.
    void shutdown();

private:
    enum class Continuing : bool { no, yes };
    // Schedules the next slice while conversations are marked, devices reloading first
    // unless the rebuild is continuing.
    Status schedule(Continuing continuing);
    void rebuildSlice();
    void rebuildSliceInTurn();

    platform::Loop& loop;
    store::Store& store;
    WriteTurns& turns;
    SyncJournal& journal;
    platform::TaskHandle task;
    WriteTurns::Pending turn;  // a slice that waits for its turn
    bool stopped = false;
};

}  // namespace velkin::service

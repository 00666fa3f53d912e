#include "core/service/FormattingRebuild.h"

#include <chrono>

#include "core/service/SyncJournal.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

constexpr int rebuildSliceLines = 256;
constexpr platform::Duration rebuildPause = std::chrono::milliseconds(1);

}  // namespace

FormattingRebuild::FormattingRebuild(platform::Loop& loop, store::Store& store, WriteTurns& turns,
                                     SyncJournal& journal)
    : loop(loop), store(store), turns(turns), journal(journal) {}

Status FormattingRebuild::request() { return schedule(Continuing::no); }

void FormattingRebuild::shutdown() {
    stopped = true;
    task.cancel();
    turn = {};
}

Status FormattingRebuild::schedule(Continuing continuing) {
    if (stopped) return {};
    auto waiting = TRY(store.pendingInteractionFormattingScopes());
    if (waiting.empty()) return {};
    // Until the rebuild has caught up, devices see the marked conversations without code
    // blocks; what they hold may still show the old ones.
    if (continuing == Continuing::no) journal.invalidate();
    if (task.active() || turn.waiting()) return {};
    // The task handle disarms the slice when the rebuild goes away, so `this` stays valid.
    task = loop.schedule(rebuildPause, [this] { rebuildSlice(); });
    return {};
}

void FormattingRebuild::rebuildSlice() {
    task = {};
    // Not while the store's thread starts its log over: the slice would wait for its lock.
    // The pending turn drops the slice with the rebuild, so `this` stays valid.
    turn = turns.runHeld([this] { rebuildSliceInTurn(); });
}

void FormattingRebuild::rebuildSliceInTurn() {
    auto waiting = store.pendingInteractionFormattingScopes();
    if (!waiting || waiting->empty()) return journal.invalidate();
    auto more = store.rebuildInteractionFormatting(waiting->front(), rebuildSliceLines);
    if (!more) return journal.invalidate();
    if (!*more) journal.invalidate();  // this conversation is done: devices reload it
    if (auto scheduled = schedule(Continuing::yes); !scheduled) journal.invalidate();
}

}  // namespace velkin::service

#include "core/service/RemovedConversationEraser.h"

#include <chrono>
#include <utility>

#include "core/service/RemovedTextScrubber.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

constexpr platform::Duration erasurePause = std::chrono::milliseconds(1);

}  // namespace

RemovedConversationEraser::RemovedConversationEraser(platform::Loop& loop, store::Store& store, WriteTurns& turns,
                                                     RemovedTextScrubber& scrubber)
    : loop(loop), store(store), turns(turns), scrubber(scrubber) {}

void RemovedConversationEraser::request() {
    // The task handle disarms the batch when the erasure goes away, so `this` stays valid.
    if (!stopped && !task.active() && !turn.waiting()) task = loop.schedule(erasurePause, [this] { eraseBatch(); });
}

void RemovedConversationEraser::eraseBatch() {
    task = {};
    // Not while the store's thread starts its log over: the batch would wait for its lock.
    // The pending turn drops the batch with the eraser, so `this` stays valid.
    turn = turns.runHeld([this] { eraseBatchInTurn(); });
}

void RemovedConversationEraser::eraseBatchInTurn() {
    auto more = store.eraseQueuedHistory(store::Store::erasureBatchLines);
    if (!more) return;
    if (*more) {
        erased = true;
        return request();
    }
    // The erased lines' pages from before their deletion stay in the write-ahead log
    // until the purge is through.
    if (std::exchange(erased, false)) scrubber.request();
}

void RemovedConversationEraser::shutdown() {
    stopped = true;
    task.cancel();
    turn = {};
}

}  // namespace velkin::service

#include "core/service/HistoryErasure.h"

#include <chrono>
#include <utility>

#include "core/service/HistoryPurge.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

constexpr platform::Duration erasurePause = std::chrono::milliseconds(1);

}  // namespace

HistoryErasure::HistoryErasure(platform::Loop& loop, store::Store& store, HistoryPurge& purge)
    : loop(loop), store(store), purge(purge) {}

void HistoryErasure::request() {
    // The task handle disarms the batch when the erasure goes away, so `this` stays valid.
    if (!stopped && !task.active()) task = loop.schedule(erasurePause, [this] { eraseBatch(); });
}

void HistoryErasure::eraseBatch() {
    task = {};
    auto more = store.eraseQueuedHistory(store::Store::erasureBatchLines);
    if (!more) return;
    if (*more) {
        erased = true;
        return request();
    }
    // The erased lines' pages from before their deletion stay in the write-ahead log
    // until the purge is through.
    if (std::exchange(erased, false)) purge.request();
}

void HistoryErasure::shutdown() {
    stopped = true;
    task.cancel();
}

}  // namespace velkin::service

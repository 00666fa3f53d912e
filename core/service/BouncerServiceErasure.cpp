// The history of removed networks, erased a batch per turn of the loop after the removal
// has answered, so that connections and devices are served in between.

#include <chrono>
#include <utility>

#include "core/service/BouncerService.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

constexpr platform::Duration erasurePause = std::chrono::milliseconds(1);

}  // namespace

void BouncerService::scheduleHistoryErasure() {
    if (historyStorageStopped || historyErasureTask.active()) return;
    WeakAnchor service = anchor;
    historyErasureTask = loop.schedule(erasurePause, [service] {
        if (auto owner = service.lock()) (*owner)->eraseHistoryBatch();
    });
}

void BouncerService::eraseHistoryBatch() {
    historyErasureTask = {};
    auto more = store.eraseQueuedHistory(store::Store::erasureBatchLines);
    // A failed batch was rolled back and the queue is still in the file: the next removal
    // or the next start goes on from it. Nothing device-visible depends on these lines.
    if (!more) return;
    if (!*more) {
        // The erased lines' pages from before their deletion stay in the write-ahead log
        // until the purge is through.
        if (std::exchange(historyErasureRan, false)) requestHistoryPurge();
        return;
    }
    historyErasureRan = true;
    scheduleHistoryErasure();
}

void BouncerService::requestHistoryPurge() {
    checkLoop();
    purge->request();
}

}  // namespace velkin::service

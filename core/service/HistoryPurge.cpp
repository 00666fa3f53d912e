#include "core/service/HistoryPurge.h"

#include "core/store/Store.h"

namespace velkin::service {

namespace {

// Between steps other tasks run.
constexpr platform::Duration purgeStepPause = std::chrono::milliseconds(1);

}  // namespace

HistoryPurge::HistoryPurge(platform::Loop& loop, store::Store& store) : loop(loop), store(store) {}

void HistoryPurge::request() {
    if (stopped || task.active()) return;
    // The task handle disarms the step when the purge goes away, so `this` stays valid.
    task = loop.schedule(purgeStepPause, [this] { step(); });
}

void HistoryPurge::shutdown() {
    stopped = true;
    task.cancel();
}

void HistoryPurge::step() {
    // A group of lines is committed within the task that opened it, so none is open here.
    auto wrote = store.mergeSearchIndexStep();
    if (!wrote) return;
    if (*wrote) {
        task = loop.schedule(purgeStepPause, [this] { step(); });
        return;
    }
    (void)store.truncateWriteAheadLog();
}

}  // namespace velkin::service

#include "core/service/HistoryPurge.h"

#include <algorithm>

#include "core/store/Store.h"

namespace velkin::service {

namespace {

// Between steps other tasks run.
constexpr platform::Duration purgeStepPause = std::chrono::milliseconds(1);
// After an attempt that could not finish: a reader that held the log's old pages is
// usually gone within a second; one that stays is asked after again at most once a minute.
constexpr platform::Duration purgeFirstRetryPause = std::chrono::seconds(1);
constexpr platform::Duration purgeLongestRetryPause = std::chrono::minutes(1);

}  // namespace

HistoryPurge::HistoryPurge(platform::Loop& loop, store::Store& store) : loop(loop), store(store) {}

void HistoryPurge::request() {
    if (stopped) return;
    emptyLogFirst = true;
    if (task.active()) return;
    // The task handle disarms the step when the purge goes away, so `this` stays valid.
    task = loop.schedule(purgeStepPause, [this] { step(); });
}

void HistoryPurge::shutdown() {
    stopped = true;
    task.cancel();
}

void HistoryPurge::step() {
    // A group of lines is committed within the task that opened it, so none is open here.
    // A deletion's pages leave the log at once; an older file's merge may take minutes.
    if (emptyLogFirst && store.searchMergeOwing()) {
        if (!store.truncateWriteAheadLog()) return tryAgainLater();
        emptyLogFirst = false;
    }
    auto wrote = store.mergeSearchIndexStep();
    if (wrote && *wrote) {
        task = loop.schedule(purgeStepPause, [this] { step(); });
        return;
    }
    if (!wrote || !store.truncateWriteAheadLog()) {
        tryAgainLater();
        return;
    }
    emptyLogFirst = false;
    failures = 0;
}

void HistoryPurge::tryAgainLater() {
    const auto doublings = std::min(failures++, 6);
    const auto pause = std::min<platform::Duration>(purgeFirstRetryPause * (1 << doublings), purgeLongestRetryPause);
    task = loop.schedule(pause, [this] { step(); });
}

}  // namespace velkin::service

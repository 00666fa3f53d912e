#include "core/service/RemovedTextScrubber.h"

#include <algorithm>
#include <utility>

#include "core/irc/IRCTransport.h"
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

RemovedTextScrubber::RemovedTextScrubber(platform::Loop& loop, store::Store& store, WriteTurns& turns)
    : loop(loop), store(store), turns(turns) {}

void RemovedTextScrubber::request() {
    if (stopped) return;
    emptyLogFirst = true;
    if (running()) return;
    // The task handle disarms the step when the purge goes away, so `this` stays valid.
    task = loop.schedule(purgeStepPause, [this] { step(); });
}

void RemovedTextScrubber::shutdown() {
    stopped = true;
    task.cancel();
    turn = {};
}

void RemovedTextScrubber::step() {
    task = {};
    // Not while the store's thread starts its log over: the step would wait for its lock.
    // The pending turn drops the step with the purge, so `this` stays valid.
    turn = turns.runHeld([this] { stepInTurn(); });
}

void RemovedTextScrubber::stepInTurn() {
    // A group of lines is committed within the task that opened it, so none is open here.
    // A deletion's pages leave the log at once; the index's rebuild may take a minute.
    if (emptyLogFirst && store.searchRebuildOwing()) {
        // A request meanwhile asks for it again.
        emptyLogFirst = false;
        return awaitCopy(true, [this](const Status& emptied) {
            if (!emptied) {
                emptyLogFirst = true;
                return tryAgainLater();
            }
            task = loop.schedule(purgeStepPause, [this] { step(); });
        });
    }
    const auto started = loop.now();
    auto more = store.rebuildSearchIndexStep([&] { return loop.now() - started >= irc::IRCTransport::turnBudget; });
    if (more && *more) {
        // The copy of the log back into the file, asked of the store on a turn of its own.
        task = loop.schedule(purgeStepPause, [this] { copyBack(); });
        return;
    }
    if (!more) return tryAgainLater();
    const bool requested = std::exchange(emptyLogFirst, false);
    awaitCopy(true, [this, requested](const Status& emptied) {
        if (!emptied) {
            emptyLogFirst = emptyLogFirst || requested;
            return tryAgainLater();
        }
        failures = 0;
        // A deletion asked for a purge while the log was emptied: its pages may be in the new
        // log.
        if (emptyLogFirst) task = loop.schedule(purgeStepPause, [this] { step(); });
    });
}

void RemovedTextScrubber::copyBack() {
    awaitCopy(false, [this](const Status& copied) {
        if (!copied) return tryAgainLater();
        task = loop.schedule(purgeStepPause, [this] { step(); });
    });
}

void RemovedTextScrubber::awaitCopy(bool emptying, std::function<void(const Status&)> then) {
    copyAwaited = true;
    auto told = [weak = std::weak_ptr(anchor), then = std::move(then)](const Status& copied) {
        auto owner = weak.lock();
        if (!owner) return;
        auto& self = **owner;
        self.copyAwaited = false;
        if (!self.stopped) then(copied);
    };
    if (emptying)
        store.emptyWriteAheadLog(std::move(told));
    else
        store.checkpointLogStep(std::move(told));
}

void RemovedTextScrubber::tryAgainLater() {
    const auto doublings = std::min(failures++, 6);
    const auto pause = std::min<platform::Duration>(purgeFirstRetryPause * (1 << doublings), purgeLongestRetryPause);
    task = loop.schedule(pause, [this] { step(); });
}

}  // namespace velkin::service

#include "core/service/BatchedHistoryRemover.h"

#include <chrono>
#include <optional>
#include <utility>

#include <unistd.h>

#include "core/irc/IRCTransport.h"
#include "core/service/RemovedTextScrubber.h"
#include "core/service/SyncJournal.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

constexpr platform::Duration retentionFirstPass = std::chrono::seconds(30);
constexpr platform::Duration retentionInterval = std::chrono::seconds(3600);
// How often a removal's batches start a new journal epoch at most.
constexpr platform::Duration epochInterval = std::chrono::seconds(1);

// The pass answers nobody, so a failure would otherwise go unseen while devices are still
// told the period is in force. One write, as every line of the daemon's log.
void logRetentionFailure(const APIError& error) {
    const std::string line = "velkin: history retention pass failed: " + error.description + "\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

APIError shuttingDown() { return APIError{503, "History cleanup paused while the bouncer shuts down."}; }

}  // namespace

struct BatchedHistoryRemover::Run {
    store::Store::HistoryRemovalFilter filter;
    std::function<Status()> reauthorize;
    Promise<void> promise;
    bool removedAny = false;
    bool bulk = false;  // the store removes in bulk mode for this run
    // Batches removed lines devices could see since the journal's last new epoch.
    bool epochOwed = false;
    std::optional<platform::MonoTime> lastEpoch;
};

BatchedHistoryRemover::BatchedHistoryRemover(platform::Loop& loop, store::Store& store, WriteTurns& turns,
                                             SyncJournal& journal, RemovedTextScrubber& scrubber)
    : loop(loop),
      store(store),
      turns(turns),
      journal(journal),
      scrubber(scrubber),
      anchor(std::make_shared<BatchedHistoryRemover*>(this)) {}

BatchedHistoryRemover::~BatchedHistoryRemover() {
    if (waiting) waiting->promise.fail(shuttingDown());
}

void BatchedHistoryRemover::startRetention() { scheduleRetention(retentionFirstPass); }

bool BatchedHistoryRemover::claim() {
    if (claimed) return false;
    claimed = true;
    return true;
}

void BatchedHistoryRemover::shutdown() {
    stopped = true;
    retentionTask.cancel();
    // A removal under way may not get to its end before the service goes; its failure would
    // change nothing here: the next opening finds the rebuild owed.
    [[maybe_unused]] auto single = store.setRemovalMode(store::Store::RemovalMode::single);
}

void BatchedHistoryRemover::scheduleRetention(platform::Duration delay) {
    // The task handle disarms the pass when the removal goes away, so `this` stays valid.
    retentionTask = loop.schedule(delay, [this] { runRetention(); });
}

void BatchedHistoryRemover::runRetention() {
    if (stopped) return;
    if (claimed) return scheduleRetention(retentionInterval);
    auto policy = store.historyPolicy();
    if (!policy) {
        logRetentionFailure(policy.error());
        return scheduleRetention(retentionInterval);
    }
    if (!policy->retentionDays) return scheduleRetention(retentionInterval);
    auto through = store.historyHighWatermark(std::nullopt);
    if (!through) {
        logRetentionFailure(through.error());
        return scheduleRetention(retentionInterval);
    }
    claimed = true;
    const double now = std::chrono::duration<double>(loop.wallNow().time_since_epoch()).count();
    const double cutoff = now - *policy->retentionDays * 86400.0;
    remove(std::nullopt, *through, cutoff, {}).onSettled([weak = std::weak_ptr(anchor)](Result<void> removed) {
        auto owner = weak.lock();
        if (!owner) return;
        auto& self = **owner;
        self.claimed = false;
        // A pass cut short by the shutdown is no failure worth a line.
        if (!removed && !self.stopped) logRetentionFailure(removed.error());
        self.scheduleRetention(retentionInterval);
    });
}

Future<void> BatchedHistoryRemover::remove(std::optional<std::string> scope, std::int64_t through,
                                    std::optional<double> cutoff, std::function<Status()> reauthorize) {
    auto [promise, future] = makePromise<void>(loop);
    auto run = std::make_shared<Run>(
        Run{{std::move(scope), through, cutoff}, std::move(reauthorize), std::move(promise)});
    schedule(run, Step::begin);
    return std::move(future);
}

void BatchedHistoryRemover::schedule(const std::shared_ptr<Run>& run, Step step) {
    // The first batch never runs inside the caller; each later one, and each step of upkeep,
    // on a turn of its own.
    loop.execute([weak = std::weak_ptr(anchor), run, step] {
        auto owner = weak.lock();
        if (!owner) {
            run->promise.fail(shuttingDown());
            return;
        }
        auto& self = **owner;
        // Once stopped, a step only ends the removal.
        if (self.stopped) return self.runStep(run, step);
        self.awaitTurn(run, step);
    });
}

void BatchedHistoryRemover::awaitTurn(const std::shared_ptr<Run>& run, Step step) {
    // Not while the store's thread starts its log over: the step would wait for its lock.
    // One removal at a time, so one step waits; the pending turn drops it with the removal.
    waiting = run;
    turn = turns.runHeld([this, step] { runStep(std::exchange(waiting, nullptr), step); });
}

void BatchedHistoryRemover::runStep(const std::shared_ptr<Run>& run, Step step) {
    switch (step) {
        case Step::begin: return begin(run);
        case Step::batch: return removeBatch(run);
        case Step::checkpoint: return checkpoint(run);
    }
}

void BatchedHistoryRemover::begin(const std::shared_ptr<Run>& run) {
    if (stopped) return end(*run, shuttingDown());
    // Dropping each line's words at its deletion costs up to a millisecond and a half a line
    // on a large index, where the purge afterwards writes the kept lines' index afresh: a
    // removal of more than a batch runs in bulk from its first batch on, whose exact
    // deletions would otherwise leave many rewritten pages of the index for the copy of the
    // log into the file. One that a batch takes whole keeps the exact deletion, and a purge
    // without the rebuild.
    auto large = store.historyRemovalExceeds(run->filter, store::Store::removalBatchLines);
    if (!large) return end(*run, large.error());
    if (*large) {
        if (auto bulk = store.setRemovalMode(store::Store::RemovalMode::bulk); !bulk) return end(*run, bulk.error());
        run->bulk = true;
    }
    schedule(run, Step::batch);
}

void BatchedHistoryRemover::removeBatch(const std::shared_ptr<Run>& run) {
    if (stopped) return end(*run, shuttingDown());
    if (run->reauthorize) {
        if (auto allowed = run->reauthorize(); !allowed) return end(*run, allowed.error());
    }
    // A batch takes at most a turn's budget, past which other work waits too long (see
    // `store::Store::removeHistoryBatch`).
    const auto started = loop.now();
    auto removed = store.removeHistoryBatch(run->filter, store::Store::removalBatchLines, [&] {
        return loop.now() - started >= irc::IRCTransport::turnBudget;
    });
    if (!removed) return end(*run, removed.error());
    if (removed->lines > 0) run->removedAny = true;
    // Lines of closed conversations left devices' history when the conversation did.
    if (removed->history > 0) run->epochOwed = true;
    // A new epoch answers every device's waiting poll with the whole state, which the device
    // asks for again at once: once a batch, a large removal would have each device fetch the
    // whole state a hundred times a second. Devices see the removal at most a second late;
    // its end starts the last epoch.
    if (run->epochOwed && (!run->lastEpoch || loop.now() - *run->lastEpoch >= epochInterval)) {
        journal.invalidate();
        run->epochOwed = false;
        run->lastEpoch = loop.now();
    }
    if (!removed->more) return end(*run, {});
    // An exact removal's batch that ran out of time goes on exactly: its upkeep is SQLite's.
    schedule(run, run->bulk ? Step::checkpoint : Step::batch);
}

void BatchedHistoryRemover::checkpoint(const std::shared_ptr<Run>& run) {
    if (stopped) return end(*run, shuttingDown());
    // The store's thread copies; the next batch waits to be told, so that the log stays short,
    // and other work runs meanwhile.
    store.checkpointLogStep([weak = std::weak_ptr(anchor), run](const Status& copied) {
        auto owner = weak.lock();
        if (!owner) {
            run->promise.fail(shuttingDown());
            return;
        }
        auto& self = **owner;
        if (!copied) return self.end(*run, copied.error());
        self.schedule(run, Step::batch);
    });
}

void BatchedHistoryRemover::end(Run& run, Status outcome) {
    if (run.epochOwed) {
        run.epochOwed = false;
        journal.invalidate();
    }
    if (run.bulk) {
        // Left in bulk mode, deletions of single lines would keep their words until the
        // next opening; a failure here is the store's and ends the removal with it.
        run.bulk = false;
        auto single = store.setRemovalMode(store::Store::RemovalMode::single);
        if (!single && outcome) outcome = single.error();
    }
    // The removed lines' words and pages go with the purge, those of a failed removal's
    // committed batches too.
    if (run.removedAny) scrubber.request();
    run.promise.settle(std::move(outcome));
}

}  // namespace velkin::service

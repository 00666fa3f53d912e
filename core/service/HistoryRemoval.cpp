#include "core/service/HistoryRemoval.h"

#include <chrono>
#include <utility>

#include <unistd.h>

#include "core/irc/IRCTransport.h"
#include "core/service/HistoryPurge.h"
#include "core/service/SyncJournal.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

constexpr platform::Duration retentionFirstPass = std::chrono::seconds(30);
constexpr platform::Duration retentionInterval = std::chrono::seconds(3600);

// The pass answers nobody, so a failure would otherwise go unseen while devices are still
// told the period is in force. One write, as every line of the daemon's log.
void logRetentionFailure(const APIError& error) {
    const std::string line = "velkin: history retention pass failed: " + error.description + "\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

APIError shuttingDown() { return APIError{503, "History cleanup paused while the bouncer shuts down."}; }

}  // namespace

struct HistoryRemoval::Run {
    store::Store::HistoryRemovalFilter filter;
    std::function<Status()> reauthorize;
    Promise<void> promise;
    bool removedAny = false;
    bool bulk = false;  // the store removes in bulk mode for this run
};

HistoryRemoval::HistoryRemoval(platform::Loop& loop, store::Store& store, SyncJournal& journal, HistoryPurge& purge)
    : loop(loop), store(store), journal(journal), purge(purge), anchor(std::make_shared<HistoryRemoval*>(this)) {}

void HistoryRemoval::startRetention() { scheduleRetention(retentionFirstPass); }

bool HistoryRemoval::claim() {
    if (claimed) return false;
    claimed = true;
    return true;
}

void HistoryRemoval::shutdown() {
    stopped = true;
    retentionTask.cancel();
    // A removal under way may not get to its end before the service goes; its failure would
    // change nothing here: the next opening switches the exact deletion back on.
    [[maybe_unused]] auto single = store.setRemovalMode(store::Store::RemovalMode::single);
}

void HistoryRemoval::scheduleRetention(platform::Duration delay) {
    // The task handle disarms the pass when the removal goes away, so `this` stays valid.
    retentionTask = loop.schedule(delay, [this] { runRetention(); });
}

void HistoryRemoval::runRetention() {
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

Future<void> HistoryRemoval::remove(std::optional<std::string> scope, std::int64_t through,
                                    std::optional<double> cutoff, std::function<Status()> reauthorize) {
    auto [promise, future] = makePromise<void>(loop);
    auto run = std::make_shared<Run>(
        Run{{std::move(scope), through, cutoff}, std::move(reauthorize), std::move(promise)});
    scheduleBatch(run);
    return std::move(future);
}

void HistoryRemoval::scheduleBatch(const std::shared_ptr<Run>& run) {
    // The first batch never runs inside the caller; each later one on a turn of its own.
    loop.execute([weak = std::weak_ptr(anchor), run] {
        if (auto owner = weak.lock())
            (*owner)->removeBatch(run);
        else
            run->promise.fail(shuttingDown());
    });
}

void HistoryRemoval::removeBatch(const std::shared_ptr<Run>& run) {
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
    if (removed->history > 0) journal.invalidate();
    if (!removed->more) return end(*run, {});
    // More than a batch: dropping each line's words at its deletion would cost up to a
    // millisecond and a half a line on a large index, where the purge's merge afterwards
    // rewrites the index once. A removal that fits in one batch keeps the exact deletion.
    if (!run->bulk) {
        if (auto bulk = store.setRemovalMode(store::Store::RemovalMode::bulk); !bulk) return end(*run, bulk.error());
        run->bulk = true;
    }
    scheduleBatch(run);
}

void HistoryRemoval::end(Run& run, Status outcome) {
    if (run.bulk) {
        // Left in bulk mode, deletions of single lines would keep their words until the
        // next opening; a failure here is the store's and ends the removal with it.
        run.bulk = false;
        auto single = store.setRemovalMode(store::Store::RemovalMode::single);
        if (!single && outcome) outcome = single.error();
    }
    // The removed lines' words and pages go with the purge, those of a failed removal's
    // committed batches too.
    if (run.removedAny) purge.request();
    run.promise.settle(std::move(outcome));
}

}  // namespace velkin::service

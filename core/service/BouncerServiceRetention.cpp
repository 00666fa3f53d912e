// Removal of stored history a batch per turn of the loop, and the hourly retention pass
// that removes what the retention period no longer keeps.

#include <chrono>
#include <string>

#include <unistd.h>

#include "core/irc/IRCTransport.h"
#include "core/service/BouncerService.h"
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

}  // namespace

struct BouncerService::HistoryRemovalRun {
    store::Store::HistoryRemovalFilter filter;
    std::function<Status()> reauthorize;
    Promise<void> promise;
    bool removedAny = false;
};

void BouncerService::startHistoryRetention() { scheduleHistoryRetention(retentionFirstPass); }

void BouncerService::scheduleHistoryRetention(platform::Duration delay) {
    WeakAnchor service = anchor;
    historyRetentionTask = loop.schedule(delay, [service] {
        if (auto owner = service.lock()) (*owner)->runHistoryRetention();
    });
}

void BouncerService::runHistoryRetention() {
    if (historyStorageStopped) return;
    if (historyRemovalRunning) return scheduleHistoryRetention(retentionInterval);
    auto policy = store.historyPolicy();
    if (!policy) {
        logRetentionFailure(policy.error());
        return scheduleHistoryRetention(retentionInterval);
    }
    if (!policy->retentionDays) return scheduleHistoryRetention(retentionInterval);
    auto through = store.historyHighWatermark(std::nullopt);
    if (!through) {
        logRetentionFailure(through.error());
        return scheduleHistoryRetention(retentionInterval);
    }
    historyRemovalRunning = true;
    const double now = std::chrono::duration<double>(loop.wallNow().time_since_epoch()).count();
    const double cutoff = now - *policy->retentionDays * 86400.0;
    WeakAnchor service = anchor;
    removeHistory(std::nullopt, *through, cutoff, {}).onSettled([service](Result<void> removed) {
        auto owner = service.lock();
        if (!owner) return;
        (*owner)->historyRemovalRunning = false;
        // A pass cut short by the shutdown is no failure worth a line.
        if (!removed && !(*owner)->historyStorageStopped) logRetentionFailure(removed.error());
        (*owner)->scheduleHistoryRetention(retentionInterval);
    });
}

Future<void> BouncerService::removeHistory(std::optional<std::string> scope, std::int64_t through,
                                           std::optional<double> cutoff, std::function<Status()> reauthorize) {
    auto [promise, future] = makePromise<void>(loop);
    auto run = std::make_shared<HistoryRemovalRun>(HistoryRemovalRun{
        {std::move(scope), through, cutoff}, std::move(reauthorize), std::move(promise)});
    scheduleHistoryRemovalBatch(run);
    return std::move(future);
}

void BouncerService::scheduleHistoryRemovalBatch(const std::shared_ptr<HistoryRemovalRun>& run) {
    // The first batch never runs inside the caller; each later one on a turn of its own.
    WeakAnchor service = anchor;
    loop.execute([service, run] {
        auto owner = service.lock();
        if (!owner) {
            run->promise.fail(APIError{503, "History cleanup paused while the bouncer shuts down."});
            return;
        }
        (*owner)->removeHistoryBatch(run);
    });
}

void BouncerService::removeHistoryBatch(const std::shared_ptr<HistoryRemovalRun>& run) {
    if (historyStorageStopped) {
        run->promise.fail(APIError{503, "History cleanup paused while the bouncer shuts down."});
        return;
    }
    if (run->reauthorize) {
        if (auto allowed = run->reauthorize(); !allowed) return endHistoryRemoval(*run, allowed.error());
    }
    // A batch takes at most a turn's budget, past which other work waits too long (see
    // `store::Store::removeHistoryBatch`).
    const auto started = loop.now();
    auto removed = store.removeHistoryBatch(run->filter, store::Store::removalBatchLines, [&] {
        return loop.now() - started >= irc::IRCTransport::turnBudget;
    });
    if (!removed) return endHistoryRemoval(*run, removed.error());
    if (removed->lines > 0) run->removedAny = true;
    // Lines of closed conversations left devices' history when the conversation did.
    if (removed->history > 0) journal->invalidate();
    if (removed->more) return scheduleHistoryRemovalBatch(run);
    endHistoryRemoval(*run, {});
}

void BouncerService::endHistoryRemoval(HistoryRemovalRun& run, Status outcome) {
    // The removed lines' words and pages go with the purge, those of a failed removal's
    // committed batches too.
    if (run.removedAny) requestHistoryPurge();
    run.promise.settle(std::move(outcome));
}

}  // namespace velkin::service

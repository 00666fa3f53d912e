#pragma once
// Removes stored history a batch of at most 500 lines per turn of the loop: a device's
// clean-up, and the hourly retention pass that removes what the retention period no longer
// keeps (the first 30 seconds after the start).
//
// Owned by the service, on its loop. One removal at a time: a clean-up claims the removal
// for its whole run and is refused while another holds it; a retention pass that finds it
// held waits for the next hour. Batches that removed lines devices could still see start a
// new journal epoch, at most one a second, and the removal's end one more; a removal that
// removed anything requests the purge (RemovedTextScrubber) when it ends. A removal of more
// lines than one batch takes runs from its first batch in the store's bulk mode
// (`store::Store::RemovalMode`), with the mode's upkeep on turns of its own between batches:
// the purge's rebuild of the search index then drops the removed words, and the mode ends
// with the removal. A failed retention pass is logged and tried again an hour later. After
// `shutdown` nothing more is removed: a removal under way fails at its next batch, as it
// does when the owner goes away.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/platform/APIError.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"
#include "core/service/WriteTurns.h"

namespace velkin::store {
class Store;
}

namespace velkin::service {

class RemovedTextScrubber;
class SyncJournal;

class BatchedHistoryRemover {
public:
    BatchedHistoryRemover(platform::Loop& loop, store::Store& store, WriteTurns& turns, SyncJournal& journal,
                          RemovedTextScrubber& scrubber);
    BatchedHistoryRemover(const BatchedHistoryRemover&) = delete;
    BatchedHistoryRemover& operator=(const BatchedHistoryRemover&) = delete;
    ~BatchedHistoryRemover();

    // Arms the retention pass.
    void startRetention();
    // False while a clean-up or a retention pass holds the removal; otherwise the caller
    // holds it until `release`.
    [[nodiscard]] bool claim();
    void release() { claimed = false; }

    // Removes the lines of `scope` (every conversation when none) up to `through` and, with
    // a cutoff, stored before it (Unix seconds). `reauthorize` (when set) runs before each
    // batch and its error ends the removal. The first batch runs on a later turn; settles
    // after the first batch under 500.
    Future<void> remove(std::optional<std::string> scope, std::int64_t through, std::optional<double> cutoff,
                        std::function<Status()> reauthorize);

    // Disarms the retention pass; later batches are refused.
    void shutdown();

private:
    struct Run;

    void scheduleRetention(platform::Duration delay);
    void runRetention();
    // A bulk removal's turns: a batch, then the store's upkeep (see
    // `store::Store::checkpointLogStep`), each on a turn of its own; the next batch waits
    // until the store's thread tells the upkeep through.
    enum class Step { begin, batch, checkpoint };
    void schedule(const std::shared_ptr<Run>& run, Step step);
    // Each step takes a write turn (WriteTurns); while the store's thread starts its log
    // over, the step waits there.
    void awaitTurn(const std::shared_ptr<Run>& run, Step step);
    void runStep(const std::shared_ptr<Run>& run, Step step);
    // Decides the removal's mode, before its first batch.
    void begin(const std::shared_ptr<Run>& run);
    void removeBatch(const std::shared_ptr<Run>& run);
    void checkpoint(const std::shared_ptr<Run>& run);
    void end(Run& run, Status outcome);

    platform::Loop& loop;
    store::Store& store;
    WriteTurns& turns;
    SyncJournal& journal;
    RemovedTextScrubber& scrubber;
    platform::TaskHandle retentionTask;
    std::shared_ptr<Run> waiting;  // the step waiting for a turn
    WriteTurns::Pending turn;
    bool claimed = false;  // a clean-up or a retention pass is removing lines
    bool stopped = false;
    // What posted batches and a pass's continuation hold: it expires with the removal.
    std::shared_ptr<BatchedHistoryRemover*> anchor;
};

}  // namespace velkin::service

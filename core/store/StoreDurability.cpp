// The way commits reach the disk: synced by each commit on the loop, or, once the store
// syncs in the background, by the store's own thread after them (LogSyncer).

#include <sqlite3.h>

#include <utility>

#include "core/store/LogSyncer.h"
#include "core/store/Store.h"

namespace velkin::store {

Store::~Store() = default;

void Store::installCommitHook() {
    sqlite3_wal_hook(
        db.handle(),
        [](void* store, sqlite3* connection, const char* name, int pages) {
            static_cast<Store*>(store)->logCommitted(connection, name, pages);
            return SQLITE_OK;
        },
        this);
}

void Store::logCommitted(sqlite3* connection, const char* name, int pages) {
    ++commits;
    logPages = pages;
    if (logSyncer) {
        logSyncer->committed(commits, pages);
        if (logCopiedByHand || pages < LogSyncer::loopCopyBackPages) return;
        // Not while a copy of the thread's runs: the next commit tries again.
        if (auto idle = logSyncer->idleCheckpoint(); idle.owns_lock()) (void)sqlite3_wal_checkpoint(connection, name);
        return;
    }
    // What SQLite's own hook does at its default threshold.
    if (!logCopiedByHand && pages >= LogSyncer::copyBackPages) (void)sqlite3_wal_checkpoint(connection, name);
}

Status Store::syncInBackground(platform::Loop& loop) {
    if (logSyncer || path == ":memory:") return {};
    auto started = LogSyncer::start(loop, path, [weak = std::weak_ptr(anchor)](std::uint64_t through,
                                                                            const Status& synced) {
        if (auto alive = weak.lock()) (*alive)->logSynced(through, synced);
    });
    if (!started) return started.error();
    // Never corrupt in WAL mode: a commit waits for no sync, and a power cut loses at most the
    // commits the thread had not synced yet. Checkpoints still sync the log before a copy and
    // the file after it, on whichever connection runs them.
    if (auto relaxed = db.execute("PRAGMA synchronous = NORMAL"); !relaxed) return relaxed.error();
    durableCommits = commits;
    logSyncer = std::move(*started);
    logSyncer->copyBack(!logCopiedByHand);
    return {};
}

void Store::logSynced(std::uint64_t through, const Status& synced) {
    if (synced && through > durableCommits) durableCommits = through;
    if (durabilityObserver) durabilityObserver(through, synced);
}

}  // namespace velkin::store

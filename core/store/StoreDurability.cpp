// The way commits reach the disk: synced by each commit on the loop, or, once the store
// syncs in the background, by the store's own thread after them (LogSyncer).

#include <sqlite3.h>

#include <memory>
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
        // Synced in the commit itself, with every commit before it.
        if (syncingEachWrite) durableCommits = commits;
        return logSyncer->committed(commits, pages);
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
    // commits the thread had not synced yet; what a device is told of waits for them
    // (`commitsDurable`), and `syncEachWrite` keeps a sync in the commit where a peer learns
    // of it at once. Checkpoints still sync the log before a copy and the file after it, on
    // whichever connection runs them.
    TRY(relaxedSync(true));
    durableCommits = commits;
    logSyncer = std::move(*started);
    logSyncer->copyBack(!logCopiedByHand);
    logSyncer->onResumed([&loop, weak = std::weak_ptr(anchor)] {
        loop.execute([weak] {
            if (auto alive = weak.lock(); alive && (*alive)->groupsResumedObserver) (*alive)->groupsResumedObserver();
        });
    });
    return {};
}

Status Store::beginGroup() {
    if (logSyncer) logSyncer->waitGroupTurn();
    return beginGroupInTurn();
}

Result<bool> Store::tryBeginGroup() {
    if (logSyncer && !logSyncer->tryGroupTurn()) return false;
    TRY(beginGroupInTurn());
    return true;
}

Status Store::beginGroupInTurn() {
    groupFirstLine.reset();
    auto begun = db.beginGroup();
    if (!begun && logSyncer) logSyncer->endGroupTurn();
    return begun;
}

Store::SyncedWrites::SyncedWrites(Store& store) : store(store.logSyncer ? &store : nullptr) {
    if (!this->store) return;
    (void)this->store->relaxedSync(false);
    this->store->syncingEachWrite = true;
}

Store::SyncedWrites::~SyncedWrites() {
    if (!store) return;
    store->syncingEachWrite = false;
    (void)store->relaxedSync(true);
}

Status Store::relaxedSync(bool relaxed) {
    auto statement = TRY(db.prepare(relaxed ? "PRAGMA synchronous = NORMAL" : "PRAGMA synchronous = FULL"));
    TRY(statement.step());
    return {};
}

void Store::logSynced(std::uint64_t through, const Status& synced) {
    if (synced && through > durableCommits) durableCommits = through;
    if (durabilityObserver) durabilityObserver(through, synced);
}

}  // namespace velkin::store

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
    if (logSyncer) return logSyncer->committed(commits, pages);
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
    // Only a group's commit goes without its sync (never corrupt in WAL mode): it is in the
    // system's cache when it returns, and the thread makes it survive a power cut. Every
    // other write is synced before it returns, as before: what a device or a peer is told of
    // it at once survives too. Checkpoints still sync the log before a copy and the file
    // after it, on whichever connection runs them.
    if (logSyncer) {
        auto relaxed = relaxedSync(true);
        if (relaxed) relaxed = db.beginGroup();
        if (relaxed) return {};
        (void)relaxedSync(false);
        logSyncer->endGroupTurn();
        return relaxed;
    }
    return db.beginGroup();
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

// The way commits reach the disk: synced by each commit on the loop, or, once the store
// syncs in the background, by the store's own thread after them (LogSyncer).

#include <sqlite3.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/store/LogSyncer.h"
#include "core/store/Store.h"

namespace velkin::store {

Store::~Store() {
    // SQLite's last connection copies the log back as it closes, trusting the log's index and
    // the frames counted copied, and removes the log: after a failed sync that no recovery
    // followed, the log stays for the next opening to rebuild its index from the frames.
    if (!logSyncer) return;
    logSyncer->stop();
    if (logSyncer->recoveryOwed()) (void)sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

void Store::installCommitHook() {
    sqlite3_commit_hook(
        db.handle(),
        [](void* store) {
            static_cast<Store*>(store)->checkCommitInTurn();
            return 0;
        },
        this);
    sqlite3_wal_hook(
        db.handle(),
        [](void* store, sqlite3* connection, const char* name, int pages) {
            static_cast<Store*>(store)->logCommitted(connection, name, pages);
            return SQLITE_OK;
        },
        this);
}

void Store::checkCommitInTurn() {
    if (!turnsLoop || writeTurns > 0 || groupCommitting || db.groupOpen() || testSetupWrites > 0) return;
    // A temporary table's write (a search's scopes) takes no lock of the file's.
    if (!turnsLoop->isOnLoop() || sqlite3_txn_state(db.handle(), "main") != SQLITE_TXN_WRITE) return;
    constexpr std::string_view broken = "velkin: a write of the loop committed outside a write turn and a line group";
    constexpr std::string_view rule = "; every such write takes a turn (service::WriteTurns), or it may wait for the "
                                      "store's thread starting the write-ahead log over.\n";
    const bool aborts = turnRuleBroken == TurnRuleBroken::abort;
    // Kept otherwise: the rule spares the loop a wait, and a road that skipped it must not lose
    // what it stored. Said once, as every road that skips it breaks it again and again.
    if (!aborts && std::exchange(turnRuleBreakLogged, true)) return;
    const std::string line = std::string(broken) + (aborts ? "" : ", and was kept") + std::string(rule);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (aborts) std::abort();
}

void Store::installBusyHandler() {
    sqlite3_busy_handler(
        db.handle(),
        [](void* store, int tries) {
            // SQLite's own delays, up to the same timeout.
            static constexpr int delays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
            constexpr int count = static_cast<int>(std::size(delays));
            const int delay = delays[std::min(tries, count - 1)];
            int waited = 0;
            for (int i = 0; i < std::min(tries, count); ++i) waited += delays[i];
            if (tries > count) waited += (tries - count) * delays[count - 1];
            if (waited + delay > busyTimeoutMilliseconds) return 0;
            ++static_cast<Store*>(store)->busyWaitCount;
            sqlite3_sleep(delay);
            return 1;
        },
        this);
}

void Store::logCommitted(sqlite3* connection, const char* name, int pages) {
    ++commits;
    logPages = pages;
    if (logSyncer) return logSyncer->committed(commits, pages);
    // What SQLite's own hook does at its default threshold.
    if (!logCopiedByHand && pages >= LogSyncer::copyBackPages) {
        copyOnTheLoopsConnection();
        (void)sqlite3_wal_checkpoint(connection, name);
    }
}

void Store::copyOnTheLoopsConnection() const {
    assert(!logSyncer && "the loop's connection copies the log back while the store's thread syncs it");
}

void Store::askLogCopy(bool emptying, LogCopied done) {
    ++logCopiesAwaited;
    logSyncer->copyForLoop(emptying ? LogSyncer::Copy::empty : LogSyncer::Copy::step,
                           [weak = std::weak_ptr(anchor), emptying, done = std::move(done)](const Status& copied) {
                               if (auto alive = weak.lock()) {
                                   --(*alive)->logCopiesAwaited;
                                   if (emptying && copied) (*alive)->writeAheadLogLeft = false;
                               }
                               done(copied);
                           });
}

Status Store::syncInBackground(platform::Loop& loop) {
    if (logSyncer || path == ":memory:") return {};
    const auto left = logLeftByLastRun ? LogSyncer::LeftLog::recover : LogSyncer::LeftLog::none;
    auto started = LogSyncer::start(loop, path, left, [weak = std::weak_ptr(anchor)](std::uint64_t through,
                                                                            const Status& synced) {
        if (auto alive = weak.lock()) (*alive)->logSynced(through, synced);
    });
    if (!started) return started.error();
    // Never corrupt in WAL mode: a commit waits for no sync, and a power cut loses at most the
    // commits the thread had not synced yet; what a device is told of waits for them
    // (`commitsDurable`), a line sent to a server included. Checkpoints still sync the log before a copy and the file after it, on
    // whichever connection runs them.
    TRY(relaxedSync(true));
    durableCommits = commits;
    logSyncer = std::move(*started);
    logSyncer->copyBack(!logCopiedByHand);
    logSyncer->onFault([weak = std::weak_ptr(anchor)](const Status& fault, LogFault span) {
        if (auto alive = weak.lock()) (*alive)->logFaulted(fault, span);
    });
    logSyncer->onResumed([&loop, weak = std::weak_ptr(anchor)] {
        loop.execute([weak] {
            if (auto alive = weak.lock(); alive && (*alive)->groupsResumedObserver) (*alive)->groupsResumedObserver();
        });
    });
    return {};
}

Status Store::beginGroup() {
    if (logSyncer && writeTurns == 0) logSyncer->waitWriteTurn();
    return beginGroupInTurn();
}

Result<bool> Store::tryBeginGroup() {
    if (logSyncer && writeTurns == 0 && !logSyncer->tryWriteTurn()) return false;
    TRY(beginGroupInTurn());
    return true;
}

Status Store::beginGroupInTurn() {
    groupFirstLine.reset();
    auto begun = db.beginGroup();
    if (!begun && logSyncer && writeTurns == 0) logSyncer->endWriteTurn();
    return begun;
}

bool Store::tryWriteTurn() {
    if (logSyncer && writeTurns == 0 && !db.groupOpen() && !logSyncer->tryWriteTurn()) return false;
    ++writeTurns;
    return true;
}

void Store::endWriteTurn() {
    if (writeTurns == 0) return;
    if (--writeTurns == 0 && logSyncer && !db.groupOpen()) logSyncer->endWriteTurn();
}

Status Store::relaxedSync(bool relaxed) {
    auto statement = TRY(db.prepare(relaxed ? "PRAGMA synchronous = NORMAL" : "PRAGMA synchronous = FULL"));
    TRY(statement.step());
    return {};
}

void Store::logSynced(std::uint64_t through, const Status& synced) {
    if (synced && through > durableCommits) durableCommits = through;
    if (!synced) {
        syncFault = synced.error();
        failedThrough = std::max(failedThrough, through);
    } else if (through >= failedThrough) {
        syncFault.reset();
    }
    if (durabilityObserver) durabilityObserver(through, synced);
}

void Store::logFaulted(const Status& fault, LogFault span) {
    if (fault)
        logFault.reset();
    else
        logFault = fault.error();
    if (logFaultObserver) logFaultObserver(fault);
    if (!fault && span == LogFault::lasting && !linesLostFault) {
        linesLostFault = fault.error();
        // What waits for a commit not yet on disk would wait for good: it is told why now.
        if (durableCommits < commits) logSynced(commits, fault);
    }
}

}  // namespace velkin::store

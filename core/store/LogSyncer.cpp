#include "core/store/LogSyncer.h"

#include <utility>

#include "core/store/WALWriteBuffer.h"

namespace velkin::store {

namespace {

// Only this thread uses the connection.
constexpr int copierFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;

}  // namespace

Result<std::unique_ptr<LogSyncer>> LogSyncer::start(platform::Loop& loop, const std::string& path, Synced synced) {
    // The log opened as SQLite opens it, through the store's VFS, and synced as a commit's
    // sync would sync it. The loop's connection keeps the file in place while the store is
    // open, so this handle names the file its commits go to for as long as the thread runs;
    // it takes no lock (SQLite keeps a log's locks in the -shm file), so closing it releases
    // none of the connections'.
    sqlite3_vfs* vfs = sqlite3_vfs_find(walWriteBufferVFS());
    if (!vfs) return APIError{500, "History storage failed: no file system for the write-ahead log"};
    LogFile log(new char[static_cast<std::size_t>(vfs->szOsFile)]());
    const std::string logPath = path + "-wal";
    int flags = 0;
    if (vfs->xOpen(vfs, logPath.c_str(), log.file(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_WAL, &flags) != SQLITE_OK ||
        !log.file()->pMethods) {
        log.opened = log.file()->pMethods != nullptr;
        return APIError{500, "History storage failed: the write-ahead log could not be opened"};
    }
    log.opened = true;
    auto copier = TRY(Database::open(path, copierFlags));
    // A copy waits for nobody: what a reader still needs goes with a later one.
    sqlite3_busy_timeout(copier.handle(), 0);
    return std::unique_ptr<LogSyncer>(new LogSyncer(loop, std::move(log), std::move(copier), std::move(synced)));
}

LogSyncer::LogFile::~LogFile() {
    if (opened) file()->pMethods->xClose(file());
}

LogSyncer::LogSyncer(platform::Loop& loop, LogFile log, Database copier, Synced synced)
    : loop(loop),
      log(std::move(log)),
      copier(std::move(copier)),
      synced(std::move(synced)),
      syncThread([this] { syncCommits(); }),
      copyThread([this] { copyBackWhenLong(); }) {}

LogSyncer::~LogSyncer() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    syncWanted.notify_one();
    copyWanted.notify_one();
    syncThread.join();
    copyThread.join();
    copier.close();
}

void LogSyncer::committed(std::uint64_t commit, int logPages) {
    bool copy = false;
    {
        std::lock_guard lock(mutex);
        asked = commit;
        pages = logPages;
        copy = copying && pages >= copyBackPages && pages < loopCopyBackPages;
    }
    syncWanted.notify_one();
    if (copy) copyWanted.notify_one();
}

void LogSyncer::copyBack(bool copy) {
    std::lock_guard lock(mutex);
    copying = copy;
}

void LogSyncer::syncCommits() {
    std::unique_lock lock(mutex);
    for (;;) {
        syncWanted.wait(lock, [&] { return stopping || asked > done; });
        if (asked == done) return;  // stopping with nothing left to sync
        // Every commit asked so far was written to the log before it was asked: one sync
        // takes them all, and those that come meanwhile wait for the next.
        const std::uint64_t through = asked;
        lock.unlock();
        Status outcome = sync();
        loop.execute([report = synced, through, outcome = std::move(outcome)] { report(through, outcome); });
        lock.lock();
        done = through;
    }
}

Status LogSyncer::sync() {
    if (log.file()->pMethods->xSync(log.file(), SQLITE_SYNC_NORMAL) != SQLITE_OK)
        return APIError{500, "History storage failed: the write-ahead log could not be synced"};
    return {};
}

void LogSyncer::copyBackWhenLong() {
    std::unique_lock lock(mutex);
    for (;;) {
        // Past the loop's bound the loop copies, once no copy here holds it up.
        copyWanted.wait(lock, [&] {
            return stopping || (copying && pages >= copyBackPages && pages < loopCopyBackPages);
        });
        // What is left at the stop goes with the closing connection's own copy.
        if (stopping) return;
        // Asked again by the first commit after it that finds the log still long (a reader
        // kept part of it).
        pages = 0;
        lock.unlock();
        {
            std::lock_guard exclusive(checkpointing);
            // A copy that fails or stops short leaves the log as it was, for a later one.
            (void)sqlite3_wal_checkpoint_v2(copier.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        }
        lock.lock();
    }
}

}  // namespace velkin::store

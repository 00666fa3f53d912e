#pragma once
// The store's threads for the disk: they sync the write-ahead log after the loop's commits
// and copy the log back into the file, so that the loop never waits for a sync.
//
// The loop's connection commits without a sync (WAL with synchronous = NORMAL): a commit is
// in the system's page cache when it returns, where a killed process cannot lose it and other
// connections read it. One thread makes it survive a power cut: it syncs its own handle of
// the -wal file (fdatasync, as SQLite syncs a commit), once for every commit asked of it
// since its last sync, and reports the newest commit that is on disk. The other copies the
// log back (PASSIVE checkpoints) on a SQLite connection of its own once it is as long as
// SQLite's own threshold, with the syncs SQLite gives checkpoints: the log is synced before a
// copy and the file after, so a log that starts over never drops a page that is not on disk.
//
// SQLite starts a log over only when a copy took all of it, and the write after that syncs
// the new log's header: on the loop, were the loop's commit that write. So the copying thread
// starts the log over itself: after a copy that left little and saw no commit (or once the
// log is long), it pauses the loop's line groups (they wait, read and unstored, for a few
// syncs), copies the rest, and writes the first page of the new log, so that its header's
// sync is this thread's too.
//
// Owned by the store; its reports run on the loop (posted with `platform::Loop::execute`).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/platform/APIError.h"
#include "core/platform/Loop.h"
#include "core/store/SQLite.h"

namespace velkin::store {

class LogSyncer {
public:
    // Commit `through` and every one before it is on disk, or the sync failed: on the loop.
    using Synced = std::function<void(std::uint64_t through, const Status& synced)>;

    // Opens the log's descriptor and the copying connection; fails when the database at
    // `path` has no write-ahead log to sync.
    static Result<std::unique_ptr<LogSyncer>> start(platform::Loop& loop, const std::string& path, Synced synced);
    LogSyncer(const LogSyncer&) = delete;
    LogSyncer& operator=(const LogSyncer&) = delete;
    // Syncs what was asked, then stops the threads and closes the connection.
    ~LogSyncer();

    // From the loop, after commit `commit` left `logPages` pages in the log.
    void committed(std::uint64_t commit, int logPages);
    // While false nothing is copied back here (the removal's purge paces the copies).
    void copyBack(bool copying);

    // The loop's line group holds a turn from its beginning to its commit; no start-over
    // runs meanwhile. `tryGroupTurn` takes none while one runs, and the loop is told by
    // `resumed` (posted) once it ended; `waitGroupTurn` waits for it instead (not on the loop).
    bool tryGroupTurn();
    void waitGroupTurn();
    void endGroupTurn();
    void onResumed(std::function<void()> resumed);

    // Held by the loop around a checkpoint of its own: waits for a copy under way here to end
    // and keeps another from starting meanwhile.
    std::unique_lock<std::mutex> exclusiveCheckpoint() { return std::unique_lock(checkpointing); }

    // The size of the log at which it is copied back: SQLite's own threshold.
    static constexpr int copyBackPages = 1000;
    // What a start-over may copy with the line groups paused: a few syncs' worth on a slow
    // disk. Copies beside the commits go first, from `copyBackPages` on and then each time
    // this many more came, and a start-over follows one that left no more than this and saw
    // no commit meanwhile; with lines arriving without a pause, one that leaves little once
    // the log is `boundPages` long (about 40 MB), and any once it is twice that, so that it
    // stays bounded.
    static constexpr int startOverPages = 256;
    static constexpr int boundPages = 10 * copyBackPages;
    // How long a start-over waits for a write under way or a reader of the old log before it
    // gives up until the log has grown by another `startOverPages`.
    static constexpr int startOverWaitMilliseconds = 1000;

private:
    // The log's file as the VFS opened it, closed with it.
    struct LogFile {
        explicit LogFile(char* storage) : storage(storage) {}
        LogFile(LogFile&& other) noexcept
            : storage(std::move(other.storage)), opened(std::exchange(other.opened, false)) {}
        ~LogFile();
        sqlite3_file* file() const { return reinterpret_cast<sqlite3_file*>(storage.get()); }
        std::unique_ptr<char[]> storage;
        bool opened = false;
    };

    LogSyncer(platform::Loop& loop, LogFile log, Database copier, Synced synced);
    // Two threads: a copy back writes and syncs the whole file, and the commits' syncs do
    // not wait for it.
    void syncCommits();
    void copyBackWhenLong();
    bool startOver();
    Status sync();

    platform::Loop& loop;
    LogFile log;       // used by the syncing thread only
    Database copier;  // used by the copying thread only
    Synced synced;

    std::mutex mutex;
    std::condition_variable syncWanted;
    std::condition_variable copyWanted;
    std::uint64_t asked = 0;  // newest commit to sync
    std::uint64_t done = 0;   // newest commit synced (or given up)
    int pages = 0;            // the log's size after the newest commit, until a copy takes it
    bool copying = true;
    bool stopping = false;
    // The log's length from which the next copy starts here.
    int nextCopyPages = copyBackPages;
    std::condition_variable groupTurnEnded;
    bool groupWriting = false;   // the loop's line group holds its turn
    bool startingOver = false;   // no line group begins
    bool resumeWanted = false;   // a group was refused a turn meanwhile
    std::function<void()> resumed;
    std::mutex checkpointing;
    // Last: they start once the rest is in place.
    std::thread syncThread;
    std::thread copyThread;
};

}  // namespace velkin::store

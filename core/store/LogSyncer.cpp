#include "core/store/LogSyncer.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/store/WALWriteBuffer.h"

namespace velkin::store {

namespace {

// Only this thread uses the connection.
constexpr int copierFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;

// The connection's own descriptor of the log, once its first read found the log; else none.
sqlite3_file* logOf(sqlite3* connection) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(connection, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods)
        return nullptr;
    return file;
}

// A log of no bytes: a copy that took it whole and synced the file first emptied it, or the
// last close removed it.
bool logEmptied(sqlite3* connection) {
    sqlite3_file* file = logOf(connection);
    sqlite3_int64 size = -1;
    return file && file->pMethods->xFileSize(file, &size) == SQLITE_OK && size == 0;
}

// A write that changes nothing a reader sees, or just its read.
bool rewriteVersion(Database& db, bool write = true) {
    auto read = db.prepareOnce("PRAGMA user_version");
    if (!read) return false;
    auto row = read->step();
    if (!row || !*row) return false;
    if (!write) return true;
    const std::string rewrite = "PRAGMA user_version = " + std::to_string(read->columnInt64(0));
    return bool(db.execute(rewrite.c_str()));
}

}  // namespace

Result<std::unique_ptr<LogSyncer>> LogSyncer::start(platform::Loop& loop, const std::string& path, LeftLog left,
                                                    Synced synced) {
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
    auto pin = TRY(Database::open(path, copierFlags));
    // A copy waits for nobody: what a reader still needs goes with a later one.
    sqlite3_busy_timeout(copier.handle(), 0);
    // A connection finds the log at its first read; until then its checkpoints copy nothing.
    if (!rewriteVersion(copier, false))
        return APIError{500, "History storage failed: the write-ahead log could not be opened"};
    // The last close took the log with it: the next write begins a new one and syncs its
    // header. That write is this one, while the store opens, so that it is never the loop's
    // once the daemon serves. Should it fail, nothing of it counts, and the loop's first
    // write begins the log as SQLite always would.
    const bool emptied = logEmptied(copier.handle());
    if (emptied) {
        if (!(copier.execute("BEGIN IMMEDIATE") && rewriteVersion(copier) && copier.execute("COMMIT")) &&
            !sqlite3_get_autocommit(copier.handle()))
            (void)copier.execute("ROLLBACK");
    }
    std::unique_ptr<LogSyncer> syncer(
        new LogSyncer(loop, std::move(log), std::move(copier), std::move(pin), std::move(synced)));
    // A log the last run left (a crash's, a power cut's, or a close's that owed a recovery)
    // may hold frames a failed sync let the disk drop while the page cache still shows them,
    // and the file may lack pages that only its frames hold; a copy of it taken whole would
    // also leave its restart, and the new log's header sync, to the loop's next write. So the
    // opening recovers it, on this thread, before the loop writes: the chain checked on the
    // disk, the frames written again, copied into the synced file, and the log begun anew.
    // Should the disk refuse it, the copying thread tries again after its interval, and no
    // commit is told on disk meanwhile.
    if (left == LeftLog::recover && !emptied && !syncer->recover()) {
        {
            std::lock_guard lock(syncer->mutex);
            if (!syncer->syncFailed) {
                syncer->syncFailed = true;
                ++syncer->syncEpoch;
            }
        }
        syncer->retryAwaited = true;
        syncer->retryLater();
    }
    syncer->syncThread = std::thread([raw = syncer.get()] { raw->syncCommits(); });
    syncer->copyThread = std::thread([raw = syncer.get()] { raw->copyBackWhenLong(); });
    return syncer;
}

LogSyncer::LogFile::~LogFile() {
    if (opened) file()->pMethods->xClose(file());
}

LogSyncer::LogSyncer(platform::Loop& loop, LogFile log, Database copier, Database pin, Synced synced)
    : loop(loop),
      log(std::move(log)),
      copier(std::move(copier)),
      pin(std::move(pin)),
      synced(std::move(synced)) {
    // The threads start once the opening is through with the connection (`start`). Its
    // commits copy nothing back themselves (that is the thread's own choice), and tell
    // how long the log is after them.
    sqlite3_wal_hook(
        this->copier.handle(),
        [](void* pages, sqlite3*, const char*, int logPages) {
            *static_cast<int*>(pages) = logPages;
            return SQLITE_OK;
        },
        &ownCommitPages);
}

void LogSyncer::stop() {
    if (!syncThread.joinable()) return;
    // On the loop: no task of the loop's reaches this syncer from here on.
    anchor.reset();
    retryTimer.cancel();
    {
        std::lock_guard lock(mutex);
        stopping = true;
        writesPaused = false;
    }
    syncWanted.notify_one();
    copyWanted.notify_one();
    turnEnded.notify_all();
    syncThread.join();
    copyThread.join();
}

bool LogSyncer::recoveryOwed() {
    std::lock_guard lock(mutex);
    return syncFailed;
}

LogSyncer::~LogSyncer() {
    stop();
    unpinLog();
    pin.close();
    copier.close();
}

void LogSyncer::committed(std::uint64_t commit, int logPages) {
    bool copy = false;
    {
        std::lock_guard lock(mutex);
        asked = commit;
        pages = logPages;
        loggedFrames = logPages;
        copy = copying && pages >= nextCopyPages;
    }
    syncWanted.notify_one();
    if (copy) copyWanted.notify_one();
}

void LogSyncer::copyBack(bool copy) {
    std::lock_guard lock(mutex);
    copying = copy;
}

void LogSyncer::copyForLoop(Copy kind, Copied done) {
    {
        std::lock_guard lock(mutex);
        (kind == Copy::step ? stepsAsked : emptyingsAsked).push_back(std::move(done));
    }
    copyWanted.notify_one();
}

void LogSyncer::answer(std::vector<Copied> asked, Status copied) {
    if (asked.empty()) return;
    loop.execute([asked = std::move(asked), copied = std::move(copied)] {
        for (const auto& done : asked) done(copied);
    });
}

void LogSyncer::syncCommits() {
    std::unique_lock lock(mutex);
    for (;;) {
        syncWanted.wait(lock, [&] { return stopping || asked > done; });
        if (asked == done) return;  // stopping with nothing left to sync
        // Every commit asked so far was written to the log before it was asked: one sync
        // takes them all, and those that come meanwhile wait for the next.
        const std::uint64_t through = asked;
        const std::uint64_t epoch = syncEpoch;
        lock.unlock();
        Status outcome = sync();
        lock.lock();
        // A failure or a recovery came meanwhile: what this sync covered is told by it.
        if (epoch != syncEpoch) continue;
        done = through;
        if (!outcome) {
            syncFailed = true;
            ++syncEpoch;
            copyWanted.notify_one();
        } else if (syncFailed) {
            continue;  // the pages the failure dropped may be missing from this sync too
        }
        lock.unlock();
        report(through, std::move(outcome));
        lock.lock();
    }
}

void LogSyncer::report(std::uint64_t through, Status outcome) {
    {
        std::lock_guard lock(mutex);
        // Commits are told on disk through a number, and some before it are gone: no later
        // sync may tell them, until a restart numbers what the disk holds.
        if (linesLost && outcome) return;
    }
    loop.execute([report = synced, through, outcome = std::move(outcome)] { report(through, outcome); });
}

void LogSyncer::reportFault(Status fault) {
    Faulted told;
    {
        std::lock_guard lock(mutex);
        // Told once when the disk starts refusing, and once when it takes a copy again; lost
        // lines are told until a restart, whatever the copies do.
        const bool refused = !fault;
        if (!linesLost && faultReported != refused) {
            faultReported = refused;
            told = faulted;
        }
    }
    if (told) loop.execute([told = std::move(told), fault = std::move(fault)] { told(fault, LogFault::passing); });
}

void LogSyncer::reportLinesLost() {
    Faulted told;
    {
        std::lock_guard lock(mutex);
        if (!linesLost || std::exchange(lossTold, true)) return;
        faultReported = true;
        told = faulted;
    }
    if (told)
        loop.execute([told = std::move(told)] {
            told(APIError{500, "History storage failed: the disk lost lines it had accepted, so velkin should be "
                               "restarted to reload what the disk holds."},
                 LogFault::lasting);
        });
}

void LogSyncer::onFault(Faulted fault) {
    std::lock_guard lock(mutex);
    faulted = std::move(fault);
}

Status LogSyncer::sync() {
    std::lock_guard guard(logSyncing);
    if (log.file()->pMethods->xSync(log.file(), SQLITE_SYNC_NORMAL) != SQLITE_OK)
        return APIError{500, "History storage failed: the write-ahead log could not be synced"};
    return {};
}

namespace {

APIError notEmptied() { return APIError{500, "History storage failed: the write-ahead log could not be emptied."}; }

// A reader or another copy in the way is no fault of the disk's.
bool busy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

// A copy's sync of the log or of the file failed: what it covered may be gone from the disk.
bool syncRefused(sqlite3* connection) {
    const int code = sqlite3_extended_errcode(connection);
    return code == SQLITE_IOERR_FSYNC || code == SQLITE_IOERR_DIR_FSYNC;
}


}  // namespace

void LogSyncer::copyBackWhenLong() {
    std::unique_lock lock(mutex);
    for (;;) {
        const auto failing = [&] { return syncFailed || startOverPending; };
        copyWanted.wait(lock, [&] {
            if (stopping || !stepsAsked.empty() || !emptyingsAsked.empty()) return true;
            if (failing()) return !retryAwaited || retryDue;
            return copying && pages >= nextCopyPages;
        });
        // What is left at the stop goes with the closing connection's own copy.
        if (stopping) return;
        if (failing()) {
            // Whatever the removal's pacing: until this succeeds nothing reaches a device.
            const bool tryNow = !retryAwaited || retryDue;
            retryDue = false;
            lock.unlock();
            if (tryNow) retryAwaited = !recover();
            lock.lock();
            // Until it succeeds no copy counts: a step waits for nothing more, an emptying
            // is tried again later by whoever asked.
            if (retryAwaited) {
                auto steps = std::exchange(stepsAsked, {});
                auto emptyings = std::exchange(emptyingsAsked, {});
                lock.unlock();
                if (tryNow) retryLater();
                answer(std::move(steps), {});
                answer(std::move(emptyings), notEmptied());
                lock.lock();
            }
            continue;
        }
        retryAwaited = false;
        if (!emptyingsAsked.empty()) {
            auto emptyings = std::exchange(emptyingsAsked, {});
            lock.unlock();
            bool emptied = false;
            const bool startedOver = startOver(nullptr, &emptied);
            answer(std::move(emptyings), emptied ? Status{} : notEmptied());
            if (startOverPending && firstWriteRefused) retryLater();
            lock.lock();
            if (startedOver) {
                pages = 0;
                nextCopyPages = copyBackPages;
            }
            retryAwaited = startOverPending && firstWriteRefused;
            continue;
        }
        // Asked again by the first commit after it that finds the log long enough.
        pages = 0;
        const std::uint64_t before = asked;
        // A step the loop asked for is this copy, wherever the log's length stands.
        auto steps = std::exchange(stepsAsked, {});
        lock.unlock();
        int logged = 0;
        int copied = 0;
        int rc = SQLITE_BUSY;
        if (pinLog()) {
            std::lock_guard exclusive(checkpointing);
            rc = sqlite3_wal_checkpoint_v2(copier.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
        }
        // A copy that fails leaves the log as it was, for a later one.
        if (rc != SQLITE_OK || logged < 0) {
            unpinLog();
            const bool refused = rc != SQLITE_OK && syncRefused(copier.handle());
            if (refused) copySyncFailed();
            Status copiedStep;
            if (rc != SQLITE_OK && !busy(rc)) {
                const APIError fault{500, "History storage failed: the write-ahead log could not be copied back: " +
                                              std::string(sqlite3_errstr(rc))};
                reportFault(fault);
                // A refused sync is the recovery's from here on, which copies the whole log
                // again: the step is told done as a step asked after the failure would be, so
                // that a removal's batches, committed, go on instead of stopping half applied.
                if (!refused) copiedStep = fault;
            }
            answer(std::move(steps), std::move(copiedStep));
            lock.lock();
            nextCopyPages = copyBackPages;
            continue;
        }
        reportFault({});
        lock.lock();
        // A copy that took the whole log is followed by this thread's write, whichever comes
        // first meanwhile: the loop's would sync the new log's header (the pin keeps it from
        // restarting the log until then). Otherwise a start-over pauses the loop's writes for
        // a few syncs: it waits for a moment without commits (none came during the copy),
        // unless the log has grown past its bound.
        const bool quiet = asked == before;
        const bool whole = logged == copied;
        bool startedOver = false;
        if (whole || (logged - copied <= startOverPages && (quiet || logged >= boundPages)) ||
            logged >= 2 * boundPages) {
            lock.unlock();
            startedOver = startOver();
        } else {
            lock.unlock();
            unpinLog();
        }
        // The step is told once the log is as the copy leaves it: a write the loop makes on
        // being told is never the new log's first.
        answer(std::move(steps), {});
        if (startOverPending && firstWriteRefused) retryLater();
        lock.lock();
        // The lengths commits told meanwhile were of the old log. Otherwise the next copy, a
        // short one, comes with the pages a start-over may copy, for another chance of a
        // moment without commits.
        if (startedOver) pages = 0;
        nextCopyPages = startedOver ? copyBackPages : logged + startOverPages;
        // The log was taken whole and its first frame not written: tried again in a moment,
        // or at once by the recovery when a failed sync kept it from being written.
        retryAwaited = startOverPending && firstWriteRefused;
    }
}

void LogSyncer::retryLater() {
    loop.execute([weak = alive] {
        const auto living = weak.lock();
        if (!living) return;
        LogSyncer& syncer = **living;
        syncer.retryTimer =
            syncer.loop.schedule(std::chrono::milliseconds(recoveryRetryMilliseconds), [&syncer] {
                {
                    std::lock_guard lock(syncer.mutex);
                    syncer.retryDue = true;
                }
                syncer.copyWanted.notify_one();
            });
    });
}

bool LogSyncer::pinLog() {
    if (pinned) return true;
    if (!pin.execute("BEGIN")) return false;
    pinned = rewriteVersion(pin, false);
    if (!pinned) (void)pin.execute("ROLLBACK");
    return pinned;
}

void LogSyncer::unpinLog() {
    if (std::exchange(pinned, false)) (void)pin.execute("COMMIT");
}

void LogSyncer::copySyncFailed() {
    std::uint64_t through = 0;
    {
        std::lock_guard lock(mutex);
        if (syncFailed) return;
        // As a failed sync of the log's own: the commits not yet told are not on disk, and
        // the recovery copies the whole log again.
        syncFailed = true;
        ++syncEpoch;
        through = done = asked;
    }
    copyWanted.notify_one();
    report(through, APIError{500, "History storage failed: a copy of the write-ahead log could not be synced"});
}

namespace {

// The log's file as SQLite writes it (its documented format): a header of 32 bytes (a magic
// number whose low bit names the checksums' byte order, the format's version, the page size,
// a count of restarts, two salts and the header's checksum), then frames of a header of 24
// bytes (the page's number, the database's pages after a commit or zero, the salts, the
// checksum so far) and a page each. All of it big-endian.
constexpr std::uint32_t logMagic = 0x377f0682;
constexpr std::uint32_t logVersion = 3007000;
constexpr int logHeaderSize = 32;
constexpr int logFrameHeaderSize = 24;

std::uint32_t bigEndian(const unsigned char* bytes) {
    return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 |
           std::uint32_t(bytes[3]);
}

// SQLite's checksum of the log (and of its index's header): pairs of words added up, carried
// from the log's header through every frame, its words read in the order the log names.
struct Checksum {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    void add(const unsigned char* bytes, int size, bool machineOrder) {
        for (int at = 0; at + 8 <= size; at += 8) {
            std::uint32_t one = 0;
            std::uint32_t two = 0;
            std::memcpy(&one, bytes + at, sizeof one);
            std::memcpy(&two, bytes + at + 4, sizeof two);
            if (!machineOrder) {
                one = __builtin_bswap32(one);
                two = __builtin_bswap32(two);
            }
            first += one + second;
            second += two + first;
        }
    }
};

// How much of the log's first `frames` frames chains from its header with the salts the index
// names: the last commit frame of that part, the database's pages after it and the checksum so
// far there (none: the log holds no whole commit). Read from the disk as a recovery reads it,
// a frame dropped by a failed sync reading as what the disk held before. Nothing when the log
// could not be read.
struct Chain {
    std::uint32_t lastCommit = 0;
    std::uint32_t pages = 0;
    Checksum checksum;
};

std::optional<Chain> readChain(sqlite3_file* log, std::uint32_t frames, const unsigned char* salts) {
    Chain chain;
    if (frames == 0) return chain;
    // A read past the log's end reads zeros, which chain to nothing.
    const auto read = [&](unsigned char* into, int size, sqlite3_int64 offset) {
        const int rc = log->pMethods->xRead(log, into, size, offset);
        return rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ ? std::optional<bool>(rc == SQLITE_OK)
                                                               : std::nullopt;
    };
    unsigned char header[logHeaderSize];
    const auto headerRead = read(header, logHeaderSize, 0);
    if (!headerRead) return std::nullopt;
    const std::uint32_t magic = bigEndian(header);
    const std::uint32_t pageSize = bigEndian(header + 8);
    if (!*headerRead || (magic & ~1u) != logMagic || bigEndian(header + 4) != logVersion || pageSize < 512 ||
        pageSize > 65536 || (pageSize & (pageSize - 1)) != 0 || std::memcmp(header + 16, salts, 8) != 0)
        return chain;
    const bool machineOrder = (magic & 1) == (std::endian::native == std::endian::big ? 1u : 0u);
    Checksum checksum;
    checksum.add(header, logHeaderSize - 8, machineOrder);
    if (checksum.first != bigEndian(header + 24) || checksum.second != bigEndian(header + 28)) return chain;
    const int frameSize = logFrameHeaderSize + static_cast<int>(pageSize);
    std::vector<unsigned char> frame(static_cast<std::size_t>(frameSize));
    for (std::uint32_t number = 1; number <= frames; ++number) {
        const auto frameRead = read(frame.data(), frameSize, logHeaderSize + sqlite3_int64(number - 1) * frameSize);
        if (!frameRead) return std::nullopt;
        if (!*frameRead || bigEndian(frame.data()) == 0 || std::memcmp(frame.data() + 8, salts, 8) != 0) break;
        checksum.add(frame.data(), 8, machineOrder);
        checksum.add(frame.data() + logFrameHeaderSize, static_cast<int>(pageSize), machineOrder);
        if (checksum.first != bigEndian(frame.data() + 16) || checksum.second != bigEndian(frame.data() + 20)) break;
        if (const std::uint32_t pages = bigEndian(frame.data() + 4); pages != 0) chain = {number, pages, checksum};
    }
    return chain;
}

}  // namespace

bool LogSyncer::checkLogChain(std::uint32_t& kept) {
    sqlite3_file* file = nullptr;
    sqlite3_file* logFile = logOf(copier.handle());
    if (sqlite3_file_control(copier.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods || file->pMethods->iVersion < 2 || !logFile)
        return false;
    volatile void* region = nullptr;
    if (file->pMethods->xShmMap(file, 0, 32 * 1024, 0, &region) != SQLITE_OK || !region) return false;
    auto* index = const_cast<unsigned char*>(static_cast<volatile unsigned char*>(region));
    const auto word = [&](int offset) {
        std::uint32_t value = 0;
        std::memcpy(&value, index + offset, sizeof value);
        return value;
    };
    const auto setWord = [&](unsigned char* into, int offset, std::uint32_t value) {
        std::memcpy(into + offset, &value, sizeof value);
    };
    // An index laid out otherwise is left alone: the bytes below would mean something else.
    assert(word(LogIndex::version) == LogIndex::knownVersion && "SQLite's log index moved: see LogSyncer::LogIndex");
    if (word(LogIndex::version) != LogIndex::knownVersion) return false;
    // No writer may change the header meanwhile (the loop's writes are paused; this keeps out
    // any other), and no copy may count frames copied.
    static_assert(LogIndex::checkpointerLock == LogIndex::writerLock + 1);
    constexpr int locks = 2;
    if (file->pMethods->xShmLock(file, LogIndex::writerLock, locks, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE) !=
        SQLITE_OK)
        return false;
    unsigned char header[LogIndex::headerSize];
    std::memcpy(header, index, sizeof header);
    Checksum sum;
    sum.add(header, LogIndex::headerChecksum, true);
    // With the writer's lock held, the header is whole, unless a writer died half way through
    // it: SQLite's next read recovers that one.
    const bool whole = std::memcmp(header, index + LogIndex::headerSize, sizeof header) == 0 &&
                       header[LogIndex::headerInit] == 1 && sum.first == word(LogIndex::headerChecksum) &&
                       sum.second == word(LogIndex::headerChecksum + 4);
    std::uint32_t frames = word(LogIndex::frames);
    const auto chain = whole ? readChain(logFile, frames, header + LogIndex::salts) : std::nullopt;
    if (chain) {
        // No frame counts as copied: the copy that follows takes every frame again from the
        // first (keeping the readers of the file alone off it meanwhile, as every copy does),
        // and of a broken chain no frame after its last whole commit.
        setWord(index, LogIndex::copiedFrames, 0);
        setWord(index, LogIndex::copiesAttempted, chain->lastCommit);
        file->pMethods->xShmBarrier(file);
        // A broken chain ends the log at its last whole commit before the break, as a writer's
        // rollback ends it, and the next write takes the place of the frames after it. Either
        // way the header changes: a connection forgets the pages it read before (a frame the
        // failed sync dropped, a page of the file a copy had counted copied) at its next read,
        // and reads them again from the frames.
        frames = chain->lastCommit;
        setWord(header, LogIndex::changes, word(LogIndex::changes) + 1);
        setWord(header, LogIndex::frames, frames);
        setWord(header, LogIndex::pages, chain->pages);
        setWord(header, LogIndex::frameChecksum, chain->checksum.first);
        setWord(header, LogIndex::frameChecksum + 4, chain->checksum.second);
        Checksum headerSum;
        headerSum.add(header, LogIndex::headerChecksum, true);
        setWord(header, LogIndex::headerChecksum, headerSum.first);
        setWord(header, LogIndex::headerChecksum + 4, headerSum.second);
        // The second copy first: a reader that finds them differ reads again.
        std::memcpy(index + LogIndex::headerSize, header, sizeof header);
        file->pMethods->xShmBarrier(file);
        std::memcpy(index, header, sizeof header);
    }
    file->pMethods->xShmLock(file, LogIndex::writerLock, locks, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
    if (!chain) return false;
    // The counted commits wrote the log this far: a chain that ends before it lost the commits
    // from its break on, and every later one with them, although the file and the page cache
    // no longer show it.
    const bool emptied = logEmptied(copier.handle());
    {
        std::lock_guard lock(mutex);
        if (frames < static_cast<std::uint32_t>(loggedFrames) && !emptied) linesLost = true;
    }
    kept = frames;
    return true;
}

void LogSyncer::collectCopiersToldFailures() {
    if (sqlite3_file* file = logOf(copier.handle())) (void)file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
}

void LogSyncer::collectSyncersToldFailures() {
    // A sync of the syncing thread's under way began before the recovery ended: it takes them
    // itself, and counts for nothing (a recovery came meanwhile). It is never waited for here,
    // however slow the disk keeps it.
    std::unique_lock guard(logSyncing, std::try_to_lock);
    if (!guard.owns_lock()) return;
    (void)log.file()->pMethods->xSync(log.file(), SQLITE_SYNC_NORMAL);
}

int LogSyncer::writeFramesAgain(std::uint32_t frames) {
    if (frames == 0) return SQLITE_OK;
    sqlite3_file* file = logOf(copier.handle());
    if (!file) return SQLITE_BUSY;
    unsigned char header[logHeaderSize];
    if (int rc = file->pMethods->xRead(file, header, sizeof header, 0); rc != SQLITE_OK) return rc;
    const std::uint32_t pageSize = bigEndian(header + 8);
    const sqlite3_int64 end = logHeaderSize + sqlite3_int64(frames) * (logFrameHeaderSize + pageSize);
    // In pieces well below what one write of SQLite's unix VFS carries (128 kB).
    std::vector<char> piece(64 * 1024);
    for (sqlite3_int64 offset = logHeaderSize; offset < end;) {
        const int amount = int(std::min<sqlite3_int64>(sqlite3_int64(piece.size()), end - offset));
        if (int rc = file->pMethods->xRead(file, piece.data(), amount, offset); rc != SQLITE_OK) return rc;
        if (int rc = file->pMethods->xWrite(file, piece.data(), amount, offset); rc != SQLITE_OK) return rc;
        offset += amount;
    }
    return file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
}

bool LogSyncer::recover() {
    std::uint64_t fileHolds = 0;
    const bool startedOver = startOver(&fileHolds);
    // The file holds what the checked log held, which is not every commit counted before: the
    // store stays as it is, lines stored and none told on disk, until a restart.
    reportLinesLost();
    if (!startedOver) return false;
    {
        std::lock_guard lock(mutex);
        // A failed sync told after the copy judged the log (the new log's, the frames the
        // copy took being on disk): the next try judges the new log.
        if (syncEpoch != judgedEpoch) return false;
        syncFailed = false;
        ++syncEpoch;
        // The commits after those the file holds are in the new log, and on disk with a sync
        // that begins from here.
        done = fileHolds;
        pages = 0;
        nextCopyPages = copyBackPages;
    }
    syncWanted.notify_one();
    report(fileHolds, {});
    return true;
}

bool LogSyncer::startOver(std::uint64_t* fileHolds, bool* emptied) {
    std::uint64_t epoch = 0;
    {
        std::unique_lock lock(mutex);
        writesPaused = true;
        turnEnded.wait(lock, [&] { return !turnHeld || stopping; });
        // The store closes with a group open (its connection rolls the group back): the
        // log goes with the closing connection's own copy.
        if (stopping) {
            writesPaused = false;
            lock.unlock();
            unpinLog();
            return false;
        }
        epoch = syncEpoch;
    }
    // The loop's writes are paused: the write after the copy is this thread's.
    unpinLog();
    firstWriteRefused = false;
    bool startedOver = false;
    bool takenWhole = false;
    bool refused = false;
    // The disk refused the write itself (a full one): it refuses the loop's too, which the
    // loop's roads answer as they answer a full disk.
    bool writeFailed = false;
    Status fault;
    {
        std::lock_guard exclusive(checkpointing);
        sqlite3* connection = copier.handle();
        sqlite3_busy_timeout(connection, startOverWaitMilliseconds);
        int logged = -1;
        int copied = -1;
        // A recovery trusts no count of copied frames, nor a frame the page cache may hold
        // no longer: the log's chain is checked on the disk, and the copy starts at its first
        // frame. The frames the check keeps are written and synced again first: the failed
        // sync let the disk drop them, while the log's frames before them still replay after
        // a power cut, and would lay their older pages over those the copy puts in the file
        // until the new log's header is on disk. The log's own header stays as it is: should
        // the disk lack it, none of its frames replays.
        int rc = SQLITE_OK;
        std::uint32_t frames = 0;
        if (fileHolds) collectCopiersToldFailures();
        if (fileHolds && !checkLogChain(frames)) rc = SQLITE_BUSY;
        bool writtenAgain = true;
        if (fileHolds && rc == SQLITE_OK) writtenAgain = (rc = writeFramesAgain(frames)) == SQLITE_OK;
        if (rc == SQLITE_OK)
            rc = sqlite3_wal_checkpoint_v2(connection, "main",
                                           emptied ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_RESTART, &logged,
                                           &copied);
        refused = rc != SQLITE_OK && (writtenAgain ? syncRefused(connection) : rc == SQLITE_IOERR_FSYNC);
        if (emptied) *emptied = rc == SQLITE_OK;
        // A reader in the way of the restart may have let the copy take every frame: the
        // next write would then start the log over all the same once the reader is gone.
        takenWhole = rc == SQLITE_OK || (busy(rc) && logged >= 0 && logged == copied);
        // A failed sync told since the copy began (a plain start-over's) or since the
        // recovery judged the log's frames may have dropped frames the copy took: the old log
        // stays as it is, for the recovery to judge its frames before anything restarts it.
        bool failedMeanwhile = false;
        std::uint64_t before = 0;
        if (takenWhole) {
            std::lock_guard lock(mutex);
            before = asked;
            failedMeanwhile = fileHolds ? syncEpoch != epoch : syncFailed;
            judgedEpoch = syncEpoch;
            // The copy took every commit counted into the synced file (a recovery's, after
            // its check judged the frames): none needs a frame of this log any more.
            if (!failedMeanwhile) loggedFrames = 0;
        }
        if (takenWhole && !failedMeanwhile) {
            ownCommitPages = 0;
            // The first write after a whole copy starts the log over and syncs its header:
            // this one, the file's own version written again, so that the loop's is not it.
            const bool written =
                copier.execute("BEGIN IMMEDIATE") && rewriteVersion(copier) && copier.execute("COMMIT");
            const int outcome = sqlite3_extended_errcode(connection);
            firstWriteRefused = !written && syncRefused(connection);
            refused = refused || firstWriteRefused;
            if (!written && !sqlite3_get_autocommit(connection)) (void)copier.execute("ROLLBACK");
            writeFailed = !written && !busy(outcome) && !firstWriteRefused;
            if (!written && !busy(outcome))
                fault = APIError{500, "History storage failed: the write-ahead log could not be started over: " +
                                          std::string(sqlite3_errstr(outcome))};
            // Its one page the new log's first frame (a reader in the way has it appended
            // instead, and the log is not whole any more): no commit came between the copy
            // and it, so the file holds every commit counted before it.
            startedOver = written && ownCommitPages == 1;
            if (written && !startedOver) takenWhole = false;
            if (startedOver && fileHolds) {
                *fileHolds = before;
                collectSyncersToldFailures();
            }
        } else if (rc != SQLITE_OK && !busy(rc)) {
            fault = APIError{500, "History storage failed: the write-ahead log could not be copied back to start it "
                                  "over: " + std::string(sqlite3_errstr(rc))};
        }
        sqlite3_busy_timeout(connection, 0);
    }
    if (refused) copySyncFailed();
    std::function<void()> resume;
    {
        std::lock_guard lock(mutex);
        // A log taken whole starts over at the next write, which writes the new log's header
        // and syncs it: until this thread's is that write, the loop's writes wait, unless the
        // disk refused the write itself.
        startOverPending = takenWhole && !startedOver && !writeFailed && !stopping;
        writesPaused = startOverPending;
        if (!writesPaused && std::exchange(resumeWanted, false)) resume = resumed;
    }
    turnEnded.notify_all();
    if (resume) loop.execute(std::move(resume));
    if (!fault || startedOver) reportFault(std::move(fault));
    return startedOver;
}

bool LogSyncer::tryWriteTurn() {
    std::lock_guard lock(mutex);
    if (writesPaused) {
        resumeWanted = true;
        return false;
    }
    turnHeld = true;
    return true;
}

void LogSyncer::waitWriteTurn() {
    std::unique_lock lock(mutex);
    // Woken with the loop's turns: a start-over ends with a notification too.
    turnEnded.wait(lock, [&] { return !writesPaused; });
    turnHeld = true;
}

void LogSyncer::endWriteTurn() {
    {
        std::lock_guard lock(mutex);
        turnHeld = false;
    }
    turnEnded.notify_all();
}

void LogSyncer::onResumed(std::function<void()> resume) {
    std::lock_guard lock(mutex);
    resumed = std::move(resume);
}

}  // namespace velkin::store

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
// starts the log over itself: after a copy that took the whole log, or left little and saw
// no commit (or once the log is long), it pauses the loop's writes (line groups wait read and
// unstored, other writes queued, for a few syncs), copies the rest, and writes the first page
// of the new log, so that its header's sync is this thread's too. A read of its own pins the
// log across the copy until the loop's writes are paused, so that a write of the loop's that
// comes in between appends to the log instead of starting it over. Should this thread's write
// fail, the loop's writes stay paused until a later try of it succeeds.
//
// A failed sync of either file (the log's by this thread or a copy's, the file's by a copy)
// may have dropped what it covered, although the page cache still shows it and a copy may
// have counted it copied. So nothing counts as on disk or copied until the recovery has
// checked the chain of the log's frames as it reads from the disk (as SQLite's own recovery
// after a crash checks it), cut the log's index back to the last whole commit before a break,
// written the frames it keeps to the log again and synced it (a copy takes only frames the log
// on disk holds: its older frames replay after a power cut, over whatever the copy wrote),
// copied every frame into the file again from the first, synced the file and started the log
// over; until then no copy of the loop's runs. Should the log end at a break before the frames
// of the commits counted so far (the pages a failed sync dropped read back as the disk's old
// content), those commits are gone from the database: none is told on disk then or later, and
// the fault says the disk lost lines until a restart reloads what it holds. The check reads
// on this thread and leaves the index whole for the loop's reads throughout: SQLite's own
// recovery, set off by an index made invalid, would run on whichever read comes first (the
// loop's among them) and keep every other read waiting until it has read the whole log.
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
#include <vector>

#include "core/platform/APIError.h"
#include "core/platform/Loop.h"
#include "core/store/SQLite.h"

namespace velkin::store {

// Whether a fault of the disk's passes with a later copy, or stands until a restart.
enum class LogFault { passing, lasting };

class LogSyncer {
public:
    // Commit `through` and every one before it is on disk, or the sync failed: on the loop.
    // A failed sync is final for what it covered: Linux reports a failed writeback once and
    // may drop the pages it could not write, so a later sync succeeds without them, and the
    // log's frames chain their checksums, so that a recovery after a power cut drops every
    // commit behind a lost one too. After a failure no commit is reported on disk until the
    // copying thread has copied the log back into the file, synced the file and started the
    // log over; then the commits the file holds are reported at once, and the later ones with
    // the syncs of the new log, unless the log had lost frames of counted commits: then no
    // commit is reported on disk again.
    using Synced = std::function<void(std::uint64_t through, const Status& synced)>;
    // A copy back or a start-over that the disk refused (an error, not a reader in the way):
    // the log grows until one succeeds. Then told once more, with no error: on the loop. The
    // lines the disk lost are told once, `lasting`: nothing clears that fault but a restart.
    using Faulted = std::function<void(const Status& fault, LogFault span)>;

    // Whether the log was there, with pages, before the store's opening wrote to it.
    enum class LeftLog { none, recover };
    // Opens the log's descriptor and the copying connection; fails when the database at
    // `path` has no write-ahead log to sync. A log the last run left is recovered here, on
    // the opening's thread, as after a failed sync: the last run may have stopped (or closed
    // without its own copy) after a failed sync whose recovery never came.
    static Result<std::unique_ptr<LogSyncer>> start(platform::Loop& loop, const std::string& path, LeftLog left,
                                                    Synced synced);
    LogSyncer(const LogSyncer&) = delete;
    LogSyncer& operator=(const LogSyncer&) = delete;
    // Syncs what was asked, then stops the threads and closes the connection.
    ~LogSyncer();
    // Stops the threads as the destructor does, before it; `recoveryOwed` tells what they left.
    void stop();
    // Once stopped: a failed sync stands that no recovery followed, so the log's frames may
    // be the only good copy of pages the file lost, and its index may count frames the page
    // cache dropped. The store's last connection must then close without its own copy back
    // (which would copy the index's frames into the file, sync it and remove the log): the
    // next opening rebuilds the index from the log's frames, as after a crash.
    bool recoveryOwed();

    // From the loop, after commit `commit` left `logPages` pages in the log.
    void committed(std::uint64_t commit, int logPages);
    // While false nothing is copied back here unasked (a removal and its purge pace the copies
    // with `copyForLoop`).
    void copyBack(bool copying);

    // Every write of the loop holds a turn from its beginning to its commit, a line group's
    // (from its BEGIN) as any other (Store::tryWriteTurn); no start-over runs meanwhile, so that
    // the loop never meets this thread holding the write lock across the start-over's syncs.
    // `tryWriteTurn` takes none while writes are paused (a start-over runs, or waits to write
    // the new log's first frame), and the loop is told by `resumed` (posted) once they go on;
    // `waitWriteTurn` waits for it instead (never on the loop: a start-over left waiting tries
    // again on the loop's clock).
    bool tryWriteTurn();
    void waitWriteTurn();
    void endWriteTurn();
    void onResumed(std::function<void()> resumed);
    void onFault(Faulted faulted);

    // A copy back the loop asks of the copying thread, which the loop never makes itself (it
    // would sync the file, and wait for this thread's copy first): `step` copies what no
    // reader still needs, as this thread's own copies do; `empty` copies the whole log and
    // empties its file, so that no page from before a deletion is left in it, and writes the
    // new log's first frame, as a start-over does. `done` is told on the loop once it is
    // through; a step that took the whole log, once this thread wrote the new log's first
    // frame (or keeps the loop's writes paused until it does). After a failed sync nothing counts as copied until the recovery copied the whole
    // log again: a step asked meanwhile is told done once the recovery was tried (it copies
    // everything), or at once while the next try waits for its interval; an emptying fails
    // until the recovery succeeded. Asks of one kind that wait together are answered by one
    // copy.
    enum class Copy { step, empty };
    using Copied = std::function<void(const Status& copied)>;
    void copyForLoop(Copy kind, Copied done);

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
    // How long the copying thread waits before it tries again to copy the log back after a
    // failed sync, or to write the new log's first frame, when the disk refused the last try:
    // one try per interval on the loop's clock, whatever asks for a copy meanwhile.
    static constexpr int recoveryRetryMilliseconds = 1000;

    // Where SQLite's index of the log (the -shm file) keeps what a recovery reads and writes
    // by hand (`checkLogChain`): the layout of the vendored SQLite's index, of the version its
    // header names, checked against an index SQLite built by a test. The header, twice (the
    // second copy follows the first): its version, the count of its changes, its `isInit` byte,
    // the count of frames up to the last commit, the database's pages after that commit, the
    // checksum the log's frames chain up to it, the log's salts and the checksum of the header
    // itself (over what comes before it, in the machine's byte order); the counts of frames
    // copied back and of those a copy began to copy; and the locks of the log's writer and of
    // its checkpointer among the index's (adjacent, so that one call takes both).
    struct LogIndex {
        static constexpr int version = 0;
        static constexpr std::uint32_t knownVersion = 3007000;
        static constexpr int changes = 8;
        static constexpr int headerInit = 12;
        static constexpr int frames = 16;
        static constexpr int pages = 20;
        static constexpr int frameChecksum = 24;
        static constexpr int salts = 32;
        static constexpr int headerChecksum = 40;
        static constexpr int headerSize = 48;
        static constexpr int copiedFrames = 96;
        static constexpr int copiesAttempted = 128;
        static constexpr int writerLock = 0;
        static constexpr int checkpointerLock = 1;
    };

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

    LogSyncer(platform::Loop& loop, LogFile log, Database copier, Database pin, Synced synced);
    // Two threads: a copy back writes and syncs the whole file, and the commits' syncs do
    // not wait for it.
    void syncCommits();
    void copyBackWhenLong();
    // True once the log started over: this thread's write was the new log's first, so every
    // commit counted before that write (given in `fileHolds`, a recovery's) is in the synced
    // file. With `emptied`, the whole copy also empties the log's file (a TRUNCATE
    // checkpoint), and tells whether it did. Lets the pin go once the loop's writes paused.
    bool startOver(std::uint64_t* fileHolds = nullptr, bool* emptied = nullptr);
    // A read of the log's newest frames on a connection of this thread's, held across a copy
    // back: SQLite starts a log over at the first write after a copy took all of it, unless a
    // reader still reads it, and then appends. So while the pin is held no write restarts the
    // log; it is let go once the loop's writes paused, so that this thread's write is the one.
    bool pinLog();
    void unpinLog();
    // The disk refused a try of the recovery or of the new log's first frame: the next waits
    // for `recoveryRetryMilliseconds` on the loop's clock (`retryDue`).
    void retryLater();
    // After a failed sync: copies the log back and starts it over, then reports the commits
    // the file holds on disk.
    bool recover();
    // A copy's sync of the log or of the file failed: recovered as a failed sync of the log.
    void copySyncFailed();
    // Reads the log's frames from the disk and checks their chain, as a recovery after a crash
    // does: frames a failed sync let the page cache drop end the chain there, and the log's
    // shared index is cut back to the last whole commit before them (as a writer's rollback
    // cuts it). No frame counts as copied afterwards, and every connection reads again at its
    // next read what it read before (the header changes). Under `checkpointing`, with the loop's
    // writes paused, holding the log's writer and checkpointer locks: a read of the loop's
    // meanwhile finds the index as it was, whole, and waits for nothing. A log that ends
    // before the frames of the counted commits lost lines: `linesLost`. `kept`: how many
    // frames the index keeps.
    bool checkLogChain(std::uint32_t& kept);
    // Linux tells a failed writeback once to each descriptor open on the file, at its next
    // sync: the copying connection's descriptor of the log still holds the failure the syncing
    // thread was told, which its next sync would tell again, failing every recovery's first try
    // for what it already recovers. A sync of it whose outcome counts for nothing takes it first:
    // the recovery trusts nothing the disk held before, checking the chain and writing the
    // frames again after it, and a failure this sync meets first is the syncing thread's to tell
    // too, at its own next sync.
    void collectCopiersToldFailures();
    // The same for the syncing thread's descriptor, once a recovery succeeded, the loop's writes
    // still paused: the failures the recovery's own syncs met and outlived were told to it too,
    // and its next sync would tell them again as a failure of the next commit, setting off a
    // recovery for nothing and refusing devices' reads meanwhile. Nothing is written to the log
    // between the recovery's last sync and this one, so a failure this one meets drops nothing.
    void collectSyncersToldFailures();
    // Writes the first `frames` frames of the log to its file again, as the page cache shows
    // them, and syncs it, so that the disk holds every frame a recovery's copy takes: SQLite's
    // rule for a copy back, which a failed sync broke. Under `checkpointing`, the loop's
    // writes paused; SQLite's result code.
    int writeFramesAgain(std::uint32_t frames);
    Status sync();
    // Once lines were lost, no commit is told on disk any more.
    void report(std::uint64_t through, Status outcome);
    void reportFault(Status fault);
    // A copy the loop asked for, on the copying thread; answered on the loop.
    void answer(std::vector<Copied> asked, Status copied);
    // The loss, once: a fault that no later copy clears.
    void reportLinesLost();

    platform::Loop& loop;
    LogFile log;       // synced by the syncing thread, and by a recovery's end (`logSyncing`)
    std::mutex logSyncing;
    Database copier;  // used by the copying thread only
    Database pin;     // the same
    bool pinned = false;
    Synced synced;

    std::mutex mutex;
    std::condition_variable syncWanted;
    std::condition_variable copyWanted;
    std::uint64_t asked = 0;  // newest commit to sync
    std::uint64_t done = 0;   // newest commit synced (or given up)
    bool syncFailed = false;  // since a failed sync, until the log started over after it
    // Moves with each failure and recovery: a sync that began before one counts for nothing.
    std::uint64_t syncEpoch = 0;
    bool faultReported = false;  // a refused copy or start-over was told, and none succeeded since
    Faulted faulted;
    // The log's length after the copying connection's own last commit.
    int ownCommitPages = 0;
    int pages = 0;            // the log's size after the newest commit, until a copy takes it
    // The log's size after the newest commit, until this thread copies it whole: its frames
    // hold every commit counted that the synced file may not.
    int loggedFrames = 0;
    // A recovery found the log without frames of commits counted before: the database no
    // longer holds them, and no commit is told on disk until a restart.
    bool linesLost = false;
    bool lossTold = false;
    bool copying = true;
    bool stopping = false;
    // The log's length from which the next copy starts here.
    int nextCopyPages = copyBackPages;
    std::condition_variable turnEnded;
    bool turnHeld = false;      // a write of the loop holds its turn
    bool writesPaused = false;  // no write turn begins: a start-over runs or is pending
    // The log was taken whole and the new log's first frame is not written yet: the loop's
    // writes stay paused, since the next write would sync the new log's header.
    bool startOverPending = false;
    // The last start-over's write of the new log's first frame was refused, and the failures
    // told when its copy was judged (copying thread).
    bool firstWriteRefused = false;
    std::uint64_t judgedEpoch = 0;
    bool resumeWanted = false;  // a write was refused a turn meanwhile
    // The interval after a refused try is over (`retryLater`); the timer lives on the loop.
    bool retryDue = false;
    platform::TaskHandle retryTimer;
    // What the loop's tasks of this syncer check that it still lives: the anchor is let go on
    // the loop, the weak copy is read by the copying thread.
    std::shared_ptr<LogSyncer*> anchor = std::make_shared<LogSyncer*>(this);
    const std::weak_ptr<LogSyncer*> alive = anchor;
    std::function<void()> resumed;
    // What the loop asked for and waits to be told: `copyForLoop`.
    std::vector<Copied> stepsAsked;
    std::vector<Copied> emptyingsAsked;
    std::mutex checkpointing;
    // The disk refused the last try of the recovery or of the new log's first frame: the
    // next waits for the interval, whatever else asks for a copy meanwhile (a step of the
    // loop's, an emptying, the log's growth), so that a failing disk costs one try for each.
    // The copying thread's, once it runs; before, the opening's.
    bool retryAwaited = false;
    std::thread syncThread;
    std::thread copyThread;
};

}  // namespace velkin::store

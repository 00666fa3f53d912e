#pragma once
// A slow disk for SQLite, in this process: while a `SlowDisk` lives, every file the platform's
// VFS opens from then on (the store's connections and its log syncer build on it) waits
// `write` before each write and `sync` before each sync, as a throttled device would make
// them wait. Files opened before keep their speed. A test that builds its files first starts
// it at zero and slows it down once they are there.
//
// With VELKIN_SLOWDISK_STACKS set, each sync and each wait for a lock on the maker's thread
// prints where it came from (in the sanitizers' builds), to find the road behind a count.

#include <atomic>
#include <chrono>
#include <string>
#include <vector>
#include <thread>

namespace velkin::testing {

class SlowDisk {
public:
    SlowDisk(std::chrono::milliseconds write, std::chrono::milliseconds sync);
    SlowDisk(const SlowDisk&) = delete;
    SlowDisk& operator=(const SlowDisk&) = delete;
    // Files still open keep waiting until they close.
    ~SlowDisk();

    void slowDown(std::chrono::milliseconds write, std::chrono::milliseconds sync);
    // How many syncs the disk has seen since it was made or last slowed down, and how many of
    // them ran on the thread that made it (a loop's, in the tests that hold one).
    static int syncs();
    static int syncsOnMakersThread();

    // While held, a sync on any other thread than the maker's (the store's) waits, after its
    // delay, until they are let go; the destructor lets them go too. `waitingSyncs` tells how
    // many wait, so that a test knows a thread reached its sync.
    void holdSyncs();
    // The same for the syncs of database files only (a copy back's), the logs' going on.
    void holdFileSyncs();
    void letSyncsGo();
    static int waitingSyncs();
    // Holds only the next such sync, until `letSyncsGo`: the others pass meanwhile.
    void holdNextSync();
    // The next checkpoint that ends on any other thread than the maker's waits, with every
    // lock of the log let go, until `letCheckpointGo`: so that a test can write between a copy
    // back and what the store's thread does next. `waitingAfterCheckpoint` tells it arrived.
    void holdAfterNextCheckpoint();
    void letCheckpointGo();
    static int waitingAfterCheckpoint();
    // The next time a thread other than the maker's lets the log's writer lock go, it waits
    // until `letWriterGo`: so that a test can read between what the store's thread did under
    // that lock and what it does next. `waitingAfterWriterUnlock` tells it arrived.
    void holdAfterNextWriterUnlock();
    void letWriterGo();
    static int waitingAfterWriterUnlock();
    // The next write lock of the log that the maker's thread takes fails, as a failing disk
    // would fail it: its transaction does not begin, and the next one takes the lock.
    void refuseNextWriteLock();
    // A refusal not taken yet is dropped.
    void grantWriteLocks();
    // The next `count` syncs of a write-ahead log fail, as Linux reports a failed writeback:
    // once, the next sync succeeding.
    static void failLogSyncs(int count);
    // The same for the next `count` syncs of a database file (a copy back's).
    static void failFileSyncs(int count);
    // `failLogSyncs(count)` from the next good sync of a database file on: the syncs of the
    // log that follows a copy back's (a new log's first).
    static void failLogSyncsAfterFileSync(int count);
    // The next `count` syncs of a new log's header fail: those of a log's handle that follow
    // its write at the log's start (SQLite syncs a new log's header at once, before its
    // frames). The syncs of commits, of copies and of the log's later frames go on.
    static void failNewLogsFirstSyncs(int count);
    // From here on the disk notes its syncs in order, "log synced", "log sync failed" and
    // "file synced" (the database's), with the notes a test adds between them.
    static void recordSyncs();
    static void note(const std::string& text);
    static std::vector<std::string> noted();

    // From here on the disk keeps, for each file opened afterwards (its content at the opening
    // taken as on disk), what a power cut would leave of it, by Linux's rule: a write reaches
    // the disk with the file's next successful sync, and a failed sync drops every write it
    // covered (they still read back until the power goes, and are gone after). `cutPower`
    // writes that image of each such file, by its name, into `folder`.
    static void keepDiskImage();
    // From here on a failed sync also evicts what it dropped, as Linux does: the next read of
    // those pages, through any handle, reads the disk's image of them (zeros past its end)
    // instead of what was written. For files kept by `keepDiskImage`.
    static void evictOnFailedSync();
    static void cutPower(const std::string& folder);
    // How many writes failed syncs have dropped and evicted since `keepDiskImage` (each read
    // back as the disk's old content from then on): a frame of the log the store counted can be
    // gone from the disk only where this is above zero.
    static int evictedWrites();

    // The store's copying thread, as the disk tells it: the thread other than the maker's
    // that takes the log's checkpointer lock (every copy back takes it, a recovery's too).
    // When its syncs failed (in order), since it was last forgotten: a thread that retries a
    // failed copy at a pace shows here.
    static std::vector<std::chrono::steady_clock::time_point> copiersFailedSyncs();
    // How many copies back (checkpoints) ran on the maker's thread.
    static int checkpointsOnMakersThread();
    // How many times the maker's thread rebuilt a log's index from the log (SQLite's recovery,
    // which reads the whole log holding the index's recovery lock, every other reader waiting).
    static int recoveriesOnMakersThread();
    // Forgets the copying threads seen so far and their failures (a store closed: its thread
    // gone, and its id free for a new one).
    static void forgetCopiers();
};

}  // namespace velkin::testing

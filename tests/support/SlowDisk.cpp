/*
 * Stands between SQLite and the platform's "unix" file system. The constructor installs slowOpen,
 * which gives an opened file a copy of its method table whose write, sync, truncate, close and
 * shared-memory lock pass through the functions here; these wait, hold, fail or record and, unless
 * they refuse, call the platform's method. The SlowDisk methods set the switches and read the
 * counts that these functions share. This state is global to the process, so one SlowDisk serves
 * at a time, and it has to exist before the database is opened, since files opened earlier keep
 * the platform's table.
 */
#include "support/SlowDisk.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velkin::testing {

namespace {

// The platform VFS's methods, one table per kind of file (the database, journals and logs
// without locks): a slowed file keeps its table's methods and only waits first.
struct Slowed {
    // Null while the slot is free. Set last, once `slow` is filled, since slowFor finds a slot by
    // it without a lock.
    std::atomic<const sqlite3_io_methods*> platform{nullptr};
    sqlite3_io_methods slow{};
};
constexpr int kinds = 4;
Slowed slowed[kinds];
std::atomic<int (*)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*)> platformOpen{nullptr};
std::atomic<long> writeWait{0};
std::atomic<long> syncWait{0};
std::atomic<int> syncCount{0};
std::atomic<int> makerSyncCount{0};
// The thread that made the SlowDisk. Holds on syncs and unlocks pass it by, so it stays free to
// let the held threads go.
std::atomic<std::thread::id> maker;
std::mutex installing;
std::mutex holding;
// Shared by all the holds below, so each waiter checks its own condition after a wake-up.
std::condition_variable letGo;
bool syncsHeld = false;
bool nextSyncHeld = false;  // the next sync is held, and then until let go
bool nextSyncTaken = false;
bool fileSyncsHeld = false;
int syncsWaiting = 0;
bool checkpointEndHeld = false;
// Counts the stopped threads and is their release as well: they wait for it to reach 0.
int checkpointEndsWaiting = 0;
bool writerUnlockHeld = false;
int writerUnlocksWaiting = 0;
std::atomic<bool> refuseWriteLock{false};
std::atomic<int> logSyncFailures{0};
std::atomic<int> fileSyncFailures{0};
std::atomic<int> logSyncFailuresAfterFile{0};
std::atomic<int> headerSyncFailures{0};
std::atomic<bool> recording{false};
std::mutex noting;
std::vector<std::string> notes;
std::set<const sqlite3_file*> logs;  // under `noting`
std::set<const sqlite3_file*> headersWritten;  // logs' handles that wrote a header since their last sync, the same

// What the disk holds of a file, and the writes since its last good sync, in order (a
// truncation is a write of no bytes that sets the size).
struct Image {
    struct Write {
        sqlite3_int64 offset = 0;
        std::string bytes;
        std::optional<sqlite3_int64> truncatedTo;
    };
    std::string disk;
    std::vector<Write> pending;
    int failedSyncs = 0;
};
std::atomic<bool> keepingImages{false};
std::atomic<bool> evicting{false};
std::mutex imaging;
std::map<std::string, Image> images;                  // by path, under `imaging`
std::map<const sqlite3_file*, std::string> imagedFiles;  // under `imaging`
// How many of its file's failed syncs each handle was told of: Linux tells a failed writeback
// once to each descriptor open on the file, at its next sync, whichever sync met the failure.
std::map<const sqlite3_file*, int> failuresTold;  // under `imaging`
int evicted = 0;                                         // under `imaging`
std::mutex copiersNoted;
std::set<std::thread::id> copiers;                             // under `copiersNoted`
std::vector<std::chrono::steady_clock::time_point> copierFailures;  // under `copiersNoted`
std::atomic<int> makerCheckpoints{0};
std::atomic<int> makerRecoveries{0};

void noteCopiersFailure() {
    std::lock_guard lock(copiersNoted);
    if (copiers.contains(std::this_thread::get_id())) copierFailures.push_back(std::chrono::steady_clock::now());
}

// The caller holds `imaging`. Null for a file whose image is not kept, such as one opened before
// keepDiskImage().
Image* imageOf(const sqlite3_file* file) {
    auto found = imagedFiles.find(file);
    return found == imagedFiles.end() ? nullptr : &images[found->second];
}

void noteWrite(const sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    std::lock_guard lock(imaging);
    if (Image* image = imageOf(file))
        image->pending.push_back({offset, std::string(static_cast<const char*>(data), std::size_t(amount)), {}});
}

void noteTruncate(const sqlite3_file* file, sqlite3_int64 size) {
    std::lock_guard lock(imaging);
    if (Image* image = imageOf(file)) image->pending.push_back({0, {}, size});
}

// A good sync replays the pending writes onto the disk's content in order; a failed one drops
// them, so no later sync makes them durable. A write of 2 bytes at offset 6 over a disk of 4 grows
// it to 8, with bytes 4 and 5 zero.
void noteSyncOutcome(const sqlite3_file* file, bool synced) {
    std::lock_guard lock(imaging);
    Image* image = imageOf(file);
    if (!image) return;
    if (synced)
        for (const auto& write : image->pending) {
            if (write.truncatedTo) {
                image->disk.resize(std::size_t(*write.truncatedTo));
                continue;
            }
            const auto end = std::size_t(write.offset) + write.bytes.size();
            if (image->disk.size() < end) image->disk.resize(end);
            image->disk.replace(std::size_t(write.offset), write.bytes.size(), write.bytes);
        }
    image->pending.clear();
}

// Linux drops the pages a failed writeback could not write, and the next read of them reads
// the disk: its old content, or zeros past its end (the file keeps its size).
void evictDropped(sqlite3_file* file, const sqlite3_io_methods* methods) {
    std::lock_guard lock(imaging);
    Image* image = imageOf(file);
    if (!image) return;
    for (const auto& write : image->pending) {
        if (write.truncatedTo) continue;
        ++evicted;
        // For a 4-byte write at offset 2 over a disk of 4 bytes, this becomes disk bytes 2 and 3
        // followed by two zeros.
        std::string old(write.bytes.size(), '\0');
        if (const auto offset = std::size_t(write.offset); offset < image->disk.size())
            image->disk.copy(old.data(), std::min(old.size(), image->disk.size() - offset), offset);
        // Goes straight to the platform's method, so putting back the old bytes is not noted as a
        // new write.
        methods->xWrite(file, old.data(), int(old.size()), write.offset);
    }
}

// Where the maker's thread synced or waited, for a test that asks (VELKIN_SLOWDISK_STACKS);
// the sanitizers' runtime prints it, where the build has one.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

void printStack(const char* what) {
    static const bool asked = std::getenv("VELKIN_SLOWDISK_STACKS") != nullptr;
    if (!asked) return;
    std::fprintf(stderr, "slow disk: %s on the maker's thread\n", what);
    if (__sanitizer_print_stack_trace) __sanitizer_print_stack_trace();
}

void noteSync(const char* what) {
    if (!recording) return;
    std::lock_guard lock(noting);
    notes.emplace_back(what);
}

bool isLog(const sqlite3_file* file) {
    std::lock_guard lock(noting);
    return logs.contains(file);
}

void waitFor(const std::atomic<long>& milliseconds) {
    if (long wait = milliseconds.load(); wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
}

// Finds the slot by the address of the table the file carries, so it serves slowed files only; any
// other table aborts.
const sqlite3_io_methods* platformMethods(sqlite3_file* file) {
    for (auto& kind : slowed)
        if (&kind.slow == file->pMethods) return kind.platform.load();
    std::abort();
}

int slowWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    waitFor(writeWait);
    const int result = platformMethods(file)->xWrite(file, data, amount, offset);
    // A log's header sits at its start, so a write at offset 0 marks the handle until its next
    // sync.
    if (result == SQLITE_OK && offset == 0) {
        std::lock_guard lock(noting);
        if (logs.contains(file)) headersWritten.insert(file);
    }
    if (result == SQLITE_OK && keepingImages) noteWrite(file, data, amount, offset);
    return result;
}

int imagedTruncate(sqlite3_file* file, sqlite3_int64 size) {
    const int result = platformMethods(file)->xTruncate(file, size);
    if (result == SQLITE_OK && keepingImages) noteTruncate(file, size);
    return result;
}

int slowSync(sqlite3_file* file, int flags) {
    waitFor(syncWait);
    if (std::this_thread::get_id() != maker.load()) {
        const bool fileSync = !isLog(file);
        std::unique_lock lock(holding);
        const auto held = [&] { return syncsHeld || (fileSyncsHeld && fileSync); };
        if (held()) {
            ++syncsWaiting;
            letGo.wait(lock, [&] { return !held(); });
            --syncsWaiting;
        } else if (nextSyncHeld && !std::exchange(nextSyncTaken, true)) {
            // Only the first sync to come by takes this hold: the exchange marks it taken, and
            // later ones pass while this one still waits.
            ++syncsWaiting;
            letGo.wait(lock, [] { return !nextSyncHeld; });
            --syncsWaiting;
        }
    }
    ++syncCount;
    if (std::this_thread::get_id() == maker.load()) ++makerSyncCount;
    if (std::this_thread::get_id() == maker.load()) printStack("a sync");
    const bool log = isLog(file);
    bool headerSync = false;
    {
        std::lock_guard lock(noting);
        headerSync = headersWritten.erase(file) > 0;
    }
    // The header's count goes first while any is left. With failNewLogsFirstSyncs(1) and
    // failLogSyncs(1), the sync after a header write uses up the one and the next log sync the
    // other.
    auto& failures = headerSync && headerSyncFailures > 0 ? headerSyncFailures : log ? logSyncFailures : fileSyncFailures;
    for (int left = failures.load(); left > 0;)
        if (failures.compare_exchange_weak(left, left - 1)) {
            noteSync(log ? "log sync failed" : "file sync failed");
            noteCopiersFailure();
            {
                std::lock_guard lock(imaging);
                // This handle is told at once. Another handle on the same path keeps its older
                // number, and its next sync finds the difference.
                if (Image* image = imageOf(file)) failuresTold[file] = ++image->failedSyncs;
            }
            // Has to come before noteSyncOutcome, which clears the pending writes this goes
            // through.
            if (evicting) evictDropped(file, platformMethods(file));
            noteSyncOutcome(file, false);
            return SQLITE_IOERR_FSYNC;
        }
    const int result = platformMethods(file)->xSync(file, flags);
    // A failure another descriptor's sync met is this one's too: its sync wrote back what is
    // dirty now, and then tells the failure it was not told of yet.
    bool toldNow = false;
    {
        std::lock_guard lock(imaging);
        // After one failure met through handle A, handle B still stands at 0 < 1: B's next sync
        // reports it and moves to 1, and the one after succeeds. Several missed failures are told
        // in one go.
        if (Image* image = imageOf(file))
            toldNow = std::exchange(failuresTold[file], image->failedSyncs) < image->failedSyncs;
    }
    if (toldNow && result == SQLITE_OK) {
        // Not one more failure the disk made: a copier that is told it meets no failing disk,
        // so a test's count of the copier's tries leaves it out.
        noteSync(log ? "log sync failed" : "file sync failed");
        // The platform's sync did succeed, so the pending writes count as on disk although SQLite
        // is told of a failure.
        noteSyncOutcome(file, true);
        return SQLITE_IOERR_FSYNC;
    }
    if (result == SQLITE_OK) noteSync(log ? "log synced" : "file synced");
    if (result != SQLITE_OK) noteCopiersFailure();
    // Arms the log's failures once: after failLogSyncsAfterFileSync(2), log syncs are left alone
    // until a file sync succeeds, and then the next two fail.
    if (result == SQLITE_OK && !log)
        if (int armed = logSyncFailuresAfterFile.exchange(0); armed > 0) logSyncFailures = armed;
    noteSyncOutcome(file, result == SQLITE_OK);
    return result;
}

// Forgets the handle before the platform closes it, because a file opened later may get the same
// address and would pass for a log. The image stays, keyed by path, for the next handle on it.
int slowClose(sqlite3_file* file) {
    const auto* methods = platformMethods(file);
    {
        std::lock_guard lock(noting);
        logs.erase(file);
        headersWritten.erase(file);
    }
    {
        std::lock_guard lock(imaging);
        imagedFiles.erase(file);
        failuresTold.erase(file);
    }
    return methods->xClose(file);
}

// SQLite's lock of the log's writer: the first of the shared-memory locks; its checkpointer's
// the second, let go last as a checkpoint ends; the recovery's the third, taken with the
// checkpointer's (and the readers') while a recovery reads the log.
constexpr int logWriterLock = 0;
constexpr int logCheckpointerLock = 1;
constexpr int logRecoveryLock = 2;

int refusingShmLock(sqlite3_file* file, int offset, int n, int flags) {
    // The exchange comes last in the condition, so only the maker's own exclusive take of the
    // writer's lock spends the refusal; another thread or lock leaves it armed.
    if (offset == logWriterLock && (flags & SQLITE_SHM_LOCK) && (flags & SQLITE_SHM_EXCLUSIVE) &&
        std::this_thread::get_id() == maker.load() && refuseWriteLock.exchange(false))
        return SQLITE_IOERR_SHMLOCK;
    const int result = platformMethods(file)->xShmLock(file, offset, n, flags);
    // A checkpoint takes this lock alone, which n == 1 tells apart from a recovery's wider range.
    if (offset == logCheckpointerLock && n == 1 && (flags & SQLITE_SHM_LOCK) && (flags & SQLITE_SHM_EXCLUSIVE) &&
        result == SQLITE_OK) {
        if (std::this_thread::get_id() == maker.load()) {
            ++makerCheckpoints;
        } else {
            std::lock_guard lock(copiersNoted);
            copiers.insert(std::this_thread::get_id());
        }
    }
    // True for a range that covers the recovery lock: offset 1 with n 2 spans locks 1 and 2 and
    // counts, offset 1 with n 1 does not.
    if (offset <= logRecoveryLock && logRecoveryLock < offset + n && (flags & SQLITE_SHM_LOCK) &&
        (flags & SQLITE_SHM_EXCLUSIVE) && result == SQLITE_OK && std::this_thread::get_id() == maker.load())
        ++makerRecoveries;
    // The call above has already let the lock go, so others can take it while this thread is
    // stopped. The first thread to come by spends the hold.
    if (offset == logWriterLock && (flags & SQLITE_SHM_UNLOCK) && (flags & SQLITE_SHM_EXCLUSIVE) &&
        std::this_thread::get_id() != maker.load()) {
        std::unique_lock lock(holding);
        if (std::exchange(writerUnlockHeld, false)) {
            ++writerUnlocksWaiting;
            letGo.wait(lock, [] { return writerUnlocksWaiting == 0; });
        }
    }
    if (offset == logCheckpointerLock && n == 1 && (flags & SQLITE_SHM_UNLOCK) && (flags & SQLITE_SHM_EXCLUSIVE) &&
        std::this_thread::get_id() != maker.load()) {
        std::unique_lock lock(holding);
        if (std::exchange(checkpointEndHeld, false)) {
            ++checkpointEndsWaiting;
            letGo.wait(lock, [] { return checkpointEndsWaiting == 0; });
        }
    }
    return result;
}

// The first pass needs no lock. The second runs under one and looks again, since another thread
// may have filled a slot for the same table in between, and one table must not take two slots.
const sqlite3_io_methods* slowFor(const sqlite3_io_methods* methods) {
    for (auto& kind : slowed)
        if (kind.platform.load() == methods) return &kind.slow;
    std::lock_guard lock(installing);
    for (auto& kind : slowed) {
        if (kind.platform.load() == methods) return &kind.slow;
        if (kind.platform.load()) continue;
        kind.slow = *methods;
        kind.slow.xWrite = slowWrite;
        kind.slow.xSync = slowSync;
        kind.slow.xTruncate = imagedTruncate;
        if (methods->iVersion >= 2 && methods->xShmLock) kind.slow.xShmLock = refusingShmLock;
        kind.slow.xClose = slowClose;
        kind.platform = methods;
        return &kind.slow;
    }
    return nullptr;  // a kind more than expected keeps its speed
}

int slowOpen(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    int result = platformOpen.load()(vfs, name, file, flags, outFlags);
    if (result != SQLITE_OK || !file->pMethods) return result;
    if (const auto* slow = slowFor(file->pMethods)) {
        file->pMethods = slow;
        if (flags & SQLITE_OPEN_WAL) {
            std::lock_guard lock(noting);
            logs.insert(file);
        }
        if (keepingImages && name && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL))) {
            std::lock_guard lock(imaging);
            const std::string path = name;
            // What the file holds at its first opening counts as on the disk. A path opened again
            // keeps its image, with writes not yet synced still pending.
            if (!images.contains(path)) {
                std::ifstream existing(path, std::ios::binary);
                images[path].disk.assign(std::istreambuf_iterator<char>(existing), {});
            }
            imagedFiles[file] = path;
            // A new handle starts level with the failures so far and is told only of later ones.
            failuresTold[file] = images[path].failedSyncs;
        }
    }
    return result;
}

}  // namespace

SlowDisk::SlowDisk(std::chrono::milliseconds write, std::chrono::milliseconds sync) {
    maker = std::this_thread::get_id();
    slowDown(write, sync);
    sqlite3_vfs* platform = sqlite3_vfs_find("unix");
    if (!platform) std::abort();
    if (std::getenv("VELKIN_SLOWDISK_STACKS")) {
        // SQLite's busy handlers sleep through the default file system.
        static sqlite3_vfs* const sleeper = sqlite3_vfs_find(nullptr);
        // Static, so it keeps the first xSleep found: a second SlowDisk would otherwise read back
        // the wrapper set below, which would then call itself without end.
        static int (*const sleep)(sqlite3_vfs*, int) = sleeper->xSleep;
        sleeper->xSleep = [](sqlite3_vfs* vfs, int microseconds) {
            if (std::this_thread::get_id() == maker.load()) printStack("a wait for a lock");
            return sleep(vfs, microseconds);
        };
    }
    // Skipped when slowOpen is already in place; saving it as the platform's would make it call
    // itself.
    if (platform->xOpen != slowOpen) {
        platformOpen = platform->xOpen;
        platform->xOpen = slowOpen;
    }
}

SlowDisk::~SlowDisk() {
    keepingImages = false;
    evicting = false;
    {
        std::lock_guard lock(imaging);
        images.clear();
        imagedFiles.clear();
        failuresTold.clear();
        evicted = 0;
    }
    forgetCopiers();
    logSyncFailures = 0;
    fileSyncFailures = 0;
    logSyncFailuresAfterFile = 0;
    headerSyncFailures = 0;
    recording = false;
    // Files opened meanwhile may still be open: they stay slowed, at no cost.
    writeWait = 0;
    syncWait = 0;
    letSyncsGo();
    letCheckpointGo();
    letWriterGo();
    refuseWriteLock = false;
    if (sqlite3_vfs* platform = sqlite3_vfs_find("unix"); platform && platform->xOpen == slowOpen)
        platform->xOpen = platformOpen.load();
}

// Also starts both sync counts afresh, so syncs() counts from the latest call.
void SlowDisk::slowDown(std::chrono::milliseconds write, std::chrono::milliseconds sync) {
    writeWait = static_cast<long>(write.count());
    syncWait = static_cast<long>(sync.count());
    syncCount = 0;
    makerSyncCount = 0;
}

int SlowDisk::syncs() {
    return syncCount.load();
}

int SlowDisk::syncsOnMakersThread() {
    return makerSyncCount.load();
}

void SlowDisk::holdSyncs() {
    std::lock_guard lock(holding);
    syncsHeld = true;
}

void SlowDisk::holdNextSync() {
    std::lock_guard lock(holding);
    nextSyncHeld = true;
    nextSyncTaken = false;
}

void SlowDisk::holdFileSyncs() {
    std::lock_guard lock(holding);
    fileSyncsHeld = true;
}

// Ends all three kinds of hold on syncs. The waiters lower syncsWaiting themselves as they wake,
// so waitingSyncs() may lag behind this call.
void SlowDisk::letSyncsGo() {
    {
        std::lock_guard lock(holding);
        syncsHeld = false;
        nextSyncHeld = false;
        fileSyncsHeld = false;
    }
    letGo.notify_all();
}

int SlowDisk::waitingSyncs() {
    std::lock_guard lock(holding);
    return syncsWaiting;
}

void SlowDisk::holdAfterNextCheckpoint() {
    std::lock_guard lock(holding);
    checkpointEndHeld = true;
}

int SlowDisk::waitingAfterCheckpoint() {
    std::lock_guard lock(holding);
    return checkpointEndsWaiting;
}

// Takes back a hold that no thread has met yet, and the zero releases a thread already stopped.
void SlowDisk::letCheckpointGo() {
    {
        std::lock_guard lock(holding);
        checkpointEndHeld = false;
        checkpointEndsWaiting = 0;
    }
    letGo.notify_all();
}

void SlowDisk::holdAfterNextWriterUnlock() {
    std::lock_guard lock(holding);
    writerUnlockHeld = true;
}

int SlowDisk::waitingAfterWriterUnlock() {
    std::lock_guard lock(holding);
    return writerUnlocksWaiting;
}

void SlowDisk::letWriterGo() {
    {
        std::lock_guard lock(holding);
        writerUnlockHeld = false;
        writerUnlocksWaiting = 0;
    }
    letGo.notify_all();
}

void SlowDisk::refuseNextWriteLock() { refuseWriteLock = true; }

void SlowDisk::grantWriteLocks() { refuseWriteLock = false; }

void SlowDisk::failLogSyncs(int count) { logSyncFailures = count; }

void SlowDisk::failFileSyncs(int count) { fileSyncFailures = count; }

void SlowDisk::failLogSyncsAfterFileSync(int count) { logSyncFailuresAfterFile = count; }

void SlowDisk::failNewLogsFirstSyncs(int count) { headerSyncFailures = count; }

void SlowDisk::recordSyncs() {
    std::lock_guard lock(noting);
    notes.clear();
    recording = true;
}

// Kept whether or not syncs are being recorded, in one list with them, so a test can see its own
// steps in order among the syncs.
void SlowDisk::note(const std::string& text) {
    std::lock_guard lock(noting);
    notes.push_back(text);
}

// Has to be called before the database is opened: only files opened from here on get an image, and
// handles open now are forgotten.
void SlowDisk::keepDiskImage() {
    std::lock_guard lock(imaging);
    images.clear();
    imagedFiles.clear();
    failuresTold.clear();
    evicted = 0;
    keepingImages = true;
}

// Has an effect only for files with an image, so keepDiskImage() is needed too.
void SlowDisk::evictOnFailedSync() { evicting = true; }

int SlowDisk::evictedWrites() {
    std::lock_guard lock(imaging);
    return evicted;
}

std::vector<std::chrono::steady_clock::time_point> SlowDisk::copiersFailedSyncs() {
    std::lock_guard lock(copiersNoted);
    return copierFailures;
}

// Nothing here sets this count back, so the difference between two readings tells what happened in
// between.
int SlowDisk::checkpointsOnMakersThread() { return makerCheckpoints.load(); }

int SlowDisk::recoveriesOnMakersThread() { return makerRecoveries.load(); }

void SlowDisk::forgetCopiers() {
    std::lock_guard lock(copiersNoted);
    copiers.clear();
    copierFailures.clear();
}

// Writes each file as its last good sync left it, without the pending writes, under its bare name
// in `folder`, which must exist. The lock keeps the images from changing between one file and the
// next.
void SlowDisk::cutPower(const std::string& folder) {
    std::lock_guard lock(imaging);
    for (const auto& [path, image] : images) {
        std::ofstream copy(folder + "/" + std::filesystem::path(path).filename().string(),
                           std::ios::binary | std::ios::trunc);
        copy.write(image.disk.data(), std::streamsize(image.disk.size()));
    }
}

std::vector<std::string> SlowDisk::noted() {
    std::lock_guard lock(noting);
    return notes;
}

}  // namespace velkin::testing

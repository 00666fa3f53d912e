#include "core/store/WALWriteBuffer.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

// SQLite writes every WAL frame in two calls, its 24-byte header and then its page, so a
// one-line commit of 18 pages costs 36 pwrite calls before its sync, each a trip through the
// file system. The WAL files of this VFS gather the frames a transaction appends and hand
// them to the file in one call. The bytes, their order and the sync stay SQLite's own:
// - only appends are gathered; a write over bytes written before (a page written again in
//   its transaction, the frame headers SQLite then rewrites) goes to the file at once;
// - a commit frame is always appended, its header before its page, and the gathered frames
//   go to the file as soon as that page is gathered;
// - they also go before a read of any of them, a sync and a truncation; a size asked
//   meanwhile counts them. Other calls pass straight through: a read elsewhere or a lock
//   never waits for them, and SQLite ignores the errors of some file controls, while a
//   failed write must reach it through a call whose error fails the transaction;
// - what is gathered at the close, or when the file refuses a commit, belongs to no commit
//   and never reaches the file.
// So when a commit returns, whatever the synchronous setting, every byte of it is in the
// file, where other connections and a recovery after a crash look for it.
namespace velkin::store {

namespace {

constexpr int frameHeaderSize = 24;
// SQLite's unix VFS keeps only the low 17 bits of a write's length (its seekAndWriteFd), so
// one call can carry at most 128 kB less a byte: 31 frames of 4 kB pages.
constexpr int bufferCapacity = 0x1ffff;

struct BufferedWAL {
    sqlite3_file base;
    sqlite3_file* file = nullptr;  // the underlying VFS's file, placed after this struct
    char* buffer = nullptr;
    int used = 0;
    sqlite3_int64 start = 0;
    // The end of the furthest write since SQLite last wrote the file's header: writes from
    // here on append.
    sqlite3_int64 frontier = 0;
    bool commitFrameOpen = false;  // a commit frame's header is gathered, its page not yet
};

sqlite3_vfs* underlying = nullptr;

BufferedWAL* wal(sqlite3_file* file) {
    return reinterpret_cast<BufferedWAL*>(file);
}

// Gathered frames stay gathered until the file takes them: a failed write is reported by
// the call that flushed and tried again by the next one, so frames SQLite counts as
// written are never dropped (a failed write fails SQLite's transaction, but a read that
// flushed them and failed may fail its statement alone). Once SQLite has given up their
// transaction, a later write over them comes after them.
int flush(BufferedWAL* self) {
    if (self->used == 0) return SQLITE_OK;
    int result = self->file->pMethods->xWrite(self->file, self->buffer, self->used, self->start);
    if (result == SQLITE_OK) self->used = 0;
    return result;
}

// Drops what SQLite counts as never written. Every write since the gathering's start was
// gathered, so the file ends where it did before it.
void forget(BufferedWAL* self) {
    if (self->used == 0) return;
    self->frontier = self->start;
    self->used = 0;
}

int bufferedWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    BufferedWAL* self = wal(file);
    const bool endsCommit = std::exchange(self->commitFrameOpen, false);
    if (offset == 0) self->frontier = 0;  // a new header: SQLite starts the file over
    const bool appends = offset >= self->frontier;
    self->frontier = std::max(self->frontier, offset + amount);

    const bool follows = self->used > 0 && offset == self->start + self->used;
    if (self->used > 0 && (!appends || !follows || self->used + amount > bufferCapacity)) {
        if (int result = flush(self); result != SQLITE_OK) {
            if (endsCommit) forget(self);  // see below
            return result;
        }
    }
    if (appends && amount <= bufferCapacity && !self->buffer)
        self->buffer = static_cast<char*>(sqlite3_malloc(bufferCapacity));
    if (!appends || amount > bufferCapacity || !self->buffer)
        return self->file->pMethods->xWrite(self->file, data, amount, offset);

    if (self->used == 0) self->start = offset;
    std::memcpy(self->buffer + self->used, data, static_cast<std::size_t>(amount));
    self->used += amount;
    if (endsCommit) {
        // A commit the file refuses is rolled back whole, and SQLite counts its frames as
        // never written. Written later they would be a whole transaction, commit frame and
        // all, that a recovery after a crash would replay; so they are dropped, here and
        // when the flush before the commit frame's page fails.
        int result = flush(self);
        if (result != SQLITE_OK) forget(self);
        return result;
    }
    // A frame header's second word is the database's size after a commit, and zero in
    // every other frame.
    if (amount == frameHeaderSize) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        self->commitFrameOpen = (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
    }
    return SQLITE_OK;
}

int bufferedRead(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    BufferedWAL* self = wal(file);
    const bool gathered = self->used > 0 && offset < self->start + self->used && offset + amount > self->start;
    if (gathered) {
        if (int result = flush(self); result != SQLITE_OK) return result;
    }
    return self->file->pMethods->xRead(self->file, data, amount, offset);
}

int bufferedFileSize(sqlite3_file* file, sqlite3_int64* size) {
    BufferedWAL* self = wal(file);
    int result = self->file->pMethods->xFileSize(self->file, size);
    if (result == SQLITE_OK && self->used > 0) *size = std::max(*size, self->start + self->used);
    return result;
}

// What is still gathered at the close belongs to no commit: each commit's frames went to the
// file at its commit frame, or the commit failed. SQLite counts none of it as written.
int bufferedClose(sqlite3_file* file) {
    BufferedWAL* self = wal(file);
    forget(self);
    int closed = self->file->pMethods->xClose(self->file);
    sqlite3_free(self->buffer);
    self->buffer = nullptr;
    return closed;
}

// The underlying file's method: once the gathered frames are in the file, or straight
// through.
template <auto Method, bool flushing, typename = decltype(Method)>
struct Forward;
template <auto Method, bool flushing, typename... Arguments>
struct Forward<Method, flushing, int (*sqlite3_io_methods::*)(sqlite3_file*, Arguments...)> {
    static int call(sqlite3_file* file, Arguments... arguments) {
        BufferedWAL* self = wal(file);
        if constexpr (flushing) {
            if (int result = flush(self); result != SQLITE_OK) return result;
        }
        return (self->file->pMethods->*Method)(self->file, arguments...);
    }
};
template <auto Method>
constexpr auto flushedThen = Forward<Method, true>::call;
template <auto Method>
constexpr auto direct = Forward<Method, false>::call;

// A WAL file is never memory-mapped nor given a shared-memory index of its own (those
// belong to the database file), so its methods stop at version 1.
const sqlite3_io_methods bufferedMethods = {
    1,
    bufferedClose,
    bufferedRead,
    bufferedWrite,
    flushedThen<&sqlite3_io_methods::xTruncate>,
    flushedThen<&sqlite3_io_methods::xSync>,
    bufferedFileSize,
    direct<&sqlite3_io_methods::xLock>,
    direct<&sqlite3_io_methods::xUnlock>,
    direct<&sqlite3_io_methods::xCheckReservedLock>,
    direct<&sqlite3_io_methods::xFileControl>,
    direct<&sqlite3_io_methods::xSectorSize>,
    direct<&sqlite3_io_methods::xDeviceCharacteristics>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int underlyingOffset() {
    return static_cast<int>((sizeof(BufferedWAL) + 7) & ~std::size_t{7});
}

int bufferedOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    if (!(flags & SQLITE_OPEN_WAL)) return underlying->xOpen(underlying, name, file, flags, outFlags);
    auto* self = new (file) BufferedWAL{};
    self->file = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + underlyingOffset());
    int result = underlying->xOpen(underlying, name, self->file, flags, outFlags);
    self->base.pMethods = self->file->pMethods ? &bufferedMethods : nullptr;
    return result;
}

sqlite3_vfs bufferedVFS;

}  // namespace

const char* walWriteBufferVFS() {
    static std::once_flag registered;
    static const char* name = nullptr;
    std::call_once(registered, [] {
        underlying = sqlite3_vfs_find(nullptr);
        if (!underlying) return;
        bufferedVFS = *underlying;
        bufferedVFS.pNext = nullptr;
        bufferedVFS.zName = "velkin-wal-buffer";
        bufferedVFS.szOsFile = underlyingOffset() + underlying->szOsFile;
        bufferedVFS.xOpen = bufferedOpen;
        if (sqlite3_vfs_register(&bufferedVFS, 0) == SQLITE_OK) name = bufferedVFS.zName;
    });
    return name;
}

}  // namespace velkin::store

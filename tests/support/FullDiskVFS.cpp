/*
 * Puts a thin layer between SQLite and its default file system. The constructor copies the
 * default's function table, changes the name, file size, app data and open function, and registers
 * the copy as the new default. Each open then lays two objects into the one block SQLite
 * allocates, the shim's own part and the real file behind it, and the small forwarding functions
 * pass calls from the first to the second. Writes alone look at the switch; the table entries left
 * as copied, such as deleting a file, run the real file system's functions directly.
 */
#include "support/FullDiskVFS.h"

#include <cassert>
#include <cstddef>

namespace velkin::testing {

// The real file follows the shim's own part in the memory SQLite hands to `open`.
struct FullDiskVFS::File {
    // Has to stay the first member: SQLite sees the block as a plain `sqlite3_file`, and the casts
    // back to `File` rely on both starting at the same address.
    sqlite3_file base;
    FullDiskVFS* owner;
    // Points into the same block as this struct, so it is not freed on its own.
    sqlite3_file* real;
};

namespace {

// Rounds the shim's part up to a multiple of the strictest alignment, so the real file's struct
// starts where any type may. With a 24-byte `File` and an alignment of 16: (24 + 15) / 16 * 16 =
// 32.
constexpr std::size_t fullDiskFileOffset =
    (sizeof(FullDiskVFS::File) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) * alignof(std::max_align_t);

// Valid only for files that `FullDiskVFS::open` filled in, because it reads the pointer stored
// there.
sqlite3_file* fullDiskRealFile(sqlite3_file* file) { return reinterpret_cast<FullDiskVFS::File*>(file)->real; }

// Closes the real file only; the block holding both parts belongs to SQLite.
int shimCloseFile(sqlite3_file* file) { return fullDiskRealFile(file)->pMethods->xClose(fullDiskRealFile(file)); }
int shimReadFile(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    return fullDiskRealFile(file)->pMethods->xRead(fullDiskRealFile(file), data, amount, offset);
}
int shimTruncateFile(sqlite3_file* file, sqlite3_int64 size) {
    return fullDiskRealFile(file)->pMethods->xTruncate(fullDiskRealFile(file), size);
}
int shimSyncFile(sqlite3_file* file, int flags) {
    return fullDiskRealFile(file)->pMethods->xSync(fullDiskRealFile(file), flags);
}
int shimFileSize(sqlite3_file* file, sqlite3_int64* size) {
    return fullDiskRealFile(file)->pMethods->xFileSize(fullDiskRealFile(file), size);
}
int shimLockFile(sqlite3_file* file, int level) {
    return fullDiskRealFile(file)->pMethods->xLock(fullDiskRealFile(file), level);
}
int shimUnlockFile(sqlite3_file* file, int level) {
    return fullDiskRealFile(file)->pMethods->xUnlock(fullDiskRealFile(file), level);
}
int shimCheckReservedLock(sqlite3_file* file, int* out) {
    return fullDiskRealFile(file)->pMethods->xCheckReservedLock(fullDiskRealFile(file), out);
}
int shimFileControl(sqlite3_file* file, int op, void* arg) {
    return fullDiskRealFile(file)->pMethods->xFileControl(fullDiskRealFile(file), op, arg);
}
int shimSectorSize(sqlite3_file* file) { return fullDiskRealFile(file)->pMethods->xSectorSize(fullDiskRealFile(file)); }
int shimDeviceCharacteristics(sqlite3_file* file) {
    return fullDiskRealFile(file)->pMethods->xDeviceCharacteristics(fullDiskRealFile(file));
}
// In WAL mode SQLite changes the shared index through the mapped memory, not through `xWrite`, so
// the switch has no effect on it.
int shimShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
    return fullDiskRealFile(file)->pMethods->xShmMap(fullDiskRealFile(file), page, size, extend, out);
}
int shimShmLock(sqlite3_file* file, int offset, int n, int flags) {
    return fullDiskRealFile(file)->pMethods->xShmLock(fullDiskRealFile(file), offset, n, flags);
}
void shimShmBarrier(sqlite3_file* file) { fullDiskRealFile(file)->pMethods->xShmBarrier(fullDiskRealFile(file)); }
int shimShmUnmap(sqlite3_file* file, int deleteFlag) {
    return fullDiskRealFile(file)->pMethods->xShmUnmap(fullDiskRealFile(file), deleteFlag);
}
int shimFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    return fullDiskRealFile(file)->pMethods->xFetch(fullDiskRealFile(file), offset, amount, out);
}
int shimUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    return fullDiskRealFile(file)->pMethods->xUnfetch(fullDiskRealFile(file), offset, page);
}

}  // namespace

// Refuses before touching the real file, so a refused write leaves no partial data. The count
// grows by one per call, whatever the amount of bytes.
int FullDiskVFS::write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    auto* self = reinterpret_cast<File*>(file);
    if (self->owner->isFull) {
        ++self->owner->refused;
        return SQLITE_FULL;
    }
    return self->real->pMethods->xWrite(self->real, data, amount, offset);
}

int FullDiskVFS::open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    // Version 3: the WAL's shared memory and memory-mapped reads go to the real file too.
    static const sqlite3_io_methods methods = {
        .iVersion = 3,
        .xClose = shimCloseFile,
        .xRead = shimReadFile,
        .xWrite = &FullDiskVFS::write,
        .xTruncate = shimTruncateFile,
        .xSync = shimSyncFile,
        .xFileSize = shimFileSize,
        .xLock = shimLockFile,
        .xUnlock = shimUnlockFile,
        .xCheckReservedLock = shimCheckReservedLock,
        .xFileControl = shimFileControl,
        .xSectorSize = shimSectorSize,
        .xDeviceCharacteristics = shimDeviceCharacteristics,
        .xShmMap = shimShmMap,
        .xShmLock = shimShmLock,
        .xShmBarrier = shimShmBarrier,
        .xShmUnmap = shimShmUnmap,
        .xFetch = shimFetch,
        .xUnfetch = shimUnfetch,
    };
    auto* owner = static_cast<FullDiskVFS*>(vfs->pAppData);
    auto* self = reinterpret_cast<File*>(file);
    self->owner = owner;
    // The offset has to be the one `szOsFile` was computed with, or the real file would run past
    // the block.
    self->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + fullDiskFileOffset);
    // Cleared first so that an open that fails without setting the methods reads as null below,
    // not as whatever the memory held.
    self->real->pMethods = nullptr;
    // Passes the real table instead of `vfs`, since the shim's copy has its own `pAppData` where
    // the real open function may expect its own.
    const int result = owner->real->xOpen(owner->real, name, self->real, flags, outFlags);
    // SQLite calls `xClose` only on a file whose methods are set, failed opens included.
    self->base.pMethods = self->real->pMethods ? &methods : nullptr;
    return result;
}

FullDiskVFS& FullDiskVFS::installed() {
    static FullDiskVFS* vfs = new FullDiskVFS;  // SQLite may use it until the process ends
    return *vfs;
}

// The default is looked up before the shim registers itself; afterwards the lookup would give the
// shim, and every call would loop back to it.
FullDiskVFS::FullDiskVFS() : real(sqlite3_vfs_find(nullptr)) {
    assert(real);
    shim = *real;
    shim.zName = "velkin-full-disk";
    // SQLite allocates this many bytes for each file: the rounded shim part plus what the real
    // file system asks for.
    shim.szOsFile = static_cast<int>(fullDiskFileOffset) + real->szOsFile;
    shim.pAppData = this;
    shim.xOpen = &FullDiskVFS::open;
    shim.pNext = nullptr;
    // The 1 makes the shim the default. SQLite keeps the pointer, not a copy, so `shim` must stay
    // at this address while registered.
    sqlite3_vfs_register(&shim, 1);
}

}  // namespace velkin::testing

#pragma once
// SQLite's default file system with a switch that makes the disk full: while `full` is on,
// every write to a file opened through it fails with SQLITE_FULL, as a write to a device
// with no space left does, and succeeds again once it is off. Everything else reaches the
// real files unchanged.
//
// There is one, made SQLite's default file system on first use and kept for the process's
// life: a file system built on the default one (the store's WAL write buffer) takes the
// default once, when the first store opens, so a binary whose tests need a full disk calls
// `installed()` before any store opens (from a namespace-scope initializer) and every store
// of it writes through the switch. Left off, it changes nothing.

#include <atomic>

#include <sqlite3.h>

namespace velkin::testing {

class FullDiskVFS {
public:
    static FullDiskVFS& installed();
    FullDiskVFS(const FullDiskVFS&) = delete;
    FullDiskVFS& operator=(const FullDiskVFS&) = delete;

    void setFull(bool full) { isFull = full; }
    bool full() const { return isFull; }
    // Writes refused since the start.
    int refusedWrites() const { return refused; }

    struct File;

private:
    FullDiskVFS();
    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags);
    static int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset);

    sqlite3_vfs* real = nullptr;
    sqlite3_vfs shim{};
    std::atomic<bool> isFull = false;
    std::atomic<int> refused = 0;
};

}  // namespace velkin::testing

#pragma once

namespace velkin::store {

// The name of a VFS, registered on first use, that is the platform's own except that each
// WAL file hands a transaction's frames to the file system in one write. Null if SQLite
// has no default VFS to build it on.
const char* walWriteBufferVFS();

}  // namespace velkin::store

// Removed text leaves no copy behind. The connection zeroes freed space (secure_delete; the
// SQLite built here also clears what moving rows within their pages leaves behind, see
// third_party/sqlite/README.md), the full-text index drops a deleted line's words from its
// segments at the deletion itself (FTS5's secure-delete option) or, after a bulk removal,
// is written afresh by the purge and the old one emptied and dropped, and the purge empties
// the write-ahead log, which keeps the pages from before a deletion until it is
// checkpointed.
//
// The rebuild owed, and the index's automatic merges, are the SearchIndex's.

#include <sqlite3.h>

#include "core/store/LogSyncer.h"
#include "core/store/Store.h"

namespace velkin::store {

Result<bool> Store::rebuildSearchIndexStep(const std::function<bool()>& spent) {
    auto more = searchIndex.rebuildStep(spent);
    // Its commits leave the copy of the log to the purge's turns of their own.
    if (more && *more) copyLogByHand(true);
    if (more && !*more && !searchIndex.bulkRemovalRunning()) copyLogByHand(false);
    return more;
}

void Store::emptyWriteAheadLog(LogCopied done) {
    if (logSyncer) return askLogCopy(true, std::move(done));
    done(truncateWriteAheadLog());
}

Status Store::truncateWriteAheadLog() {
    copyOnTheLoopsConnection();
    auto statement = TRY(db.prepareOnce("PRAGMA wal_checkpoint(TRUNCATE)"));
    // The checkpoint waits for readers of older pages through the busy handler, which a
    // backup tool or an open `sqlite3` shell may keep busy for as long as it likes: the
    // loop would stand still meanwhile. The purge tries again later instead.
    sqlite3_busy_timeout(db.handle(), 0);
    auto row = statement.step();
    sqlite3_busy_timeout(db.handle(), busyTimeoutMilliseconds);
    if (!row) return row.error();
    // The first column is 1 when a reader or writer kept the checkpoint from finishing.
    if (*row && statement.columnInt64(0) != 0)
        return APIError{500, "History storage failed: the write-ahead log could not be emptied."};
    writeAheadLogLeft = false;
    return {};
}

}  // namespace velkin::store

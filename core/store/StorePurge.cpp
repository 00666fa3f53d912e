// Removed text leaves no copy behind. The connection zeroes freed space (secure_delete; the
// SQLite built here also clears what moving rows within their pages leaves behind, see
// third_party/sqlite/README.md), the full-text index drops a deleted line's words from its
// segments at the deletion itself (FTS5's secure-delete option), for every deletion, and
// the purge empties the write-ahead log, which keeps the pages from before a deletion until
// it is checkpointed.
//
// A file indexed before the index dropped words at once only marked its deleted lines'
// words deleted (and so did clean-up and retention removals of an older version, which
// switched it off while they ran): those words stay in the older segments until a merge
// rewrites every segment. The file then owes one full merge, done by the purge a step at a
// time; the debt is a table of its own, so that a stop half-way leaves it owed. No deletion
// adds to it any more.
//
// The index's own automatic merges run inside the write that triggers them, and with a
// history of a million lines one such merge holds the loop for a hundred milliseconds. The
// background erasure and the batched history removal therefore switch them off while they
// run and leave the merging to the purge, which does it in small steps between other work.

#include <sqlite3.h>

#include "core/store/Store.h"

namespace velkin::store {

namespace {

constexpr const char* searchSecureDeleteSQL =
    "INSERT INTO message_search(message_search, rank) VALUES('secure-delete', 1)";
constexpr const char* searchMergeOwedSQL = "CREATE TABLE IF NOT EXISTS search_merge_owed (id INTEGER PRIMARY KEY CHECK (id = 1))";
// Pages written per merge step: about 64 KiB, a millisecond or two of work.
constexpr const char* searchMergeStepSQL = "INSERT INTO message_search(message_search, rank) VALUES('merge', -16)";
// SQLite's own default for the index's automatic merges.
constexpr const char* searchAutomergeOnSQL = "INSERT INTO message_search(message_search, rank) VALUES('automerge', 4)";
constexpr const char* searchAutomergeOffSQL =
    "INSERT INTO message_search(message_search, rank) VALUES('automerge', 0)";
constexpr const char* searchIndexRebuiltSQL =
    "CREATE TABLE IF NOT EXISTS search_index_rebuilt (id INTEGER PRIMARY KEY CHECK (id = 1))";

}  // namespace

Status Store::installSearchSecureDelete(bool existingDatabase) {
    if (TRY(exists("SELECT 1 FROM message_search_config WHERE k = 'secure-delete' AND v = 1"))) return {};
    // Switching it on changes nothing already written, so an older file's earlier
    // deletions still need the merge; both are recorded together.
    return inTransaction(db, [&]() -> Status {
        TRY(db.run(searchSecureDeleteSQL));
        if (!existingDatabase) return {};
        return db.execute(searchMergeOwedSQL);
    });
}

Status Store::rebuildSearchIndexOnce(bool existingDatabase) {
    if (TRY(exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'search_index_rebuilt'"))) return {};
    if (!existingDatabase) return db.execute(searchIndexRebuiltSQL);
    // Earlier programs' deletions could leave a page of the index flagged for a doclist
    // index that belonged to a term no longer on it (see third_party/sqlite/README.md):
    // searches then skip rows, and a later deletion of such a row leaves its words behind
    // and breaks the index. Nothing short of writing the index anew from the stored texts
    // clears those flags, and it also drops whatever earlier deletions left marked or
    // broken, so the merge they owed is paid with it. Done once per file.
    auto done = inTransaction(db, [&]() -> Status {
        TRY(db.run("INSERT INTO message_search(message_search) VALUES('rebuild')"));
        TRY(db.execute("DROP TABLE IF EXISTS search_merge_owed"));
        return db.execute(searchIndexRebuiltSQL);
    });
    if (!done) return done;
    // The log holds the old index's pages until it is emptied.
    writeAheadLogLeft = true;
    return {};
}

Status Store::loadSearchMergeOwed() {
    auto owed = exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'search_merge_owed'");
    if (!owed) return owed.error();
    searchMergeOwed = *owed;
    return {};
}

Result<bool> Store::mergeSearchIndexStep() {
    if (!searchMergeOwed) return false;
    // A negative step merges whatever segments there are, down to one: only that drops the
    // words of deleted lines. The step reports no count; SQLite's change counter tells
    // whether it found anything to write: the command itself counts one change, any page
    // it wrote at least one more (FTS5's documentation of "merge").
    const auto before = sqlite3_total_changes64(db.handle());
    TRY(db.run(searchMergeStepSQL));
    if (sqlite3_total_changes64(db.handle()) - before >= 2) return true;
    // One segment left: no word of a deleted line is in the index any more.
    TRY(db.execute("DROP TABLE search_merge_owed"));
    searchMergeOwed = false;
    return false;
}

Status Store::truncateWriteAheadLog() {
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

Status Store::loadSearchAutomerge() {
    auto statement = TRY(db.prepare("SELECT v FROM message_search_config WHERE k = 'automerge'"));
    auto row = TRY(statement.step());
    searchAutomergeOff = row && statement.columnInt64(0) == 0;
    statement.reset();
    if (!searchAutomergeOff) return {};
    // Left off by a removal that a stop cut short: nothing would switch them back on. An
    // erasure still queued resumes and does so itself when its queue is empty.
    auto erasing = erasurePending();
    if (!erasing) return erasing.error();
    return *erasing ? Status{} : setSearchAutomerge(true);
}

Status Store::setSearchAutomerge(bool on) {
    if (searchAutomergeOff != on) return {};
    // Outside any transaction of lines: the index merges, if at all, when it flushes its
    // pending words at a commit, with the setting of that moment.
    TRY(db.run(on ? searchAutomergeOnSQL : searchAutomergeOffSQL));
    searchAutomergeOff = !on;
    return {};
}

}  // namespace velkin::store

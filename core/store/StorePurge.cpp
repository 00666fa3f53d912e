// Removed text leaves no copy behind. Deleting a line only marks its words deleted in the
// full-text index: the words themselves stay in the index's older segments until a merge
// rewrites those segments, and the pages a deletion frees stay in the write-ahead log until
// it is checkpointed. The connection zeroes freed pages (secure_delete); the purge here
// merges the index a bounded step at a time and then empties the log.
//
// The index's own automatic merges run inside the write that triggers them, and with a
// history of a million lines one such merge holds the loop for a hundred milliseconds. The
// background erasure and the batched history removal therefore switch them off while they
// run and leave the merging to the purge, which does it in small steps between other work.

#include <sqlite3.h>

#include "core/store/Store.h"

namespace velkin::store {

namespace {

// Pages written per merge step: about 64 KiB, a millisecond or two of work.
constexpr const char* searchMergeStepSQL = "INSERT INTO message_search(message_search, rank) VALUES('merge', -16)";
// SQLite's own default for the index's automatic merges.
constexpr const char* searchAutomergeOnSQL = "INSERT INTO message_search(message_search, rank) VALUES('automerge', 4)";
constexpr const char* searchAutomergeOffSQL =
    "INSERT INTO message_search(message_search, rank) VALUES('automerge', 0)";

}  // namespace

Result<bool> Store::mergeSearchIndexStep() {
    // A negative step merges whatever segments there are, down to one: only that drops the
    // words of deleted lines. The step reports no count; SQLite's change counter tells
    // whether it found anything to write: the command itself counts one change, any page
    // it wrote at least one more (FTS5's documentation of "merge").
    const auto before = sqlite3_total_changes64(db.handle());
    if (auto done = db.run(searchMergeStepSQL); !done) return done.error();
    return sqlite3_total_changes64(db.handle()) - before >= 2;
}

Status Store::truncateWriteAheadLog() {
    auto statement = db.prepareOnce("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!statement) return statement.error();
    auto row = statement->step();
    if (!row) return row.error();
    // The first column is 1 when a reader or writer kept the checkpoint from finishing.
    if (*row && statement->columnInt64(0) != 0)
        return APIError{500, "History storage failed: the write-ahead log could not be emptied."};
    return {};
}

Status Store::loadSearchAutomerge() {
    auto statement = db.prepare("SELECT v FROM message_search_config WHERE k = 'automerge'");
    if (!statement) return statement.error();
    auto row = statement->step();
    if (!row) return row.error();
    searchAutomergeOff = *row && statement->columnInt64(0) == 0;
    statement->reset();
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
    if (auto done = db.run(on ? searchAutomergeOnSQL : searchAutomergeOffSQL); !done) return done;
    searchAutomergeOff = !on;
    return {};
}

}  // namespace velkin::store

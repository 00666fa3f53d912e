#pragma once
// The full-text index of the stored lines (`message_search`), apart from the search itself:
// the entry of each line, the queue of lines still waiting for one, and the upkeep the file
// records for the index.
//
// A deletion drops the deleted line's words from the index at once (FTS5's secure-delete),
// always: FTS5 with secure-delete off only writes a delete marker under each of the line's
// terms, the marker's page holds the term, and no merge is sure to drop it; deletions of one
// row in both modes also break the index's checksum. Dropping each line's words costs up to
// a millisecond and a half a line on a large index, too much for a bulk removal of a quarter
// of a million lines: a bulk removal's deletions leave the index alone instead (the one
// transaction that deletes a batch holds a row in `search_bulk_deletion`, which the delete
// trigger looks for), and the index is written afresh. Searches meanwhile read the old index
// through the lines still stored (line ids are never reused), so a removed line is never
// found, and leave a deleted line out by its kind, whose placeholder an earlier program
// indexed. The purge writes the new index (`message_search_next`) a bounded step at a time
// from the stored lines, by id, while lines stored, edited or deleted meanwhile are written
// into both (the deletions by a trigger of their own); once every line is in it, one
// transaction puts it in the old one's place. The old one, and an unfinished new one that a
// later bulk removal makes useless, is discarded: its tables become plain tables and the
// index is dropped, so that the file passes SQLite's integrity check at every step, then
// they are emptied a bounded step at a time (SQLite's secure_delete zeroes every freed page
// and the space rows leave) and dropped. Every part of that is recorded in the file, so that
// a stop or a kill at any point leaves the next opening to resume it. The file also records
// which design last wrote its index: one without the record, whose index may carry delete
// markers or entries of deleted lines from earlier programs, owes the same rebuild.
//
// Every road that writes a line's entry (the line's own indexing, the queue's catch-up, the
// rebuild) writes the same entry for the same stored line: a deleted line has no words.
//
// The index's own automatic merges run inside the write that triggers them, and with a
// history of a million lines one such merge holds the loop for a hundred milliseconds. The
// background erasure and the batched history removal therefore switch them off while they
// run; the index merges again on its own after them.
//
// The store owns one, on its connection, and keeps the store's interface to it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/ChatMessage.h"
#include "core/platform/APIError.h"
#include "core/store/SQLite.h"

namespace velkin::store {

class SearchIndex final {
public:
    explicit SearchIndex(Database& db) : db(db) {}
    SearchIndex(const SearchIndex&) = delete;
    SearchIndex& operator=(const SearchIndex&) = delete;

    // ---- Opening ------------------------------------------------------------------------

    // Has the index drop a deleted line's words at the deletion itself, and the delete
    // trigger leave the index to a bulk removal, and records this design in the file. An
    // existing file without the record (or without secure-delete) owes the rebuild, and a new
    // index an earlier design had under way is discarded.
    Status installDesign(bool existingDatabase);
    // Writes the index of an earlier program's file anew from the stored texts, once: its
    // pages may carry flags that earlier deletions left wrong. Recorded in the file. True
    // when it was written now: the write-ahead log then holds the old index's pages.
    Result<bool> rebuildOnce(bool existingDatabase);
    // Reads what the file records: the rebuild and discards owed, and whether automatic
    // merges are switched off. A merge an earlier program left owed becomes a rebuild.
    Status load();

    // ---- Bulk removal -------------------------------------------------------------------

    // Deletions inside `bulkDeletion` leave the index as it is: from `beginBulkRemoval` on
    // the file owes the rebuild, which waits until `endBulkRemoval`. A new index under way
    // would hold the removed lines: it is discarded. Never inside a transaction.
    Status beginBulkRemoval();
    void endBulkRemoval() { bulkRemoval = false; }
    bool bulkRemovalRunning() const { return bulkRemoval; }
    // Runs `body` (which deletes lines, inside the caller's transaction) with the index left
    // alone; the marker row goes with the same transaction, so no commit ever holds it.
    Status bulkDeletion(const std::function<Status()>& body);

    // ---- Entries ------------------------------------------------------------------------

    // Writes the entry of one line as stored (its kind and text), replacing any, and takes
    // the line off the queue. Runs inside the caller's transaction.
    Status indexMessage(std::int64_t id, model::MessageKind kind, std::string_view text);
    // Indexes every queued line with an id from `from` on. Runs inside the caller's
    // transaction (opening, and the end of a group, whose lines are indexed together).
    Status indexPending(std::int64_t from = 0);

    // Whether stored lines still wait: a group's lines are indexed together at its commit,
    // and when that fails the group is committed without them.
    bool behind() const { return backlog; }
    void fellBehind() { backlog = true; }
    // Indexes up to `limit` queued lines, oldest first, in one transaction. True when more
    // may wait (call again); false when none waits.
    Result<bool> catchUp(int limit);

    // ---- Rebuild ------------------------------------------------------------------------

    // Whether the index may still hold words of deleted lines, in the index searches read
    // or in one discarded.
    bool rebuildOwed() const { return owesRebuild || !discarded.empty(); }
    // One step of the rebuild, in one transaction: discarding an old index, starting the new
    // one, writing the stored lines into it until `spent` says the turn's time is up,
    // merging its segments, or putting it in place. True when more is left: call again.
    // False at once when nothing is owed, and while a bulk removal runs (it adds to what
    // is owed until it ends).
    Result<bool> rebuildStep(const std::function<bool()>& spent);
    // Whether the index's automatic merges are off, as stored in the file.
    bool automergeOff() const { return automergeSwitchedOff; }
    // Switches the automatic merges on or off; stored in the file. Never inside a
    // transaction that writes lines.
    Status setAutomerge(bool on);

private:
    // Indexes up to `limit` queued lines with ids from `from` on, oldest first; gives how
    // many. Runs inside the caller's transaction.
    Result<int> indexPendingBatch(std::int64_t from, int limit);
    // Reads which discarded indexes wait to be emptied; one the earlier design discarded
    // becomes one as this design discards them.
    Status readDiscarded();
    // The steps of `rebuildStep`, each inside its transaction.
    Status discardStep(const std::function<bool()>& spent);
    Status startNext();
    Result<bool> mergeNext(const std::function<bool()>& spent);
    Status copyIntoNext(const std::function<bool()>& spent);
    Status putNextInPlace();
    // Makes the FTS5 index `table` a discarded one, inside the caller's transaction.
    Status discard(const std::string& table);

    Database& db;
    bool automergeSwitchedOff = false;
    // The index searches read may hold words of deleted lines (a bulk removal's, or an
    // earlier program's delete markers).
    bool owesRebuild = false;
    // The new index exists and holds every line up to this id.
    std::optional<std::int64_t> nextThrough;
    // The new index wrote segments since its last merge.
    bool nextUnmerged = false;
    // Numbers of the discarded indexes waiting to be emptied and dropped, oldest first.
    std::vector<int> discarded;
    int lastDiscardNumber = 0;
    bool bulkRemoval = false;
    bool backlog = false;
};

}  // namespace velkin::store

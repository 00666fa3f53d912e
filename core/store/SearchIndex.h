#pragma once
// The full-text index of the stored lines (`message_search`), apart from the search itself:
// the entry of each line, the queue of lines still waiting for one, and the upkeep the file
// records for the index.
//
// A deletion normally drops the deleted line's words from the index at once (FTS5's
// secure-delete). That costs up to a millisecond and a half a line on a large index, too
// much for a bulk removal of a quarter of a million lines: a bulk removal switches it off
// while it runs, so that its deletions only mark their words deleted, and the words stay in
// the older segments until a merge rewrites every segment. So did every deletion of a file
// indexed before secure-delete existed. The file then owes one full merge, done by the purge
// a step at a time; the debt is a table of its own, recorded in the transaction that
// switches secure-delete off, so that a stop or a kill half-way leaves it owed (and the next
// opening switches secure-delete on again).
//
// The index's own automatic merges run inside the write that triggers them, and with a
// history of a million lines one such merge holds the loop for a hundred milliseconds. The
// background erasure and the batched history removal therefore switch them off while they
// run and leave the merging to the purge, which does it in small steps between other work.
//
// The store owns one, on its connection, and keeps the store's interface to it.

#include <cstdint>
#include <string_view>

#include "core/platform/APIError.h"
#include "core/store/SQLite.h"

namespace velkin::store {

class SearchIndex final {
public:
    explicit SearchIndex(Database& db) : db(db) {}
    SearchIndex(const SearchIndex&) = delete;
    SearchIndex& operator=(const SearchIndex&) = delete;

    // ---- Opening ------------------------------------------------------------------------

    // Has the index drop a deleted line's words at the deletion itself. Switching it on
    // changes nothing already written, so an existing file also owes the merge (a file whose
    // bulk removal was cut short by a kill recorded it already, with the switch).
    Status installSecureDelete(bool existingDatabase);
    // Writes the index of an earlier program's file anew from the stored texts, once: its
    // pages may carry flags that earlier deletions left wrong. Recorded in the file. True
    // when it was written now: the write-ahead log then holds the old index's pages.
    Result<bool> rebuildOnce(bool existingDatabase);
    // Reads what the file records: whether the merge is owed and whether automatic merges
    // are switched off.
    Status load();

    // ---- Bulk deletion ------------------------------------------------------------------

    enum class SecureDelete { on, off };
    // Off: later deletions only mark their words deleted, and the file owes the full merge,
    // recorded in the same transaction. On again: later deletions drop their words at once.
    // Never inside a transaction that deletes lines: the index applies the setting when it
    // flushes its deletions at the commit.
    Status setSecureDelete(SecureDelete mode);
    bool secureDeleteOff() const { return secureDeleteSwitchedOff; }
    // While secure-delete is off: one bounded step (about 64 KiB written) of merging the
    // segments the deletions write, one per statement. Left alone, they pile up until a level
    // holds 16 and the index merges the whole level inside the next write, a cost that grows
    // sixteenfold a level (tens of milliseconds from the second level on). Run between
    // batches, steps keep every level below that. True when the step wrote anything.
    Result<bool> bulkMergeStep();

    // ---- Entries ------------------------------------------------------------------------

    // Writes the entry of one line, replacing any, and takes the line off the queue. Runs
    // inside the caller's transaction.
    Status indexMessage(std::int64_t id, std::string_view text);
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

    // ---- Merging ------------------------------------------------------------------------

    // Whether the index may still hold words of deleted lines.
    bool mergeOwed() const { return owesMerge; }
    // One step of the owed merge. True when the step wrote anything: call again until
    // false. False at once when no merge is owed, and while secure-delete is off (a bulk
    // removal under way adds to the debt until it ends).
    Result<bool> mergeStep();
    // Whether the index's automatic merges are off, as stored in the file.
    bool automergeOff() const { return automergeSwitchedOff; }
    // Switches the automatic merges on or off; stored in the file. Never inside a
    // transaction that writes lines.
    Status setAutomerge(bool on);

private:
    // Indexes up to `limit` queued lines with ids from `from` on, oldest first; gives how
    // many. Runs inside the caller's transaction.
    Result<int> indexPendingBatch(std::int64_t from, int limit);

    Database& db;
    bool automergeSwitchedOff = false;
    // Lines deleted while the index did not drop their words at once (before secure
    // deletion was switched on, or by a bulk removal).
    bool owesMerge = false;
    // The owed merge has gathered every segment of the index into one merge under way: later
    // steps go on with it, and segments written since (new lines) stay out of it.
    bool mergeGathered = false;
    bool secureDeleteSwitchedOff = false;
    bool bulkMergeConfigured = false;  // this bulk removal's merge threshold is set
    bool backlog = false;
};

}  // namespace velkin::store

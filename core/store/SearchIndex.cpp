#include "core/store/SearchIndex.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "core/model/IRCFormatting.h"

namespace velkin::store {

namespace {

// Lines read from the search queue at once, at the opening's catch-up and a group's commit.
constexpr int pendingSearchBatchLines = 256;

constexpr std::string_view actionPrefix = "\x01" "ACTION ";

constexpr const char* searchIndexRebuiltSQL =
    "CREATE TABLE IF NOT EXISTS search_index_rebuilt (id INTEGER PRIMARY KEY CHECK (id = 1))";

constexpr const char* searchMergeOwedSQL =
    "CREATE TABLE IF NOT EXISTS search_merge_owed (id INTEGER PRIMARY KEY CHECK (id = 1))";

constexpr const char* secureDeleteSQL(SearchIndex::SecureDelete mode) {
    return mode == SearchIndex::SecureDelete::on
               ? "INSERT INTO message_search(message_search, rank) VALUES('secure-delete', 1)"
               : "INSERT INTO message_search(message_search, rank) VALUES('secure-delete', 0)";
}

// Switches the index's automatic merges on, to SQLite's own default, or off.
constexpr const char* searchAutomergeSQL(bool on) {
    return on ? "INSERT INTO message_search(message_search, rank) VALUES('automerge', 4)"
              : "INSERT INTO message_search(message_search, rank) VALUES('automerge', 0)";
}

// The text a line is found by: its visible text, without codes and without a CTCP ACTION
// wrapper.
std::string searchText(std::string_view text) {
    auto formatting =
        model::IRCFormatting::parse(text, model::IRCFormatting::Preformatted::no, model::IRCFormatting::Prepared::no);
    if (formatting) return formatting->plainText;
    if (text.starts_with(actionPrefix) && text.size() > actionPrefix.size() && text.back() == '\x01')
        return std::string(text.substr(actionPrefix.size(), text.size() - actionPrefix.size() - 1));
    return std::string(text);
}

}  // namespace

// MARK: opening

Status SearchIndex::installSecureDelete(bool existingDatabase) {
    if (TRY(db.exists("SELECT 1 FROM message_search_config WHERE k = 'secure-delete' AND v = 1"))) return {};
    // Switching it on changes nothing already written, so an older file's earlier
    // deletions still need the merge; both are recorded together.
    return inTransaction(db, [&]() -> Status {
        TRY(db.run(secureDeleteSQL(SecureDelete::on)));
        if (!existingDatabase) return {};
        return db.execute(searchMergeOwedSQL);
    });
}

Result<bool> SearchIndex::rebuildOnce(bool existingDatabase) {
    if (TRY(db.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'search_index_rebuilt'")))
        return false;
    if (!existingDatabase) {
        TRY(db.execute(searchIndexRebuiltSQL));
        return false;
    }
    // Earlier programs' deletions could leave a page of the index flagged for a doclist
    // index that belonged to a term no longer on it (see third_party/sqlite/README.md):
    // searches then skip rows, and a later deletion of such a row leaves its words behind
    // and breaks the index. Nothing short of writing the index anew from the stored texts
    // clears those flags, and it also drops whatever earlier deletions left marked or
    // broken, so the merge they owed is paid with it. Done once per file.
    TRY(inTransaction(db, [&]() -> Status {
        TRY(db.run("INSERT INTO message_search(message_search) VALUES('rebuild')"));
        TRY(db.execute("DROP TABLE IF EXISTS search_merge_owed"));
        return db.execute(searchIndexRebuiltSQL);
    }));
    return true;
}

Status SearchIndex::load() {
    owesMerge = TRY(db.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'search_merge_owed'"));
    auto statement = TRY(db.prepare("SELECT v FROM message_search_config WHERE k = 'automerge'"));
    auto row = TRY(statement.step());
    automergeSwitchedOff = row && statement.columnInt64(0) == 0;
    return {};
}

// MARK: entries

Status SearchIndex::indexMessage(std::int64_t id, std::string_view text) {
    {
        auto remove = TRY(db.prepare("DELETE FROM message_search WHERE rowid = ?"));
        remove.bindInt64(1, id);
        TRY(remove.run());
    }
    {
        auto insert = TRY(db.prepare("INSERT INTO message_search(rowid, plain_text) VALUES(?, ?)"));
        insert.bindAll(id, searchText(text));
        TRY(insert.run());
    }
    auto dequeue = TRY(db.prepare("DELETE FROM message_search_pending WHERE message_id = ?"));
    dequeue.bindInt64(1, id);
    return dequeue.run();
}

Result<int> SearchIndex::indexPendingBatch(std::int64_t from, int limit) {
    std::vector<std::pair<std::int64_t, std::string>> batch;
    {
        // Read the whole batch before writing: the writes change the queue it reads.
        // Ordered by the queue's own key so that the queue drives the join: ordered by
        // the message id, the planner walks the whole history to find an empty queue.
        auto pending = TRY(db.prepare(
            "SELECT m.id, m.text FROM message_search_pending p JOIN messages m ON m.id = p.message_id "
            "WHERE p.message_id >= ? ORDER BY p.message_id LIMIT ?"));
        pending.bindAll(from, limit);
        while (true) {
            auto row = TRY(pending.step());
            if (!row) break;
            batch.emplace_back(pending.columnInt64(0), pending.columnText(1));
        }
    }
    for (const auto& [id, text] : batch) {
        TRY(indexMessage(id, text));
    }
    return static_cast<int>(batch.size());
}

Status SearchIndex::indexPending(std::int64_t from) {
    while (true) {
        if (TRY(indexPendingBatch(from, pendingSearchBatchLines)) == 0) return {};
    }
}

Result<bool> SearchIndex::catchUp(int limit) {
    limit = std::max(limit, 1);
    auto indexed = TRY(inTransaction(db, [&] { return indexPendingBatch(0, limit); }));
    if (indexed < limit) backlog = false;
    return indexed == limit;
}

// MARK: merging

Status SearchIndex::setSecureDelete(SecureDelete mode) {
    const bool off = mode == SecureDelete::off;
    if (secureDeleteSwitchedOff == off) return {};
    if (!off) {
        TRY(db.run(secureDeleteSQL(SecureDelete::on)));
        secureDeleteSwitchedOff = false;
        return {};
    }
    // The debt goes in with the switch: a stop or a kill before the merge is through finds
    // it owed, and the next opening switches secure-delete on again.
    TRY(inTransaction(db, [&]() -> Status {
        TRY(db.execute(searchMergeOwedSQL));
        return db.run(secureDeleteSQL(SecureDelete::off));
    }));
    secureDeleteSwitchedOff = true;
    bulkMergeConfigured = false;
    owesMerge = true;
    // Segments written by these deletions hold their markers: a merge gathered before them
    // would leave them out.
    mergeGathered = false;
    return {};
}

Result<bool> SearchIndex::mergeStep() {
    // While deletions only mark their words, the merge could not pay what they add to it.
    if (!owesMerge || secureDeleteSwitchedOff) return false;
    // A negative step gathers every segment into one merge of all of them; its output is the
    // oldest segment, and only such a merge drops the words of deleted lines. Later steps go
    // on with that merge: a negative one would gather anew whenever a new line added a
    // segment, and rewrite everything merged so far, so that on a busy connection the merge
    // would never end. Positive steps merge only a level with a merge under way or at least
    // `usermerge` segments; at 2, a step that finds nothing to write means no merge is under
    // way any more, the gathered one included.
    // The step reports no count; SQLite's change counter tells whether it wrote anything: the
    // command itself counts one change, any page it wrote at least one more (FTS5's
    // documentation of "merge"). Pages written per step: about 64 KiB, a millisecond or two.
    if (!mergeGathered) TRY(db.run("INSERT INTO message_search(message_search, rank) VALUES('usermerge', 2)"));
    const auto before = sqlite3_total_changes64(db.handle());
    TRY(db.run(mergeGathered ? "INSERT INTO message_search(message_search, rank) VALUES('merge', 16)"
                             : "INSERT INTO message_search(message_search, rank) VALUES('merge', -16)"));
    if (sqlite3_total_changes64(db.handle()) - before >= 2) {
        mergeGathered = true;
        return true;
    }
    // The gathered merge is through, or there was a single segment: no word of a deleted line
    // is in the index any more.
    TRY(db.execute("DROP TABLE search_merge_owed"));
    owesMerge = false;
    mergeGathered = false;
    return false;
}

Result<bool> SearchIndex::bulkMergeStep() {
    if (!secureDeleteSwitchedOff) return false;
    // A positive step merges the level with the most segments, once it holds `usermerge`:
    // at 4 the levels the deletions fill stay small, and the older index's levels (a few
    // segments each) are left to the purge's merge. The purge sets its own threshold.
    if (!bulkMergeConfigured) {
        TRY(db.run("INSERT INTO message_search(message_search, rank) VALUES('usermerge', 4)"));
        bulkMergeConfigured = true;
    }
    // As in `mergeStep`: the command counts one change, any page it wrote at least one more.
    const auto before = sqlite3_total_changes64(db.handle());
    TRY(db.run("INSERT INTO message_search(message_search, rank) VALUES('merge', 16)"));
    return sqlite3_total_changes64(db.handle()) - before >= 2;
}

Status SearchIndex::setAutomerge(bool on) {
    if (automergeSwitchedOff != on) return {};
    // Outside any transaction of lines: the index merges, if at all, when it flushes its
    // pending words at a commit, with the setting of that moment.
    TRY(db.run(searchAutomergeSQL(on)));
    automergeSwitchedOff = !on;
    return {};
}

}  // namespace velkin::store

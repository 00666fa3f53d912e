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
// Lines the rebuild reads at once; the turn's clock is asked between such reads.
constexpr int rebuildReadLines = 64;
// At most this many lines a rebuild turn: the new index writes their words at the commit,
// after the clock's last word.
constexpr int rebuildTurnLines = 1024;
// Rows a discard step deletes at once; the turn's clock is asked between such deletes.
constexpr int discardRows = 64;

constexpr std::string_view actionPrefix = "\x01" "ACTION ";

constexpr const char* searchIndexRebuiltSQL =
    "CREATE TABLE IF NOT EXISTS search_index_rebuilt (id INTEGER PRIMARY KEY CHECK (id = 1))";

// Present while the index searches read may hold words of deleted lines; `through` is the
// last line written into the new index while it exists.
constexpr const char* searchRebuildSQL =
    "CREATE TABLE IF NOT EXISTS search_rebuild (id INTEGER PRIMARY KEY CHECK (id = 1), through INTEGER NOT NULL)";
constexpr const char* owedRebuildSQL = "INSERT OR REPLACE INTO search_rebuild(id, through) VALUES(1, 0)";

constexpr const char* nextIndexName = "message_search_next";
constexpr std::string_view discardedPrefix = "message_search_discarded_";

// The delete trigger leaves the index alone while the deleting transaction holds the bulk
// removal's row; its own trigger takes a deleted line off the queue in every case.
constexpr const char* searchDeleteTriggersSQL =
    "CREATE TABLE IF NOT EXISTS search_bulk_deletion (id INTEGER PRIMARY KEY);\n"
    "DROP TRIGGER IF EXISTS messages_search_delete;\n"
    "CREATE TRIGGER messages_search_delete AFTER DELETE ON messages "
    "WHEN NOT EXISTS (SELECT 1 FROM search_bulk_deletion) BEGIN\n"
    "    DELETE FROM message_search WHERE rowid = OLD.id;\n"
    "END;\n"
    "CREATE TRIGGER IF NOT EXISTS messages_search_pending_delete AFTER DELETE ON messages BEGIN\n"
    "    DELETE FROM message_search_pending WHERE message_id = OLD.id;\n"
    "END;\n";

// The new index: the old one's columns and tokenizer, secure-delete on, and no automatic
// merges (the rebuild merges between its writes). A deletion of a line it holds already
// drops the line's words there too.
constexpr const char* nextIndexSQL =
    "CREATE VIRTUAL TABLE message_search_next USING fts5(plain_text, tokenize = 'unicode61 remove_diacritics 2');\n"
    "INSERT INTO message_search_next(message_search_next, rank) VALUES('secure-delete', 1);\n"
    "INSERT INTO message_search_next(message_search_next, rank) VALUES('automerge', 0);\n"
    "INSERT INTO message_search_next(message_search_next, rank) VALUES('usermerge', 4);\n"
    "CREATE TRIGGER messages_search_next_delete AFTER DELETE ON messages "
    "WHEN OLD.id <= (SELECT through FROM search_rebuild) BEGIN\n"
    "    DELETE FROM message_search_next WHERE rowid = OLD.id;\n"
    "END;\n"
    "UPDATE search_rebuild SET through = 0;\n";

constexpr const char* secureDeleteSQL =
    "INSERT INTO message_search(message_search, rank) VALUES('secure-delete', 1)";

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

// Replaces the entry of one line in the named index.
Status writeEntry(Database& db, std::string_view table, std::int64_t id, const std::string& text) {
    {
        auto remove = TRY(db.prepare("DELETE FROM " + std::string(table) + " WHERE rowid = ?"));
        remove.bindInt64(1, id);
        TRY(remove.run());
    }
    auto insert = TRY(db.prepare("INSERT INTO " + std::string(table) + "(rowid, plain_text) VALUES(?, ?)"));
    insert.bindAll(id, text);
    return insert.run();
}

}  // namespace

// MARK: opening

Status SearchIndex::installSecureDelete(bool existingDatabase) {
    if (!TRY(db.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'search_bulk_deletion'")))
        TRY(inTransaction(db, [&] { return db.execute(searchDeleteTriggersSQL); }));
    if (TRY(db.exists("SELECT 1 FROM message_search_config WHERE k = 'secure-delete' AND v = 1"))) return {};
    // Switching it on changes nothing already written: an older file's earlier deletions
    // (or a bulk removal of an earlier program, cut short) may have left delete markers,
    // which only writing the index afresh is sure to drop. Both are recorded together.
    return inTransaction(db, [&]() -> Status {
        TRY(db.run(secureDeleteSQL));
        if (!existingDatabase) return {};
        TRY(db.execute(searchRebuildSQL));
        return db.run(owedRebuildSQL);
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
    // broken, so the rebuild they owed is paid with it. Done once per file.
    TRY(inTransaction(db, [&]() -> Status {
        TRY(db.run("INSERT INTO message_search(message_search) VALUES('rebuild')"));
        TRY(db.execute("DROP TABLE IF EXISTS search_merge_owed"));
        TRY(db.execute("DROP TABLE IF EXISTS search_rebuild"));
        return db.execute(searchIndexRebuiltSQL);
    }));
    return true;
}

Status SearchIndex::load() {
    // An earlier program's bulk removal left a merge owed; a merge is not sure to drop the
    // markers it would pay for, a rebuild is.
    if (TRY(db.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'search_merge_owed'"))) {
        TRY(inTransaction(db, [&]() -> Status {
            TRY(db.execute(searchRebuildSQL));
            TRY(db.run("INSERT OR IGNORE INTO search_rebuild(id, through) VALUES(1, 0)"));
            return db.execute("DROP TABLE search_merge_owed");
        }));
    }
    owesRebuild = TRY(db.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'search_rebuild'")) &&
                  TRY(db.exists("SELECT 1 FROM search_rebuild"));
    nextThrough.reset();
    if (TRY(db.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'message_search_next'"))) {
        if (owesRebuild) {
            auto through = TRY(db.prepare("SELECT through FROM search_rebuild"));
            if (TRY(through.step())) nextThrough = through.columnInt64(0);
        } else {
            // Cannot happen through this program; treated as any index no longer needed.
            TRY(inTransaction(db, [&] { return discard(nextIndexName); }));
        }
    }
    discarded.clear();
    {
        auto tables = TRY(db.prepare(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name GLOB 'message_search_discarded_*' AND "
            "sql LIKE 'CREATE VIRTUAL TABLE%' ORDER BY CAST(substr(name, 26) AS INTEGER)"));
        while (TRY(tables.step())) discarded.push_back(tables.columnText(0));
    }
    for (const auto& name : discarded)
        lastDiscardNumber = std::max(lastDiscardNumber, std::atoi(name.c_str() + discardedPrefix.size()));
    auto statement = TRY(db.prepare("SELECT v FROM message_search_config WHERE k = 'automerge'"));
    auto row = TRY(statement.step());
    automergeSwitchedOff = row && statement.columnInt64(0) == 0;
    return {};
}

// MARK: entries

Status SearchIndex::indexMessage(std::int64_t id, std::string_view text) {
    const auto plain = searchText(text);
    TRY(writeEntry(db, "message_search", id, plain));
    // Lines the new index has passed already are kept right in it as well.
    if (nextThrough && id <= *nextThrough) TRY(writeEntry(db, nextIndexName, id, plain));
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

// MARK: bulk removal

Status SearchIndex::beginBulkRemoval() {
    if (bulkRemoval) return {};
    auto recorded = inTransaction(db, [&]() -> Status {
        TRY(db.execute(searchRebuildSQL));
        // The new index under way would keep the lines this removal takes.
        if (nextThrough) TRY(discard(nextIndexName));
        return db.run(owedRebuildSQL);
    });
    if (!recorded) {
        [[maybe_unused]] auto reloaded = load();
        return recorded.error();
    }
    nextThrough.reset();
    nextUnmerged = false;
    owesRebuild = true;
    bulkRemoval = true;
    return {};
}

Status SearchIndex::bulkDeletion(const std::function<Status()>& body) {
    TRY(db.run("INSERT INTO search_bulk_deletion(id) VALUES(1)"));
    TRY(body());
    return db.run("DELETE FROM search_bulk_deletion");
}

// MARK: rebuild

Status SearchIndex::discard(const std::string& table) {
    // Its own trigger names it, and a rename would carry the trigger along.
    if (table == nextIndexName) TRY(db.execute("DROP TRIGGER IF EXISTS messages_search_next_delete"));
    const auto name = std::string(discardedPrefix) + std::to_string(++lastDiscardNumber);
    TRY(db.execute(("ALTER TABLE " + table + " RENAME TO " + name).c_str()));
    discarded.push_back(name);
    return {};
}

Result<bool> SearchIndex::rebuildStep(const std::function<bool()>& spent) {
    if (bulkRemoval || !rebuildOwed()) return false;
    auto stepped = inTransaction(db, [&]() -> Status {
        // Discards first: the pages they free take the new index's writes.
        if (!discarded.empty()) return discardStep(spent);
        if (!nextThrough) return startNext();
        if (nextUnmerged) {
            nextUnmerged = TRY(mergeNext(spent));
            return {};
        }
        return copyIntoNext(spent);
    });
    if (!stepped) {
        // The transaction's changes are gone: what the file records is what holds.
        [[maybe_unused]] auto reloaded = load();
        return stepped.error();
    }
    return rebuildOwed();
}

Status SearchIndex::discardStep(const std::function<bool()>& spent) {
    const auto& name = discarded.front();
    // Emptied row by row, a bounded number at a time, then dropped once nothing is left:
    // SQLite zeroes what each deleted row leaves and every page freed, interior pages of
    // the term index included. Dropping a full index at once would write and sync all its
    // pages in one turn.
    for (std::string_view shadow : {"_data", "_idx", "_content", "_docsize"}) {
        const auto table = name + std::string(shadow);
        const auto sql = shadow == "_idx"
                             ? "DELETE FROM " + table + " WHERE (segid, term) IN (SELECT segid, term FROM " + table +
                                   " LIMIT " + std::to_string(discardRows) + ")"
                             : "DELETE FROM " + table + " WHERE rowid IN (SELECT rowid FROM " + table + " LIMIT " +
                                   std::to_string(discardRows) + ")";
        // Prepared for this table only: the connection's cache keeps what runs again.
        auto remove = TRY(db.prepareOnce(sql));
        while (true) {
            TRY(remove.run());
            remove.reset();
            if (sqlite3_changes(db.handle()) < discardRows) break;
            if (spent()) return {};
        }
    }
    TRY(db.execute(("DROP TABLE " + name).c_str()));
    discarded.erase(discarded.begin());
    return {};
}

Status SearchIndex::startNext() {
    TRY(db.execute(searchRebuildSQL));
    TRY(db.execute(nextIndexSQL));
    nextThrough = 0;
    return {};
}

Result<bool> SearchIndex::mergeNext(const std::function<bool()>& spent) {
    // A positive step merges the level with the most segments once it holds `usermerge` (4):
    // the levels the rebuild's writes fill stay small. Each step writes about 64 KiB. The
    // command counts one change, any page it wrote at least one more (FTS5's documentation
    // of "merge").
    while (true) {
        const auto before = sqlite3_total_changes64(db.handle());
        TRY(db.run("INSERT INTO message_search_next(message_search_next, rank) VALUES('merge', 16)"));
        if (sqlite3_total_changes64(db.handle()) - before < 2) return false;
        if (spent()) return true;
    }
}

Status SearchIndex::copyIntoNext(const std::function<bool()>& spent) {
    int copied = 0;
    while (true) {
        std::vector<std::pair<std::int64_t, std::string>> lines;
        {
            auto read = TRY(db.prepare("SELECT id, text FROM messages WHERE id > ? ORDER BY id LIMIT ?"));
            read.bindAll(*nextThrough, rebuildReadLines);
            while (TRY(read.step())) lines.emplace_back(read.columnInt64(0), read.columnText(1));
        }
        for (const auto& [id, text] : lines) {
            auto insert = TRY(db.prepare("INSERT INTO message_search_next(rowid, plain_text) VALUES(?, ?)"));
            insert.bindAll(id, searchText(text));
            TRY(insert.run());
        }
        if (!lines.empty()) {
            nextThrough = lines.back().first;
            nextUnmerged = true;
            auto advance = TRY(db.prepare("UPDATE search_rebuild SET through = ?"));
            advance.bindInt64(1, *nextThrough);
            TRY(advance.run());
        }
        copied += static_cast<int>(lines.size());
        // Every stored line is in: the new index takes the old one's place in the same
        // transaction, so that no line stored meanwhile is missed.
        if (static_cast<int>(lines.size()) < rebuildReadLines) return putNextInPlace();
        if (copied >= rebuildTurnLines || spent()) return {};
    }
}

Status SearchIndex::putNextInPlace() {
    TRY(db.execute("DROP TRIGGER IF EXISTS messages_search_next_delete"));
    TRY(discard("message_search"));
    TRY(db.execute("ALTER TABLE message_search_next RENAME TO message_search"));
    // The renames carried the delete trigger along to the old index.
    TRY(db.execute(searchDeleteTriggersSQL));
    TRY(db.run(searchAutomergeSQL(!automergeSwitchedOff)));
    TRY(db.execute("DELETE FROM search_rebuild"));
    owesRebuild = false;
    nextThrough.reset();
    nextUnmerged = false;
    return {};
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

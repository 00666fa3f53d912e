#include "core/store/SearchIndex.h"

#include <algorithm>
#include <charconv>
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

// Which design last wrote the index, raised whenever a change leaves indexes written before
// it owing the rebuild. 1: every deletion drops the line's words at once, a bulk removal has
// the index written afresh, every road writes a line's entry by one rule (`searchText`), and
// a discarded index is emptied as plain tables. A file without the record was written by an
// earlier design: one whose bulk removal left delete markers and dropped the merge it owed
// after a merge step that wrote nothing, or one whose rebuild indexed deleted lines by their
// placeholder.
constexpr const char* searchIndexDesignSQL =
    "CREATE TABLE IF NOT EXISTS search_index_design (id INTEGER PRIMARY KEY CHECK (id = 1), design INTEGER NOT NULL);\n"
    "INSERT OR REPLACE INTO search_index_design(id, design) VALUES(1, 1);\n";
constexpr const char* currentDesignSQL = "SELECT 1 FROM search_index_design WHERE design = 1";

constexpr const char* searchIndexRebuiltSQL =
    "CREATE TABLE IF NOT EXISTS search_index_rebuilt (id INTEGER PRIMARY KEY CHECK (id = 1))";

// Present while the index searches read may hold words of deleted lines; `through` is the
// last line written into the new index while it exists.
constexpr const char* searchRebuildSQL =
    "CREATE TABLE IF NOT EXISTS search_rebuild (id INTEGER PRIMARY KEY CHECK (id = 1), through INTEGER NOT NULL)";
constexpr const char* owedRebuildSQL = "INSERT OR REPLACE INTO search_rebuild(id, through) VALUES(1, 0)";

constexpr const char* nextIndexName = "message_search_next";
// A discarded index is no FTS5 table: the tables of an index that hold its words and texts
// become plain tables named after its number (search_discarded_1_data…), and the index itself
// is dropped in the same transaction. SQLite's integrity check reads every FTS5 table in the
// file, and an index half emptied reads as corrupt; plain tables half emptied are sound.
constexpr std::string_view discardedPrefix = "search_discarded_";
constexpr std::string_view indexTextTables[] = {"_data", "_idx", "_content", "_docsize"};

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
// wrapper; none for a deleted line, whose placeholder no search finds. The one rule of every
// road that writes an entry: a line's own indexing, the queue's catch-up, the rebuild.
std::string searchText(model::MessageKind kind, std::string_view text) {
    if (kind == model::MessageKind::redacted) return {};
    auto formatting =
        model::IRCFormatting::parse(text, model::IRCFormatting::Preformatted::no, model::IRCFormatting::Prepared::no);
    if (formatting) return formatting->plainText;
    if (text.starts_with(actionPrefix) && text.size() > actionPrefix.size() && text.back() == '\x01')
        return std::string(text.substr(actionPrefix.size(), text.size() - actionPrefix.size() - 1));
    return std::string(text);
}

// A stored line as the index reads it.
struct StoredLine {
    std::int64_t id = 0;
    model::MessageKind kind = model::MessageKind::plain;
    std::string text;
};

// Reads every row of `statement` (id, kind, text) before the caller writes.
Result<std::vector<StoredLine>> readStoredLines(Statement& statement) {
    std::vector<StoredLine> lines;
    while (TRY(statement.step()))
        lines.push_back({statement.columnInt64(0), model::storedMessageKind(statement.columnOptionalText(1)),
                         statement.columnText(2)});
    return lines;
}

Result<bool> tableExists(Database& db, std::string_view name) {
    return db.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", name);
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

Status SearchIndex::installDesign(bool existingDatabase) {
    if (!TRY(tableExists(db, "search_bulk_deletion")))
        TRY(inTransaction(db, [&] { return db.execute(searchDeleteTriggersSQL); }));
    if (TRY(tableExists(db, "search_index_design")) && TRY(db.exists(currentDesignSQL)) &&
        TRY(db.exists("SELECT 1 FROM message_search_config WHERE k = 'secure-delete' AND v = 1")))
        return {};
    // Switching secure-delete on changes nothing already written: an earlier design's
    // deletions (or a bulk removal of it, cut short) may have left delete markers, and its
    // rebuild placeholders of deleted lines, which only writing the index afresh is sure to
    // drop. A new index under way was written by that design too. All recorded together.
    return inTransaction(db, [&]() -> Status {
        TRY(db.run(secureDeleteSQL));
        TRY(db.execute(searchIndexDesignSQL));
        if (!existingDatabase) return {};
        if (TRY(tableExists(db, nextIndexName))) TRY(discard(nextIndexName));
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
    if (TRY(tableExists(db, "search_merge_owed"))) {
        TRY(inTransaction(db, [&]() -> Status {
            TRY(db.execute(searchRebuildSQL));
            TRY(db.run("INSERT OR IGNORE INTO search_rebuild(id, through) VALUES(1, 0)"));
            return db.execute("DROP TABLE search_merge_owed");
        }));
    }
    TRY(readDiscarded());
    owesRebuild = TRY(tableExists(db, "search_rebuild")) && TRY(db.exists("SELECT 1 FROM search_rebuild"));
    nextThrough.reset();
    if (TRY(tableExists(db, nextIndexName))) {
        if (owesRebuild) {
            auto through = TRY(db.prepare("SELECT through FROM search_rebuild"));
            if (TRY(through.step())) nextThrough = through.columnInt64(0);
        } else {
            // Cannot happen through this program; treated as any index no longer needed.
            TRY(inTransaction(db, [&] { return discard(nextIndexName); }));
        }
    }
    auto statement = TRY(db.prepare("SELECT v FROM message_search_config WHERE k = 'automerge'"));
    auto row = TRY(statement.step());
    automergeSwitchedOff = row && statement.columnInt64(0) == 0;
    return {};
}

Status SearchIndex::readDiscarded() {
    discarded.clear();
    {
        // Each table of one goes once it is empty: any left names it.
        auto tables =
            TRY(db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND name GLOB 'search_discarded_*'"));
        while (TRY(tables.step())) {
            const auto name = tables.columnText(0);
            int number = 0;
            std::from_chars(name.data() + discardedPrefix.size(), name.data() + name.size(), number);
            discarded.push_back(number);
        }
    }
    std::ranges::sort(discarded);
    discarded.erase(std::unique(discarded.begin(), discarded.end()), discarded.end());
    if (!discarded.empty()) lastDiscardNumber = std::max(lastDiscardNumber, discarded.back());
    // The earlier design discarded an index by renaming it and emptied the FTS5 table's own
    // tables: one a stop left half emptied reads as corrupt until it is discarded as now.
    std::vector<std::string> earlier;
    {
        auto tables = TRY(db.prepare(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name GLOB 'message_search_discarded_*' AND "
            "sql LIKE 'CREATE VIRTUAL TABLE%' ORDER BY CAST(substr(name, 26) AS INTEGER)"));
        while (TRY(tables.step())) earlier.push_back(tables.columnText(0));
    }
    if (earlier.empty()) return {};
    return inTransaction(db, [&]() -> Status {
        for (const auto& name : earlier) TRY(discard(name));
        return {};
    });
}

// MARK: entries

Status SearchIndex::indexMessage(std::int64_t id, model::MessageKind kind, std::string_view text) {
    const auto plain = searchText(kind, text);
    TRY(writeEntry(db, "message_search", id, plain));
    // Lines the new index has passed already are kept right in it as well.
    if (nextThrough && id <= *nextThrough) TRY(writeEntry(db, nextIndexName, id, plain));
    auto dequeue = TRY(db.prepare("DELETE FROM message_search_pending WHERE message_id = ?"));
    dequeue.bindInt64(1, id);
    return dequeue.run();
}

Result<int> SearchIndex::indexPendingBatch(std::int64_t from, int limit) {
    // Read the whole batch before writing: the writes change the queue it reads. Ordered by
    // the queue's own key so that the queue drives the join: ordered by the message id, the
    // planner walks the whole history to find an empty queue.
    auto pending = TRY(db.prepare(
        "SELECT m.id, m.kind, m.text FROM message_search_pending p JOIN messages m ON m.id = p.message_id "
        "WHERE p.message_id >= ? ORDER BY p.message_id LIMIT ?"));
    pending.bindAll(from, limit);
    const auto batch = TRY(readStoredLines(pending));
    pending.reset();
    for (const auto& line : batch) TRY(indexMessage(line.id, line.kind, line.text));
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
    // Its own trigger names it, and would name nothing once it is gone.
    if (table == nextIndexName) TRY(db.execute("DROP TRIGGER IF EXISTS messages_search_next_delete"));
    const auto name = std::string(discardedPrefix) + std::to_string(++lastDiscardNumber);
    for (auto part : indexTextTables) {
        // An earlier design's discard, emptied already, may lack some.
        if (!TRY(tableExists(db, table + std::string(part)))) continue;
        TRY(db.execute(("ALTER TABLE " + table + std::string(part) + " RENAME TO " + name + std::string(part)).c_str()));
    }
    // Drops the index's configuration with it, and its tables by their names, none left.
    TRY(db.execute(("DROP TABLE " + table).c_str()));
    discarded.push_back(lastDiscardNumber);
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
    const auto name = std::string(discardedPrefix) + std::to_string(discarded.front());
    // Emptied row by row, a bounded number at a time, then dropped once nothing is left:
    // SQLite zeroes what each deleted row leaves and every page freed, interior pages of
    // the term index included. Dropping a full index at once would write and sync all its
    // pages in one turn.
    for (auto part : indexTextTables) {
        const auto table = name + std::string(part);
        if (!TRY(tableExists(db, table))) continue;
        const auto sql = part == "_idx"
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
        TRY(db.execute(("DROP TABLE " + table).c_str()));
    }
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
        auto read = TRY(db.prepare("SELECT id, kind, text FROM messages WHERE id > ? ORDER BY id LIMIT ?"));
        read.bindAll(*nextThrough, rebuildReadLines);
        const auto lines = TRY(readStoredLines(read));
        read.reset();
        for (const auto& line : lines) {
            auto insert = TRY(db.prepare("INSERT INTO message_search_next(rowid, plain_text) VALUES(?, ?)"));
            insert.bindAll(line.id, searchText(line.kind, line.text));
            TRY(insert.run());
        }
        if (!lines.empty()) {
            nextThrough = lines.back().id;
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
    // Both delete triggers name an index that a rename or a drop takes away: written again
    // once the new index has the old one's name.
    TRY(db.execute("DROP TRIGGER IF EXISTS messages_search_next_delete;\nDROP TRIGGER IF EXISTS messages_search_delete;"));
    TRY(discard("message_search"));
    TRY(db.execute("ALTER TABLE message_search_next RENAME TO message_search"));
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

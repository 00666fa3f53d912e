// The full-text index drops a deleted line's words at the deletion (secure-delete). These
// cases hold the bundled SQLite to it on the smallest layout that once broke the index: a
// page whose last term ran over several further pages (so that the page carries a doclist
// index) loses that term whole, and the term before it becomes the page's last.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/store/SQLite.h"
#include "store/StoreTestSupport.h"

namespace velkin::store {
namespace {

enum class BetaDeletion { oneStatement, newestFirst, oldestFirst };

class SearchIndexSecureDeleteTest : public ::testing::TestWithParam<BetaDeletion> {
protected:
    static constexpr int firstBeta = 2;
    static constexpr int lastBeta = 101;
    static constexpr int lastAlpha = 1'000'000;

    void SetUp() override {
        auto opened = Database::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(opened) << opened.error().description;
        db = std::move(*opened);
        // Small pages, so that a hundred rows of one term span the pages a doclist index
        // needs; the history's own pages need thousands for the same layout.
        ASSERT_TRUE(db.execute("CREATE VIRTUAL TABLE search USING fts5(plain_text, "
                               "tokenize = 'unicode61 remove_diacritics 2');"
                               "INSERT INTO search(search, rank) VALUES('pgsz', 64);"
                               "INSERT INTO search(search, rank) VALUES('secure-delete', 1);"));
        // One transaction, so that one segment holds every row.
        ASSERT_TRUE(inTransaction(db, [&]() -> Status {
            if (auto done = insert(1, "alpha"); !done) return done;
            for (int row = firstBeta; row <= lastBeta; ++row)
                if (auto done = insert(row, "beta"); !done) return done;
            return insert(lastAlpha, "alpha gamma");
        }));
    }

    Status insert(int row, std::string_view text) {
        auto statement = db.prepare("INSERT INTO search(rowid, plain_text) VALUES(?, ?)");
        if (!statement) return statement.error();
        statement->bindInt64(1, row);
        statement->bindText(2, text);
        return statement->run();
    }

    Status remove(int row) {
        auto statement = db.prepare("DELETE FROM search WHERE rowid = ?");
        if (!statement) return statement.error();
        statement->bindInt64(1, row);
        return statement->run();
    }

    Status removeEveryBeta(BetaDeletion order) {
        switch (order) {
        case BetaDeletion::oneStatement:
            return db.run("DELETE FROM search WHERE rowid BETWEEN 2 AND 101");
        case BetaDeletion::newestFirst:
            for (int row = lastBeta; row >= firstBeta; --row)
                if (auto done = remove(row); !done) return done;
            return {};
        case BetaDeletion::oldestFirst:
            for (int row = firstBeta; row <= lastBeta; ++row)
                if (auto done = remove(row); !done) return done;
            return {};
        }
        return {};
    }

    std::string matches(const std::string& query) {
        auto statement = db.prepareOnce("SELECT rowid FROM search WHERE search MATCH ? ORDER BY rowid");
        EXPECT_TRUE(statement);
        if (!statement) return "error";
        statement->bindText(1, query);
        std::string rows;
        while (true) {
            auto row = statement->step();
            if (!row) return row.error().description;
            if (!*row) return rows;
            rows += (rows.empty() ? "" : ",") + std::to_string(statement->columnInt64(0));
        }
    }

    Database db;
};

TEST_P(SearchIndexSecureDeleteTest, APageLosingItsLastTermKeepsTheTermBeforeItWhole) {
    ASSERT_TRUE(removeEveryBeta(GetParam()));
    // Queries that step forward through alpha's rows find the row past the removed ones.
    EXPECT_EQ(matches("alpha AND gamma"), "1000000");
    EXPECT_EQ(matches("\"alpha gamma\""), "1000000");
    EXPECT_EQ(matches("beta"), "");

    ASSERT_TRUE(remove(lastAlpha));
    EXPECT_TRUE(db.run("INSERT INTO search(search) VALUES('integrity-check')"));
    EXPECT_EQ(matches("alpha"), "1");
    EXPECT_EQ(matches("gamma"), "");
}

INSTANTIATE_TEST_SUITE_P(EveryOrder, SearchIndexSecureDeleteTest,
                         ::testing::Values(BetaDeletion::oneStatement, BetaDeletion::newestFirst,
                                           BetaDeletion::oldestFirst));

// Each leaf page but the first is found through a split key made from its first term, often
// the whole word. Words that share a long prefix, as words of one language do, make such
// keys whole; deleting the word that starts a page must not leave it in its key.
TEST(SearchIndexSplitKeyTest, AWordThatStartedAPageLeavesNoCopyInTheKeyThatFindsThePage) {
    testing::TemporaryFolder folder;
    const auto path = folder.file("index.sqlite3");
    auto opened = Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened) << opened.error().description;
    auto db = std::move(*opened);
    ASSERT_TRUE(db.execute("PRAGMA secure_delete = ON;"
                           "CREATE VIRTUAL TABLE search USING fts5(plain_text);"
                           "INSERT INTO search(search, rank) VALUES('secure-delete', 1);"));
    constexpr int lines = 3000;
    auto word = [](int line) {
        char text[32];
        std::snprintf(text, sizeof text, "passwordq%06d", line);
        return std::string(text);
    };
    ASSERT_TRUE(inTransaction(db, [&]() -> Status {
        for (int line = 0; line < lines; ++line) {
            auto insert = db.prepare("INSERT INTO search(rowid, plain_text) VALUES(?, ?)");
            if (!insert) return insert.error();
            insert->bindInt64(1, line + 1);
            insert->bindText(2, "kept " + word(line));
            if (auto done = insert->run(); !done) return done;
        }
        return {};
    }));
    // Every tenth line stays.
    ASSERT_TRUE(db.run("DELETE FROM search WHERE rowid % 10 != 1"));
    EXPECT_TRUE(db.run("INSERT INTO search(search) VALUES('integrity-check')"));

    const auto bytes = testing::fileBytes(path);
    int left = 0;
    for (int line = 0; line < lines; ++line)
        if (line % 10 != 0 && bytes.find(word(line)) != std::string::npos) ++left;
    EXPECT_EQ(left, 0);
    auto kept = db.prepareOnce("SELECT count(*) FROM search WHERE search MATCH 'kept'");
    ASSERT_TRUE(kept && kept->step().value_or(false));
    EXPECT_EQ(kept->columnInt64(0), lines / 10);
}


// An index whose segments are merged a step at a time: each step moves the lowest terms of
// the level's segments into a new one and trims the old ones. Small pages, so that a step
// of a few pages leaves the merge unfinished, and merges only when asked.
class SearchIndexMergeStepTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(opened) << opened.error().description;
        db = std::move(*opened);
        ASSERT_TRUE(db.execute("PRAGMA secure_delete = ON;"
                               "CREATE VIRTUAL TABLE search USING fts5(plain_text);"
                               "INSERT INTO search(search, rank) VALUES('pgsz', 64);"
                               "INSERT INTO search(search, rank) VALUES('secure-delete', 1);"
                               "INSERT INTO search(search, rank) VALUES('automerge', 0);"
                               "INSERT INTO search(search, rank) VALUES('usermerge', 2);"));
    }

    // Rows first…last, row r holding word(r), in one transaction: one segment.
    Status insertSegment(int first, int last, const std::function<std::string(int)>& word) {
        return inTransaction(db, [&]() -> Status {
            for (int row = first; row <= last; ++row) {
                auto insert = db.prepare("INSERT INTO search(rowid, plain_text) VALUES(?, ?)");
                if (!insert) return insert.error();
                insert->bindInt64(1, row);
                insert->bindText(2, word(row));
                if (auto done = insert->run(); !done) return done;
            }
            return {};
        });
    }

    std::int64_t count(const std::string& sql) {
        auto statement = db.prepareOnce(sql);
        EXPECT_TRUE(statement);
        if (!statement) return -1;
        auto row = statement->step();
        EXPECT_TRUE(row && *row) << sql;
        return row && *row ? statement->columnInt64(0) : -1;
    }

    // Whether the index's pages, their keys or the file hold the word.
    bool indexHolds(const std::string& word) {
        const auto quoted = "'" + word + "'";
        return count("SELECT count(*) FROM search_data WHERE instr(block, " + quoted + ") > 0") > 0 ||
               count("SELECT count(*) FROM search_idx WHERE instr(term, " + quoted + ") > 0") > 0;
    }

    testing::TemporaryFolder folder;
    std::string path = folder.file("index.sqlite3");
    Database db;
};

std::string sharedPrefixWord(int row) {
    char text[32];
    std::snprintf(text, sizeof text, "sharedprefixword%04d", row);
    return text;
}

// A step that stops inside a segment removes the pages it moved out, and with them the keys
// that found those pages, which spell the pages' first terms: once the rows are deleted
// from the merged segment, nothing may still spell their words.
TEST_F(SearchIndexMergeStepTest, ATrimmedSegmentKeepsNoKeyOfThePagesItLost) {
    ASSERT_TRUE(insertSegment(1, 200, sharedPrefixWord));
    ASSERT_TRUE(insertSegment(1001, 1200, sharedPrefixWord));
    ASSERT_TRUE(db.run("INSERT INTO search(search, rank) VALUES('merge', 10)"));
    ASSERT_TRUE(db.run("DELETE FROM search WHERE rowid BETWEEN 1 AND 100"));
    EXPECT_TRUE(db.run("INSERT INTO search(search) VALUES('integrity-check')"));

    std::set<std::string> left;
    for (int row = 1; row <= 100; ++row)
        if (indexHolds(sharedPrefixWord(row))) left.insert(sharedPrefixWord(row));
    EXPECT_EQ(left, std::set<std::string>{});
    // The segment is found as before, at its new first page and past it.
    for (int row : {101, 102, 150, 200, 1001, 1200})
        EXPECT_EQ(count("SELECT count(*) FROM search WHERE search MATCH '" + sharedPrefixWord(row) + "'"), 1) << row;
    EXPECT_EQ(count("SELECT count(*) FROM search WHERE search MATCH 'sharedprefixword*'"), 300);

    // The merge goes on from the trimmed segment to its end.
    ASSERT_TRUE(db.run("INSERT INTO search(search, rank) VALUES('merge', -100)"));
    EXPECT_TRUE(db.run("INSERT INTO search(search) VALUES('integrity-check')"));
    EXPECT_EQ(count("SELECT count(*) FROM search WHERE search MATCH 'sharedprefixword*'"), 300);
    db = Database{};
    std::set<std::string> inFile;
    const auto bytes = testing::fileBytes(path);
    for (int row = 1; row <= 100; ++row)
        if (bytes.find(sharedPrefixWord(row)) != std::string::npos) inFile.insert(sharedPrefixWord(row));
    EXPECT_EQ(inFile, std::set<std::string>{});
}

// A segment the step moved out whole is empty from then on; its pages must not wait for the
// end of the level's merge, since a deletion edits only the segment its rows moved to.
TEST_F(SearchIndexMergeStepTest, ASegmentMergedOutWholeKeepsNoPage) {
    ASSERT_TRUE(insertSegment(1, 1, [](int) { return "aaaremovedword"; }));
    ASSERT_TRUE(insertSegment(1001, 1300, [](int row) {
        char text[32];
        std::snprintf(text, sizeof text, "keptword%04d", row - 1000);
        return std::string(text);
    }));
    ASSERT_TRUE(db.run("INSERT INTO search(search, rank) VALUES('merge', 4)"));
    ASSERT_TRUE(db.run("DELETE FROM search WHERE rowid = 1"));
    EXPECT_TRUE(db.run("INSERT INTO search(search) VALUES('integrity-check')"));
    EXPECT_FALSE(indexHolds("aaaremovedword"));
    EXPECT_EQ(count("SELECT count(*) FROM search WHERE search MATCH 'aaaremovedword'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM search WHERE search MATCH 'keptword*'"), 300);
    EXPECT_EQ(count("SELECT count(*) FROM search WHERE search MATCH 'keptword0150'"), 1);

    ASSERT_TRUE(db.run("INSERT INTO search(search, rank) VALUES('merge', -100)"));
    EXPECT_TRUE(db.run("INSERT INTO search(search) VALUES('integrity-check')"));
    EXPECT_EQ(count("SELECT count(*) FROM search WHERE search MATCH 'keptword*'"), 300);
    db = Database{};
    EXPECT_EQ(testing::fileBytes(path).find("aaaremovedword"), std::string::npos);
}

// FTS5 writes its pending words out whenever a statement opens a savepoint. A merge step
// that one statement's writes start (automatic merges on, pending words over the size that
// flushes them) trims its segments in the middle of writing them out, and the trim's own
// statements must open none: the words would be written twice.
TEST_F(SearchIndexMergeStepTest, AMergeStepInsideOneLongStatementLeavesTheIndexSound) {
    ASSERT_TRUE(db.execute("INSERT INTO search(search, rank) VALUES('automerge', 4);"
                           "INSERT INTO search(search, rank) VALUES('hashsize', 4096);"));
    ASSERT_TRUE(db.run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                       "INSERT INTO search(rowid, plain_text) SELECT i, printf('word%06d', i) FROM n"));
    EXPECT_TRUE(db.run("INSERT INTO search(search) VALUES('integrity-check')"));
    EXPECT_EQ(count("SELECT count(*) FROM search WHERE search MATCH 'word*'"), 3000);
    for (const char* word : {"word000001", "word001500", "word003000"})
        EXPECT_EQ(count(std::string("SELECT count(*) FROM search WHERE search MATCH '") + word + "'"), 1) << word;
}

// A term's rows run over many pages, with a doclist index that lists each page's first row.
// Deleting the term's last rows empties its last pages, but the doclist index still lists
// them: a seek forward into them must stop at the term's end, not read on into the rows of
// the term that follows.
class SearchIndexEmptiedPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Database::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(opened) << opened.error().description;
        db = std::move(*opened);
        ASSERT_TRUE(db.execute("CREATE VIRTUAL TABLE search USING fts5(plain_text);"
                               "INSERT INTO search(search, rank) VALUES('pgsz', 64);"
                               "INSERT INTO search(search, rank) VALUES('secure-delete', 1);"));
        ASSERT_TRUE(inTransaction(db, [&]() -> Status {
            for (int row = 1; row <= 600; ++row) {
                auto insert = db.prepare("INSERT INTO search(rowid, plain_text) VALUES(?, ?)");
                if (!insert) return insert.error();
                insert->bindInt64(1, row);
                insert->bindText(2, row <= 300 ? "alpha" : "beta");
                if (auto done = insert->run(); !done) return done;
            }
            return {};
        }));
        ASSERT_TRUE(db.run("DELETE FROM search WHERE rowid BETWEEN 200 AND 300"));
    }

    // The rows found, as "first-last (count)".
    std::string found(const std::string& sql) {
        auto statement = db.prepareOnce(sql);
        EXPECT_TRUE(statement) << sql;
        if (!statement) return "error";
        std::int64_t first = 0, last = 0, rows = 0;
        while (true) {
            auto row = statement->step();
            if (!row) return row.error().description;
            if (!*row) break;
            if (rows++ == 0) first = statement->columnInt64(0);
            last = statement->columnInt64(0);
        }
        if (rows == 0) return "none";
        return std::to_string(first) + "-" + std::to_string(last) + " (" + std::to_string(rows) + ")";
    }

    Database db;
};

TEST_F(SearchIndexEmptiedPagesTest, ASeekForwardPastATermsEmptiedPagesFindsNoRowOfTheNextTerm) {
    struct Case {
        const char* query;
        const char* expected;
    };
    const Case cases[] = {
        {"SELECT rowid FROM search WHERE search MATCH 'alpha' AND rowid >= 250 ORDER BY rowid", "none"},
        {"SELECT rowid FROM search WHERE search MATCH 'alpha' AND rowid >= 150 ORDER BY rowid", "150-199 (50)"},
        {"SELECT rowid FROM search WHERE search MATCH 'alpha' AND rowid = 316", "none"},
        {"SELECT rowid FROM search WHERE search MATCH 'alpha' AND rowid = 199", "199-199 (1)"},
        {"SELECT rowid FROM search WHERE search MATCH 'alpha AND beta' ORDER BY rowid", "none"},
        {"SELECT rowid FROM search WHERE search MATCH 'alpha AND beta' ORDER BY rowid DESC", "none"},
        {"SELECT rowid FROM search WHERE search MATCH 'alpha' AND rowid <= 450 ORDER BY rowid DESC", "199-1 (199)"},
        {"SELECT rowid FROM search WHERE search MATCH 'alpha' ORDER BY rowid", "1-199 (199)"},
        {"SELECT rowid FROM search WHERE search MATCH 'beta' AND rowid >= 250 ORDER BY rowid", "301-600 (300)"},
    };
    for (const auto& each : cases) EXPECT_EQ(found(each.query), each.expected) << each.query;
    EXPECT_TRUE(db.run("INSERT INTO search(search) VALUES('integrity-check')"));
}

}  // namespace
}  // namespace velkin::store

// The full-text index drops a deleted line's words at the deletion (secure-delete). These
// cases hold the bundled SQLite to it on the smallest layout that once broke the index: a
// page whose last term ran over several further pages (so that the page carries a doclist
// index) loses that term whole, and the term before it becomes the page's last.

#include <cstdio>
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

}  // namespace
}  // namespace velkin::store

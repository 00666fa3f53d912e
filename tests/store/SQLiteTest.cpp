#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/SQLite.h"
#include "store/StoreTestSupport.h"

namespace velkin::store {
namespace {

class SQLiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Database::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        ASSERT_TRUE(opened) << opened.error().description;
        db = std::move(*opened);
        ASSERT_TRUE(db.execute("CREATE TABLE t (x TEXT)"));
    }

    Status insert(std::string_view text) {
        auto statement = db.prepare("INSERT INTO t(x) VALUES(?)");
        if (!statement) return statement.error();
        statement->bindText(1, text);
        return statement->run();
    }

    std::int64_t count() {
        auto statement = db.prepare("SELECT COUNT(*) FROM t");
        EXPECT_TRUE(statement && statement->step().value_or(false));
        return statement->columnInt64(0);
    }

    Database db;
};

TEST_F(SQLiteTest, TextHoldingNULIsStoredWhole) {
    const std::string text("before\0after", 12);
    ASSERT_TRUE(insert(text));
    auto statement = db.prepare("SELECT x, length(CAST(x AS BLOB)) FROM t");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->step().value_or(false));
    EXPECT_EQ(statement->columnText(0), text);
    EXPECT_EQ(statement->columnInt64(1), 12);
}

// Each value lands at its own position with the storage class its kind asks for: a Boolean
// or any integer as an integer, a double as a real, every kind of text whole (NUL too), an
// absent optional as NULL.
TEST_F(SQLiteTest, BindAllBindsEachValueInOrderByItsKind) {
    const std::string withNUL("a\0b", 3);
    const std::optional<std::string> someText = "t";
    const std::optional<std::string> noText;
    const std::optional<std::int64_t> someNumber = -7;
    const std::optional<std::int64_t> noNumber;
    auto statement = db.prepare(
        "SELECT typeof(?1), ?1, typeof(?2), ?2, typeof(?3), ?3, typeof(?4), length(CAST(?4 AS BLOB)), typeof(?5), ?5, "
        "typeof(?6), ?6, typeof(?7), typeof(?8), ?8, typeof(?9), typeof(?10), ?10, typeof(?11)");
    ASSERT_TRUE(statement);
    statement->bindAll(std::int64_t(1) << 40, true, 2.5, withNUL, std::string_view("view"), "literal", 42, someText,
                       noText, someNumber, noNumber);
    ASSERT_TRUE(statement->step().value_or(false));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"integer", "1099511627776"}, {"integer", "1"}, {"real", "2.5"}, {"text", "3"}, {"text", "view"},
        {"text", "literal"},          {"integer", ""},  {"text", "t"},   {"null", ""},  {"integer", "-7"},
        {"null", ""}};
    int column = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(statement->columnText(column++), expected[i].first);
        if (!expected[i].second.empty()) {
            EXPECT_EQ(statement->columnText(column++), expected[i].second);
        }
    }
}

TEST_F(SQLiteTest, FailedTransactionRollsBackWhole) {
    Status result = inTransaction(db, [&]() -> Status {
        if (auto done = insert("first"); !done) return done;
        if (auto done = insert("second"); !done) return done;
        return APIError{409, "Stop here."};
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "Stop here.");
    EXPECT_EQ(count(), 0);
    // The connection is usable again: no transaction was left open.
    ASSERT_TRUE(inTransaction(db, [&] { return insert("kept"); }));
    EXPECT_EQ(count(), 1);
}

TEST_F(SQLiteTest, StorageFailureCarriesSQLiteMessage) {
    ASSERT_TRUE(db.execute("CREATE UNIQUE INDEX t_x ON t(x)"));
    ASSERT_TRUE(insert("same"));
    auto failed = insert("same");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status, 500);
    EXPECT_EQ(failed.error().description, "History storage failed: UNIQUE constraint failed: t.x");

    auto missing = db.prepare("SELECT y FROM nowhere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().description, "History storage failed: no such table: nowhere");
    EXPECT_EQ(databaseError(nullptr).description, "History storage failed: could not open database");
}

TEST_F(SQLiteTest, RefusedBindingFailsTheStepInsteadOfBindingNULL) {
    auto statement = db.prepare("INSERT INTO t(x) VALUES(?)");
    ASSERT_TRUE(statement);
    statement->bindText(2, "out of range");
    auto result = statement->run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description, "History storage failed: column index out of range");
    EXPECT_EQ(count(), 0);
}

TEST_F(SQLiteTest, NestedUseOfOneStatementDoesNotDisturbTheOuterOne) {
    ASSERT_TRUE(insert("a"));
    ASSERT_TRUE(insert("b"));
    std::string seen;
    auto outer = db.prepare("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(outer);
    while (outer->step().value_or(false)) {
        seen += outer->columnText(0);
        auto inner = db.prepare("SELECT x FROM t ORDER BY x");
        ASSERT_TRUE(inner);
        ASSERT_TRUE(inner->step().value_or(false));
        seen += inner->columnText(0);
    }
    EXPECT_EQ(seen, "aaba");
}

TEST_F(SQLiteTest, ReturnedStatementStartsCleanForTheNextUser) {
    {
        auto statement = db.prepare("INSERT INTO t(x) VALUES(?)");
        ASSERT_TRUE(statement);
        statement->bindText(1, "left bound");
    }
    auto statement = db.prepare("INSERT INTO t(x) VALUES(?)");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->run());  // nothing bound: NULL, not the earlier text
    EXPECT_EQ(count(), 1);
    auto check = db.prepare("SELECT x IS NULL FROM t");
    ASSERT_TRUE(check && check->step().value_or(false));
    EXPECT_EQ(check->columnInt64(0), 1);
}

// Within a group each write still fails alone; the group's COMMIT decides for all of them.
TEST_F(SQLiteTest, GroupKeepsEachWriteAloneAndCommitsOnce) {
    ASSERT_TRUE(db.beginGroup());
    ASSERT_TRUE(inTransaction(db, [&] { return insert("first"); }));
    Status failed = inTransaction(db, [&]() -> Status {
        if (auto done = insert("undone"); !done) return done;
        return APIError{409, "Stop here."};
    });
    EXPECT_FALSE(failed);
    ASSERT_TRUE(inTransaction(db, [&] { return insert("second"); }));
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle()) == 0) << "nothing may be committed before the group";
    ASSERT_TRUE(db.endGroup());
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle()) != 0);
    EXPECT_EQ(count(), 2);
    EXPECT_FALSE(db.endGroup()) << "a group ends once";
}

TEST_F(SQLiteTest, FailedGroupCommitRollsBackEveryWriteOfTheGroup) {
    ASSERT_TRUE(insert("before"));
    ASSERT_TRUE(db.beginGroup());
    ASSERT_TRUE(inTransaction(db, [&] { return insert("first"); }));
    ASSERT_TRUE(inTransaction(db, [&] { return insert("second"); }));
    // A commit hook that refuses turns the COMMIT into a failure, as a full disk would.
    sqlite3_commit_hook(db.handle(), [](void*) { return 1; }, nullptr);
    auto committed = db.endGroup();
    sqlite3_commit_hook(db.handle(), nullptr, nullptr);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().status, 500);
    EXPECT_TRUE(committed.error().description.starts_with("History storage failed: "));
    EXPECT_EQ(count(), 1);
    // The connection is usable afterwards, with or without a group.
    ASSERT_TRUE(inTransaction(db, [&] { return insert("after"); }));
    EXPECT_EQ(count(), 2);
}

// A full disk or an I/O error makes SQLite roll back the whole transaction, not only the
// failing write's savepoint (RAISE(ROLLBACK) does the same here). What follows in the group
// must not start transactions of its own and commit alone: the group has failed, so
// every later write fails with it and nothing of the group is committed.
TEST_F(SQLiteTest, WritesAfterSQLiteEndedTheGroupFailInsteadOfCommittingAlone) {
    ASSERT_TRUE(db.execute("CREATE TRIGGER lose_group BEFORE INSERT ON t WHEN NEW.x = 'lost' "
                           "BEGIN SELECT RAISE(ROLLBACK, 'disk full'); END"));
    ASSERT_TRUE(db.beginGroup());
    ASSERT_TRUE(inTransaction(db, [&] { return insert("first"); }));
    Status lost = inTransaction(db, [&] { return insert("lost"); });
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().description, "History storage failed: disk full");

    EXPECT_FALSE(inTransaction(db, [&] { return insert("in a savepoint"); }));
    EXPECT_FALSE(insert("on its own"));
    EXPECT_EQ(count(), 0) << "reads still work";
    auto ended = db.endGroup();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().status, 500);
    EXPECT_EQ(count(), 0);

    // The connection is usable afterwards, with or without a group.
    ASSERT_TRUE(inTransaction(db, [&] { return insert("after"); }));
    ASSERT_TRUE(db.beginGroup());
    ASSERT_TRUE(inTransaction(db, [&] { return insert("grouped"); }));
    ASSERT_TRUE(db.endGroup());
    EXPECT_EQ(count(), 2);
}

// A series of reads sees the history as it was when the first ran, and leaves the
// connection free for writes once it ends.
// g++ 12 at -O2 takes the destruction of the moved-from result in `open` for freeing a
// variable on the stack, a false positive of its -Wfree-nonheap-object.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
TEST(SQLiteReadTest, ReadsShareOneSnapshotUntilTheyEnd) {
    testing::TemporaryFolder folder;
    auto open = [&] {
        auto opened = Database::open(folder.file("read.sqlite3"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        EXPECT_TRUE(opened);
        return std::move(*opened);
    };
    Database reader = open();
    Database writer = open();
    ASSERT_TRUE(reader.execute("PRAGMA journal_mode = WAL; CREATE TABLE t (x TEXT); INSERT INTO t VALUES('one')"));
    auto count = [&] {
        auto statement = reader.prepare("SELECT COUNT(*) FROM t");
        EXPECT_TRUE(statement && statement->step().value_or(false));
        return statement->columnInt64(0);
    };

    ASSERT_TRUE(reader.beginRead());
    EXPECT_FALSE(reader.beginRead()) << "a second series joins the open one";
    EXPECT_EQ(count(), 1);
    ASSERT_TRUE(writer.execute("INSERT INTO t VALUES('two')"));
    EXPECT_EQ(count(), 1) << "the series reads one snapshot";
    reader.endRead();
    EXPECT_TRUE(sqlite3_get_autocommit(reader.handle()) != 0);
    EXPECT_EQ(count(), 2);
    ASSERT_TRUE(inTransaction(reader, [&] { return reader.execute("INSERT INTO t VALUES('three')"); }));

    // Inside a group the reads are the group's own.
    ASSERT_TRUE(reader.beginGroup());
    EXPECT_FALSE(reader.beginRead());
    ASSERT_TRUE(reader.endGroup());
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace
}  // namespace velkin::store

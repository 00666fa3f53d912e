#include "core/store/SearchIndex.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/store/Store.h"
#include "store/StoreTestSupport.h"

namespace velkin::store {
namespace {

// An index on a file in the store's own layout, which the store made and closed: the lines
// are written past the index, as the store's appends do, and wait in its queue.
class SearchIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            auto made = Store::open(path);
            ASSERT_TRUE(made) << made.error().description;
        }
        raw = std::make_unique<testing::RawDatabase>(path);
        index = openIndex();
        ASSERT_TRUE(index);
    }

    std::unique_ptr<SearchIndex> openIndex() {
        auto opened = Database::open(path, SQLITE_OPEN_READWRITE);
        EXPECT_TRUE(opened) << opened.error().description;
        if (!opened) return nullptr;
        connections.push_back(std::make_unique<Database>(std::move(*opened)));
        auto made = std::make_unique<SearchIndex>(*connections.back());
        EXPECT_TRUE(made->load());
        return made;
    }
    Database& db() { return *connections.front(); }

    std::int64_t addLine(const std::string& text) {
        auto insert = db().prepare("INSERT INTO messages(scope, sender, text, time, outgoing, delivery) "
                                   "VALUES('chan', 'alice', ?, '2026-01-01T00:00:00.000Z', 0, 'received')");
        EXPECT_TRUE(insert);
        insert->bindText(1, text);
        EXPECT_TRUE(insert->run());
        return sqlite3_last_insert_rowid(db().handle());
    }
    // Each line in a transaction of its own, as lines arrive one by one: a segment each.
    void addIndexedLines(int count, const std::string& word) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(inTransaction(db(), [&]() -> Status {
                auto id = addLine(word + " " + testing::uniqueWord(i));
                return index->indexMessage(id, model::MessageKind::plain, word + " " + testing::uniqueWord(i));
            }));
        }
    }

    std::string value(const std::string& sql) { return raw->value(sql); }
    std::string found(const std::string& query) {
        std::string ids;
        for (const auto& row : raw->rows("SELECT rowid FROM message_search WHERE message_search MATCH '" + query +
                                        "' ORDER BY rowid"))
            ids += (ids.empty() ? "" : ",") + row[0];
        return ids;
    }
    std::string queued() { return value("SELECT count(*) FROM message_search_pending"); }

    testing::TemporaryFolder folder;
    const std::string path = folder.file("history.sqlite3");
    std::vector<std::unique_ptr<Database>> connections;
    std::unique_ptr<SearchIndex> index;
    std::unique_ptr<testing::RawDatabase> raw;
};

// A line is found by its visible text: formatting codes and a CTCP ACTION wrapper are not
// words of it, and a deleted line is found by no word of its placeholder. A line indexed
// again keeps only its new words.
TEST_F(SearchIndexTest, AnEntryHoldsTheVisibleTextOfItsLine) {
    using model::MessageKind;
    auto bold = addLine("\x02" "bold" "\x02" "face");
    auto action = addLine("\x01" "ACTION waves\x01");
    auto notice = addLine("a notice");
    auto deleted = addLine("Message deleted");
    EXPECT_EQ(queued(), "4");
    ASSERT_TRUE(index->indexMessage(bold, MessageKind::plain, "\x02" "bold" "\x02" "face"));
    ASSERT_TRUE(index->indexMessage(action, MessageKind::plain, "\x01" "ACTION waves\x01"));
    ASSERT_TRUE(index->indexMessage(notice, MessageKind::notice, "a notice"));
    ASSERT_TRUE(index->indexMessage(deleted, MessageKind::redacted, "Message deleted"));
    EXPECT_EQ(queued(), "0");
    EXPECT_EQ(found("boldface"), std::to_string(bold));
    EXPECT_EQ(found("waves"), std::to_string(action));
    EXPECT_EQ(found("action"), "");
    EXPECT_EQ(found("notice"), std::to_string(notice));
    EXPECT_EQ(found("message OR deleted"), "");

    ASSERT_TRUE(index->indexMessage(action, MessageKind::plain, "edited"));
    EXPECT_EQ(found("waves"), "");
    EXPECT_EQ(found("edited"), std::to_string(action));
    EXPECT_EQ(value("SELECT count(*) FROM message_search"), "4");
}

// The queue's catch-up and the rebuild read a line's kind and text where they are stored
// and write the entry the line's own indexing writes: the same words find the same lines.
TEST_F(SearchIndexTest, EveryRoadWritesTheEntryOfAStoredLineTheSameWay) {
    auto plain = addLine("\x02" "bold" "\x02" "face");
    auto action = addLine("\x01" "ACTION waves\x01");
    auto notice = addLine("a notice");
    auto deleted = addLine("Message deleted");
    raw->execute("UPDATE messages SET kind = 'notice' WHERE id = " + std::to_string(notice));
    raw->execute("UPDATE messages SET kind = 'redacted' WHERE id = " + std::to_string(deleted));
    const std::vector<std::string> words{"boldface", "waves", "action", "notice", "message", "deleted"};
    const auto everyWord = [&] {
        std::string all;
        for (const auto& word : words) all += word + "=" + found(word) + " ";
        return all;
    };
    const auto expected = "boldface=" + std::to_string(plain) + " waves=" + std::to_string(action) +
                          " action= notice=" + std::to_string(notice) + " message= deleted= ";
    ASSERT_TRUE(inTransaction(db(), [&] { return index->indexPending(); }));
    EXPECT_EQ(everyWord(), expected) << "the queue's catch-up";

    ASSERT_TRUE(index->beginBulkRemoval());
    index->endBulkRemoval();
    int steps = 0;
    while (index->rebuildStep([] { return true; }).value_or(false)) ASSERT_LT(++steps, 1000);
    EXPECT_EQ(everyWord(), expected) << "the rebuild";
    raw->execute("INSERT INTO message_search(message_search) VALUES('integrity-check')");
}

// The queue is indexed oldest first a batch at a time; the index stays behind until a
// batch finds fewer lines than it may take.
TEST_F(SearchIndexTest, CatchUpIndexesTheQueueABatchAtATime) {
    for (int i = 0; i < 5; ++i) addLine("queued " + testing::uniqueWord(i));
    index->fellBehind();
    ASSERT_TRUE(index->behind());
    for (auto [more, left] : {std::pair{true, "3"}, std::pair{true, "1"}, std::pair{false, "0"}}) {
        auto caughtUp = index->catchUp(2);
        ASSERT_TRUE(caughtUp) << caughtUp.error().description;
        EXPECT_EQ(*caughtUp, more);
        EXPECT_EQ(queued(), left);
    }
    EXPECT_FALSE(index->behind());
    EXPECT_EQ(found("queued"), "1,2,3,4,5");
    EXPECT_EQ(found(testing::uniqueWord(0)), "1");
    // Exactly a batch left: the next call finds none.
    addLine("queued again");
    index->fellBehind();
    EXPECT_EQ(index->catchUp(1).value_or(false), true);
    EXPECT_TRUE(index->behind());
    EXPECT_EQ(index->catchUp(1).value_or(true), false);
    EXPECT_FALSE(index->behind());
}

TEST_F(SearchIndexTest, PendingLinesFromAnIdOnAreIndexedInTheCallersTransaction) {
    for (int i = 0; i < 4; ++i) addLine("queued " + testing::uniqueWord(i));
    ASSERT_TRUE(inTransaction(db(), [&] { return index->indexPending(3); }));
    EXPECT_EQ(found("queued"), "3,4");
    EXPECT_EQ(queued(), "2");
}

// A bulk removal owes the rebuild from its start, in the file, and its deletions leave the
// index alone; the rebuild waits for its end. One that starts while a new index is under
// way has it discarded: that index would keep the lines the removal takes.
TEST_F(SearchIndexTest, ABulkRemovalOwesTheRebuildAndDiscardsANewIndexUnderWay) {
    addIndexedLines(300, "kept");
    const auto always = [] { return true; };
    const auto tables = [&] {
        return value("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE sql LIKE 'CREATE "
                     "VIRTUAL TABLE%' ORDER BY name)");
    };
    EXPECT_FALSE(index->rebuildOwed());
    EXPECT_EQ(index->rebuildStep(always).value_or(true), false);
    ASSERT_TRUE(index->beginBulkRemoval());
    EXPECT_TRUE(index->rebuildOwed());
    EXPECT_TRUE(openIndex()->rebuildOwed());
    ASSERT_TRUE(inTransaction(db(), [&] {
        return index->bulkDeletion([&] { return db().execute("DELETE FROM messages WHERE id % 2 = 0"); });
    }));
    EXPECT_EQ(value("SELECT count(*) FROM search_bulk_deletion"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM message_search"), "300");
    EXPECT_EQ(index->rebuildStep(always).value_or(true), false);

    index->endBulkRemoval();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(index->rebuildStep(always).value());
    EXPECT_EQ(tables(), "message_search,message_search_next");
    // Another bulk removal: the index under way is no FTS5 table any more.
    ASSERT_TRUE(index->beginBulkRemoval());
    EXPECT_EQ(tables(), "message_search");
    EXPECT_EQ(value("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE name GLOB "
                    "'search_discarded_*' ORDER BY name)"),
              "search_discarded_1_content,search_discarded_1_data,search_discarded_1_docsize,search_discarded_1_idx");
    ASSERT_TRUE(inTransaction(db(), [&] {
        return index->bulkDeletion([&] { return db().execute("DELETE FROM messages WHERE id % 3 = 0"); });
    }));
    index->endBulkRemoval();
    // A stop half-way: the next opening goes on where it was.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(index->rebuildStep(always).value());
    index = openIndex();
    int steps = 0;
    while (index->rebuildStep(always).value_or(false)) ASSERT_LT(++steps, 1000);
    EXPECT_FALSE(index->rebuildOwed());
    EXPECT_FALSE(openIndex()->rebuildOwed());
    EXPECT_EQ(tables(), "message_search");
    EXPECT_EQ(value("SELECT count(*) FROM sqlite_master WHERE name GLOB '*discarded*'"), "0");
    EXPECT_EQ(value("SELECT count(*) FROM message_search WHERE message_search MATCH 'kept'"), "100");
    EXPECT_EQ(value("SELECT v FROM message_search_config WHERE k = 'secure-delete'"), "1");
    EXPECT_EQ(value("SELECT v FROM message_search_config WHERE k = 'automerge'"), "4");
    raw->execute("INSERT INTO message_search(message_search) VALUES('integrity-check')");
}

// The switch of the index's own merges is a setting of the file: a later opening reads it.
TEST_F(SearchIndexTest, TheAutomergeSwitchIsStoredInTheFile) {
    const std::string stored = "SELECT v FROM message_search_config WHERE k = 'automerge'";
    EXPECT_FALSE(index->automergeOff());
    ASSERT_TRUE(index->setAutomerge(false));
    EXPECT_TRUE(index->automergeOff());
    EXPECT_EQ(value(stored), "0");
    EXPECT_TRUE(openIndex()->automergeOff());
    ASSERT_TRUE(index->setAutomerge(true));
    EXPECT_EQ(value(stored), "4");
    EXPECT_FALSE(openIndex()->automergeOff());
}

}  // namespace
}  // namespace velkin::store

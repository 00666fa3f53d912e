#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/StoreMessageFixture.h"

namespace velkin::store {
namespace {

using testing::RawDatabase;
using testing::countedInOneStatement;
using testing::StoreMessageFixture;

// A removal batch keeps each conversation's read state (cached, or counted so far) and
// takes off only what the removed lines added, so that a count of a long unread
// conversation is not started over by every batch of a large clean-up.
enum class Cached { no, counting, yes };
struct ReadStateCase {
    std::string name;
    int readThrough;  // lines read, of 40; lines 11 to 30 are removed
    Cached cached;
};

void PrintTo(const ReadStateCase& c, std::ostream* out) { *out << c.name; }

class StoreBulkRemovalReadStateTest : public StoreMessageFixture, public ::testing::WithParamInterface<ReadStateCase> {};

TEST_P(StoreBulkRemovalReadStateTest, ReadStatesFollowEachBatchWithoutCountingAgain) {
    const auto& param = GetParam();
    // Ordinary, mention, silenced mention, own, event.
    auto kind = [&](int i) {
        auto next = line("text " + std::to_string(i));
        next.mention = i % 5 == 1 || i % 5 == 2;
        next.countsUnread = i % 5 < 3;
        next.notificationEligible = i % 5 < 2;
        next.outgoing = i % 5 == 3;
        return next;
    };
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 40; ++i) {
        ids.push_back(append(kind(i)).id);
        // Another conversation's lines between: the batches take them too.
        append(line("elsewhere", otherChannel));
    }
    if (param.readThrough) {
        ASSERT_TRUE(store->markRead(channel, ids[param.readThrough - 1]));
    }
    // Lines 11 to 30 of the channel (and the other conversation's beside them) were stored
    // long ago: a retention removal takes them, from the middle of the conversation.
    raw->execute("UPDATE message_storage SET received_at = 0 WHERE message_id BETWEEN " + std::to_string(ids[10]) +
                 " AND " + std::to_string(ids[29]));

    auto reopened = Store::open(databasePath());
    ASSERT_TRUE(reopened);
    auto& fresh = **reopened;
    // The count examines 7 lines a step; the one under way has done one step.
    if (param.cached == Cached::yes) {
        ASSERT_TRUE(fresh.readState(channel));
    }
    if (param.cached == Cached::counting) {
        ASSERT_FALSE(fresh.countReadState(channel, 7).value());
    }
    const auto examinedBefore = fresh.readStateLinesExamined();

    const Store::HistoryRemovalFilter retention{std::nullopt, ids.back(), 1.0};
    int batches = 0;
    while (true) {
        auto batch = fresh.removeHistoryBatch(retention, 6);
        ASSERT_TRUE(batch) << batch.error().description;
        ++batches;
        // A count under way takes a step between batches, as the loop's turns interleave them.
        if (param.cached == Cached::counting) {
            ASSERT_TRUE(fresh.countReadState(channel, 3));
        }
        if (param.cached == Cached::no) {
            EXPECT_FALSE(fresh.readStateCached(channel));
        } else if (param.cached == Cached::yes || fresh.readStateCached(channel)) {
            ASSERT_TRUE(fresh.readStateCached(channel)) << "batch " << batches;
            EXPECT_EQ(*fresh.cachedReadState(channel), countedInOneStatement(*raw, channel)) << "batch " << batches;
        }
        if (!batch->more) break;
    }
    EXPECT_GT(batches, 3);
    EXPECT_EQ(raw->value("SELECT count(*) FROM messages WHERE scope = '" + std::string(channel) + "'"), "20");

    // What is left of a count goes on from where it stopped.
    while (!fresh.countReadState(channel, 7).value()) {
    }
    auto state = fresh.readState(channel);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, countedInOneStatement(*raw, channel));
    if (param.cached == Cached::counting) {
        const int unreadAtStart = 40 - param.readThrough;
        EXPECT_LE(fresh.readStateLinesExamined() - examinedBefore, unreadAtStart) << "the count started over";
    }
}

const ReadStateCase readStateCases[] = {
    {"NothingReadCached", 0, Cached::yes},
    {"NothingReadCounting", 0, Cached::counting},
    {"NothingReadNotCached", 0, Cached::no},
    {"ReadBeforeTheRangeCached", 5, Cached::yes},
    {"ReadBeforeTheRangeCounting", 5, Cached::counting},
    {"ReadWithinTheRangeCached", 17, Cached::yes},
    {"ReadWithinTheRangeCounting", 17, Cached::counting},
    {"ReadWithinTheRangeNotCached", 17, Cached::no},
    {"ReadAfterTheRangeCached", 32, Cached::yes},
    {"ReadAfterTheRangeCounting", 32, Cached::counting},
    {"AllReadCached", 40, Cached::yes},
};

INSTANTIATE_TEST_SUITE_P(Positions, StoreBulkRemovalReadStateTest, ::testing::ValuesIn(readStateCases),
                         [](const auto& info) { return info.param.name; });

// In bulk mode the index only marks removed words deleted; the file records the merge it
// then owes in the same transaction, so that neither a stop nor a kill half-way loses it.
class StoreBulkRemovalTest : public ::testing::Test {
protected:
    void SetUp() override { open(path()); }
    std::string path() const { return folder.file("history.sqlite3"); }
    void open(const std::string& file) {
        raw.reset();
        store.reset();
        auto opened = Store::open(file);
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        raw = std::make_unique<RawDatabase>(file);
    }
    std::string secureDelete() { return raw->value("SELECT v FROM message_search_config WHERE k = 'secure-delete'"); }
    std::string owed() { return raw->value("SELECT count(*) FROM sqlite_master WHERE name = 'search_merge_owed'"); }
    std::string matches(const std::string& word) {
        return raw->value("SELECT count(*) FROM message_search WHERE message_search MATCH '" + word + "'");
    }
    // Merge steps until the merge is paid; `between` runs after each step.
    int mergeSteps(const std::function<void()>& between = {}) {
        int steps = 0;
        while (true) {
            auto wrote = store->mergeSearchIndexStep();
            EXPECT_TRUE(wrote) << wrote.error().description;
            if (!wrote || !*wrote || ++steps > 2000) return steps;
            if (between) between();
        }
    }
    void removeAll(const std::string& scope) {
        const Store::HistoryRemovalFilter clear{scope, store->historyHighWatermark(scope).value(), std::nullopt};
        while (store->removeHistoryBatch(clear, Store::removalBatchLines).value().more) {
        }
    }

    testing::TemporaryFolder folder;
    std::unique_ptr<Store> store;
    std::unique_ptr<RawDatabase> raw;
};

TEST_F(StoreBulkRemovalTest, BulkModeOwesTheMergeInTheFileAndItsWordsGoWithIt) {
    auto words = testing::storeWordLines(*store, 3000, [](int i) { return i % 3 ? "gone" : "kept"; });
    EXPECT_EQ(secureDelete(), "1");
    ASSERT_TRUE(store->setRemovalMode(Store::RemovalMode::bulk));
    EXPECT_EQ(secureDelete(), "0");
    EXPECT_EQ(owed(), "1");
    EXPECT_TRUE(store->searchMergeOwing());
    removeAll("gone");
    // Its own deletions would add to the debt while it runs: no merge before it ends.
    EXPECT_FALSE(store->mergeSearchIndexStep().value());
    EXPECT_TRUE(store->searchMergeOwing());

    // Stopped before the merge: the next opening still owes it.
    ASSERT_TRUE(store->setRemovalMode(Store::RemovalMode::single));
    EXPECT_EQ(secureDelete(), "1");
    open(path());
    EXPECT_TRUE(store->searchMergeOwing());
    EXPECT_GT(mergeSteps(), 0);
    EXPECT_FALSE(store->searchMergeOwing());
    EXPECT_EQ(owed(), "0");
    ASSERT_TRUE(store->truncateWriteAheadLog());
    EXPECT_EQ(testing::wordsInDatabaseFiles(path(), words["gone"]), std::set<std::string>{});
    EXPECT_EQ(matches("about"), "1000");
    for (int i = 0; i < 3000; i += 300) EXPECT_EQ(matches(testing::uniqueWord(i)), "1") << i;
}

// A kill in bulk mode leaves secure-delete off in the file, with the debt recorded beside it.
TEST_F(StoreBulkRemovalTest, AnOpeningAfterAKillInBulkModeSwitchesSecureDeleteOnAndKeepsTheMergeOwed) {
    auto words = testing::storeWordLines(*store, 600, [](int i) { return i % 2 ? "gone" : "kept"; });
    ASSERT_TRUE(store->setRemovalMode(Store::RemovalMode::bulk));
    removeAll("gone");
    // The files as a kill leaves them: copied while the connection is still open.
    const auto killed = folder.file("killed.sqlite3");
    std::filesystem::copy_file(path(), killed);
    std::filesystem::copy_file(path() + "-wal", killed + "-wal");
    open(killed);
    EXPECT_EQ(secureDelete(), "1");
    EXPECT_EQ(owed(), "1");
    EXPECT_TRUE(store->searchMergeOwing());
    EXPECT_TRUE(store->purgeOwing());
    mergeSteps();
    ASSERT_TRUE(store->truncateWriteAheadLog());
    EXPECT_EQ(testing::wordsInDatabaseFiles(killed, words["gone"]), std::set<std::string>{});
    EXPECT_EQ(matches("about"), "300");
}

// New lines write segments of their own while the merge runs; the merge goes on with the
// segments it gathered instead of gathering every segment anew at each step, which on a busy
// connection would never end.
TEST_F(StoreBulkRemovalTest, TheMergeEndsWhileNewLinesArriveBetweenItsSteps) {
    auto words = testing::storeWordLines(*store, 6000, [](int i) { return i % 2 ? "gone" : "kept"; });
    ASSERT_TRUE(store->setRemovalMode(Store::RemovalMode::bulk));
    removeAll("gone");
    ASSERT_TRUE(store->setRemovalMode(Store::RemovalMode::single));
    int arrived = 0;
    const int steps = mergeSteps([&] {
        MessageAppend line;
        line.scope = "kept";
        line.sender = "bob";
        line.text = "arrived meanwhile " + std::to_string(++arrived);
        line.time = "2026-01-02T00:00:00.000Z";
        line.delivery = model::Delivery::received;
        ASSERT_TRUE(store->appendMessage(line));
    });
    EXPECT_LT(steps, 2000) << "the merge never ended";
    EXPECT_FALSE(store->searchMergeOwing());
    ASSERT_TRUE(store->truncateWriteAheadLog());
    EXPECT_EQ(testing::wordsInDatabaseFiles(path(), words["gone"]), std::set<std::string>{});
    EXPECT_EQ(matches("meanwhile"), std::to_string(arrived));
    EXPECT_EQ(matches("about"), "3000");
}

}  // namespace
}  // namespace velkin::store

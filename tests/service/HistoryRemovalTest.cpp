#include "core/service/HistoryRemoval.h"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/platform/Loop.h"
#include "core/service/HistoryPurge.h"
#include "core/service/SyncJournal.h"
#include "core/store/Store.h"
#include "store/StoreTestSupport.h"

namespace velkin::service {
namespace {

using namespace std::chrono_literals;

// A removal on a real file, with the journal and the purge it reports to.
class HistoryRemovalTest : public ::testing::Test {
protected:
    platform::Loop loop{platform::Loop::Time::manual};
    store::testing::TemporaryFolder folder;
    std::unique_ptr<store::Store> store;
    std::unique_ptr<store::testing::RawDatabase> raw;
    std::unique_ptr<SyncJournal> journal;
    std::unique_ptr<HistoryPurge> purge;
    std::unique_ptr<HistoryRemoval> removal;

    void SetUp() override {
        const auto path = folder.file("history.sqlite3");
        auto opened = store::Store::open(path);
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        raw = std::make_unique<store::testing::RawDatabase>(path);
        journal = std::make_unique<SyncJournal>(loop);
        purge = std::make_unique<HistoryPurge>(loop, *store);
        removal = std::make_unique<HistoryRemoval>(loop, *store, *journal, *purge);
    }

    void TearDown() override {
        if (removal) removal->shutdown();
        purge->shutdown();
        journal->shutdown();
        loop.runReady();
    }

    // Received lines from long ago, written past the store for speed.
    void insertOldLines(int count) {
        raw->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(count) + ") INSERT INTO messages(scope, sender, text, time, outgoing, delivery) " +
                     "SELECT 'chan', 'bob', 'line', '2026-03-01T10:00:00.000Z', 0, 'received' FROM n");
        raw->execute("UPDATE message_storage SET received_at = 0");
    }
    std::string lines() { return raw->value("SELECT count(*) FROM messages"); }
    void runTurns() {
        for (int turn = 0; turn < 5; ++turn) loop.advance(0s);
    }
};

// While a clean-up holds the removal, the retention pass waits a whole hour instead of
// removing beside it; a pass that ended leaves the removal free.
TEST_F(HistoryRemovalTest, ARetentionPassWaitsAnHourWhileACleanupHoldsTheRemoval) {
    insertOldLines(3);
    ASSERT_TRUE(store->setHistoryRetention(30));
    ASSERT_TRUE(removal->claim());
    EXPECT_FALSE(removal->claim());
    removal->startRetention();
    loop.advance(30s);
    runTurns();
    EXPECT_EQ(lines(), "3");

    removal->release();
    loop.advance(3599s);
    runTurns();
    EXPECT_EQ(lines(), "3");
    loop.advance(1s);
    runTurns();
    EXPECT_EQ(lines(), "0");
    EXPECT_TRUE(purge->running());
    EXPECT_TRUE(removal->claim());
}

// Every batch that removed lines devices could see starts a new epoch; a removal stopped
// between its batches, by a shutdown or by its owner going away, fails with the sentence
// devices are shown.
TEST_F(HistoryRemovalTest, BatchesStartNewEpochsAndARemovalStoppedBetweenThemFails) {
    insertOldLines(1200);
    const auto through = store->historyHighWatermark(std::nullopt).value();
    const auto epoch = journal->epoch();
    int batches = 0;
    auto removed = removal->remove(std::nullopt, through, std::nullopt, [&]() -> Status {
        if (++batches == 2) {
            EXPECT_EQ(lines(), "700");
            EXPECT_NE(journal->epoch(), epoch);
            removal->shutdown();
        }
        return {};
    });
    EXPECT_EQ(lines(), "1200") << "the first batch runs on a later turn";
    runTurns();
    ASSERT_TRUE(removed.peek());
    ASSERT_FALSE(*removed.peek());
    EXPECT_EQ(removed.peek()->error().description, "History cleanup paused while the bouncer shuts down.");
    EXPECT_EQ(batches, 2) << "the batch under way when the shutdown came ends, no later one runs";
    EXPECT_EQ(lines(), "200");

    auto orphaned = std::make_unique<HistoryRemoval>(loop, *store, *journal, *purge)
                        ->remove(std::nullopt, through, std::nullopt, {});
    runTurns();
    ASSERT_TRUE(orphaned.peek());
    EXPECT_EQ(orphaned.peek()->error().status, 503);
    EXPECT_EQ(lines(), "200");
}

}  // namespace
}  // namespace velkin::service

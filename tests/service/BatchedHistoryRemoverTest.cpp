#include "core/service/BatchedHistoryRemover.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/Loop.h"
#include "core/service/RemovedTextScrubber.h"
#include "core/service/ReadStateCounting.h"
#include "core/service/SyncJournal.h"
#include "core/store/Store.h"
#include "store/StoreTestSupport.h"
#include "service/StartOverTurns.h"

namespace velkin::service {
namespace {

using namespace std::chrono_literals;

// A removal on a real file, with the journal and the purge it reports to.
class BatchedHistoryRemoverTest : public ::testing::Test {
protected:
    platform::Loop loop{platform::Loop::Time::manual};
    store::testing::TemporaryFolder folder;
    std::unique_ptr<store::Store> store;
    std::unique_ptr<store::testing::RawDatabase> raw;
    std::unique_ptr<SyncJournal> journal;
    // Refused while `startOver.startingOver`, as while the store's thread starts the log over.
    testing::StartOverTurns startOver{store};
    WriteTurns& turns = startOver.turns;
    std::unique_ptr<RemovedTextScrubber> purge;
    std::unique_ptr<BatchedHistoryRemover> removal;

    void SetUp() override {
        const auto path = folder.file("history.sqlite3");
        auto opened = store::Store::open(path);
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        raw = std::make_unique<store::testing::RawDatabase>(path);
        journal = std::make_unique<SyncJournal>(loop);
        purge = std::make_unique<RemovedTextScrubber>(loop, *store, turns);
        removal = std::make_unique<BatchedHistoryRemover>(loop, *store, turns, *journal, *purge);
    }

    void TearDown() override {
        if (removal) removal->shutdown();
        purge->shutdown();
        journal->shutdown();
        loop.runReady();
    }

    // Received lines from long ago, written past the store for speed.
    void insertOldLines(int count, const std::string& text = "'line'") {
        raw->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(count) + ") INSERT INTO messages(scope, sender, text, time, outgoing, delivery) " +
                     "SELECT 'chan', 'bob', " + text + ", '2026-03-01T10:00:00.000Z', 0, 'received' FROM n");
        raw->execute("UPDATE message_storage SET received_at = 0");
    }
    std::string secureDelete() { return raw->value("SELECT v FROM message_search_config WHERE k = 'secure-delete'"); }
    // How the removal deletes: in bulk the file owes the index written afresh from its start.
    std::string mode() { return store->searchRebuildOwing() ? "bulk" : "exact"; }
    std::string lines() { return raw->value("SELECT count(*) FROM messages"); }
    // Enough for a removal of a few batches, each with its turns of upkeep.
    void runTurns() {
        for (int turn = 0; turn < 20; ++turn) loop.advance(0s);
    }
};

// While a clean-up holds the removal, the retention pass waits a whole hour instead of
// removing beside it; a pass that ended leaves the removal free.
TEST_F(BatchedHistoryRemoverTest, ARetentionPassWaitsAnHourWhileACleanupHoldsTheRemoval) {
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

// A step that meets a start-over waits for the store's word that it ended, asking for no turn
// meanwhile; the removal then goes on, and a shutdown meanwhile still ends it with its sentence.
TEST_F(BatchedHistoryRemoverTest, AStepMeetingAStartOverWaitsForItsEndWithoutAskingAgain) {
    insertOldLines(1200);
    const auto through = store->historyHighWatermark(std::nullopt).value();
    startOver.startingOver = true;
    auto removed = removal->remove(std::nullopt, through, std::nullopt, {});
    for (int turn = 0; turn < 50; ++turn) loop.advance(1ms);
    EXPECT_EQ(lines(), "1200");
    EXPECT_EQ(startOver.asked, 1) << "the step asked for a turn again instead of waiting for the wake-up";
    startOver.startingOver = false;
    turns.resume();
    runTurns();
    EXPECT_EQ(lines(), "0");
    ASSERT_TRUE(removed.peek());
    EXPECT_TRUE(*removed.peek());

    insertOldLines(1200);
    const auto later = store->historyHighWatermark(std::nullopt).value();
    startOver.startingOver = true;
    auto stopped = removal->remove(std::nullopt, later, std::nullopt, {});
    runTurns();
    removal->shutdown();
    startOver.startingOver = false;
    turns.resume();
    runTurns();
    ASSERT_TRUE(stopped.peek());
    ASSERT_FALSE(*stopped.peek());
    EXPECT_EQ(stopped.peek()->error().description, "History cleanup paused while the bouncer shuts down.");
    EXPECT_EQ(lines(), "1200");
}

// Every batch that removed lines devices could see starts a new epoch; a removal stopped
// between its batches, by a shutdown or by its owner going away, fails with the sentence
// devices are shown.
TEST_F(BatchedHistoryRemoverTest, BatchesStartNewEpochsAndARemovalStoppedBetweenThemFails) {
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

    auto orphaned = std::make_unique<BatchedHistoryRemover>(loop, *store, turns, *journal, *purge)
                        ->remove(std::nullopt, through, std::nullopt, {});
    runTurns();
    ASSERT_TRUE(orphaned.peek());
    EXPECT_EQ(orphaned.peek()->error().status, 503);
    EXPECT_EQ(lines(), "200");
}

// A removal of more than a batch leaves the index alone from its first batch on and owes the
// purge the index written afresh; one that fits a batch drops its words at once. Either way
// the purge leaves none in the files, and the index never deletes without secure-delete.
TEST_F(BatchedHistoryRemoverTest, ARemovalOfManyBatchesRunsInBulkModeAndItsPurgeDropsItsWords) {
    // Lines with words of their own, indexed as a store indexes them.
    insertOldLines(1100, "'about zqword' || i || ' and more'");
    raw->execute("INSERT INTO message_search(rowid, plain_text) SELECT id, text FROM messages");
    insertOldLines(1, "'a short zqsingle'");
    raw->execute("INSERT INTO message_search(rowid, plain_text) SELECT id, text FROM messages WHERE id = 1101");
    raw->execute("UPDATE messages SET scope = 'other' WHERE id = 1101");
    const auto path = folder.file("history.sqlite3");

    std::vector<std::string> modes;
    auto removed = removal->remove("chan", 1100, std::nullopt, [&]() -> Status {
        modes.push_back(mode());
        EXPECT_EQ(secureDelete(), "1");
        return {};
    });
    runTurns();
    ASSERT_TRUE(removed.peek() && *removed.peek());
    EXPECT_EQ(modes, (std::vector<std::string>{"bulk", "bulk", "bulk"})) << "in bulk from the first batch";
    EXPECT_EQ(secureDelete(), "1");
    EXPECT_TRUE(store->searchRebuildOwing());
    EXPECT_TRUE(purge->running());
    for (int i = 0; i < 2000 && purge->running(); ++i) loop.advance(1ms);
    EXPECT_FALSE(purge->running());
    EXPECT_FALSE(store->searchRebuildOwing());
    EXPECT_FALSE(store::testing::databaseFilesHold(path, "zqword5"));
    EXPECT_FALSE(store::testing::databaseFilesHold(path, "zqword1000"));

    modes.clear();
    removed = removal->remove("other", 1101, std::nullopt, [&]() -> Status {
        modes.push_back(mode());
        return {};
    });
    runTurns();
    ASSERT_TRUE(removed.peek() && *removed.peek());
    EXPECT_EQ(modes, std::vector<std::string>{"exact"});
    EXPECT_FALSE(store->searchRebuildOwing());
    for (int i = 0; i < 100 && purge->running(); ++i) loop.advance(1ms);
    EXPECT_FALSE(store::testing::databaseFilesHold(path, "zqsingle"));
}

// A removal decides before its first batch whether it runs in bulk: an exact first batch of a
// large removal would rewrite a large index's pages, which the next copy of the log back into
// the file then holds the loop for. One that a batch takes whole stays exact, and its purge
// owes no rebuild.
TEST_F(BatchedHistoryRemoverTest, ARemovalOfMoreThanABatchIsBulkFromItsFirstBatch) {
    struct Case {
        const char* name;
        int lines;            // all in one conversation, the first 300 stored long ago
        std::int64_t through;
        bool retention;       // across conversations, the lines stored before the cutoff
        std::vector<std::string> modes;  // before each batch
    };
    const Case cases[] = {
        {"a conversation of a batch's lines (a second batch finds none left)", 500, 500, false, {"exact", "exact"}},
        {"a conversation of one line more", 501, 501, false, {"bulk", "bulk"}},
        {"a long conversation's first 400 lines", 1100, 400, false, {"exact"}},
        {"retention of 300 lines of 1,100", 1100, 1100, true, {"exact"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        raw->execute("DELETE FROM messages");
        ASSERT_FALSE(store->searchRebuildOwing());
        insertOldLines(c.lines);
        const auto first = std::stoll(raw->value("SELECT MIN(id) FROM messages"));
        raw->execute("UPDATE message_storage SET received_at = 5000 WHERE message_id >= " + std::to_string(first + 300));
        std::vector<std::string> modes;
        auto removed = removal->remove(c.retention ? std::nullopt : std::optional<std::string>("chan"),
                                       first - 1 + c.through, c.retention ? std::optional(1000.0) : std::nullopt,
                                       [&]() -> Status {
                                           modes.push_back(mode());
                                           return {};
                                       });
        runTurns();
        ASSERT_TRUE(removed.peek() && *removed.peek());
        EXPECT_EQ(modes, c.modes);
        EXPECT_EQ(secureDelete(), "1");
        EXPECT_EQ(store->searchRebuildOwing(), c.modes.front() == "bulk");
        for (int i = 0; i < 2000 && purge->running(); ++i) loop.advance(1ms);
        ASSERT_FALSE(store->searchRebuildOwing());
    }
}

// A shutdown between batches ends bulk mode at once: the service may go before the batch
// that would end it runs, and the rebuild it owes waits for its end.
TEST_F(BatchedHistoryRemoverTest, AShutdownInBulkModeEndsIt) {
    insertOldLines(1200);
    auto removed = removal->remove(std::nullopt, 1200, std::nullopt, [&]() -> Status {
        if (mode() == "bulk") removal->shutdown();
        return {};
    });
    runTurns();
    ASSERT_TRUE(removed.peek());
    EXPECT_FALSE(*removed.peek());
    EXPECT_TRUE(store->searchRebuildOwing());
    EXPECT_TRUE(store->rebuildSearchIndexStep([] { return true; }).value());
}

// A new epoch answers every device's waiting poll with the whole state: a large removal starts
// one at its first batch, at most one a second after that, and one at its end.
TEST_F(BatchedHistoryRemoverTest, ALargeRemovalStartsAJournalEpochAtMostOnceASecond) {
    insertOldLines(3000);
    std::vector<std::string> epochs;  // before each batch
    auto removed = removal->remove("chan", 3000, std::nullopt, [&]() -> Status {
        epochs.push_back(journal->epoch());
        return {};
    });
    // The clock stands still: the whole removal runs within its first second.
    for (int turn = 0; turn < 100 && !removed.peek(); ++turn) loop.advance(0s);
    ASSERT_TRUE(removed.peek() && *removed.peek());
    ASSERT_GE(epochs.size(), 6u);
    EXPECT_NE(epochs[1], epochs[0]) << "the first batch's";
    for (std::size_t batch = 2; batch < epochs.size(); ++batch) EXPECT_EQ(epochs[batch], epochs[1]) << batch;
    EXPECT_NE(journal->epoch(), epochs.back()) << "the end's";
}

// A bulk removal leaves the index whole: before the purge, read through the stored lines as
// searches read it, it finds every remaining line and none removed.
TEST_F(BatchedHistoryRemoverTest, ABulkRemovalLeavesTheIndexWhole) {
    insertOldLines(3000, "'about zqword' || (i % 7) || ' and zqline' || i");
    raw->execute("INSERT INTO message_search(rowid, plain_text) SELECT id, text FROM messages");
    raw->execute("UPDATE messages SET scope = 'other' WHERE id % 3 = 0");
    auto removed = removal->remove("chan", 3000, std::nullopt, {});
    for (int turn = 0; turn < 100 && !removed.peek(); ++turn) loop.advance(0s);
    ASSERT_TRUE(removed.peek() && *removed.peek());
    ASSERT_TRUE(store->searchRebuildOwing()) << "the purge has not written the index yet";
    raw->execute("INSERT INTO message_search(message_search) VALUES('integrity-check')");
    const std::string found = "SELECT count(*) FROM message_search JOIN messages m ON m.id = message_search.rowid "
                              "WHERE message_search MATCH ";
    EXPECT_EQ(raw->value(found + "'zqword3'"), raw->value("SELECT count(*) FROM messages WHERE id % 7 = 3"));
    EXPECT_EQ(raw->value(found + "'zqline2999 OR zqline3000'"), "1");
}

// A request that waits for read states (the whole state, a history page) is answered while a
// large clean-up runs: a batch takes what it removed off the count under way instead of
// dropping it, so that the count is not started over at every batch.
TEST_F(BatchedHistoryRemoverTest, ACountUnderWayIsAnsweredLongBeforeAMultiBatchCleanupEnds) {
    insertOldLines(static_cast<int>(store::Store::readStateStepLines) * 2 + 2000);
    ReadStateCounting counting(loop, *store, [](const std::string&) { return true; });
    const std::int64_t through = 4000;  // 8 batches; more lines stay than a turn counts
    std::optional<int> answeredAtBatch;
    int batches = 0;
    Future<void> counted = counting.counted({"chan"});
    auto removed = removal->remove("chan", through, std::nullopt, [&]() -> Status {
        if (!answeredAtBatch && counted.peek()) answeredAtBatch = batches;
        ++batches;
        return {};
    });
    runTurns();
    for (int turn = 0; turn < 50 && !removed.peek(); ++turn) loop.advance(0s);
    ASSERT_TRUE(removed.peek() && *removed.peek());
    ASSERT_TRUE(counted.peek() && *counted.peek());
    EXPECT_GE(batches, 8);
    ASSERT_TRUE(answeredAtBatch) << "answered only after the clean-up";
    EXPECT_LE(*answeredAtBatch, 4);
    const auto* state = store->cachedReadState("chan");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->unreadCount, store::Store::readStateStepLines * 2 + 2000 - through);
}

}  // namespace
}  // namespace velkin::service

/*
 * Checks how history is counted, removed and exported within bounds. A filter combines an optional
 * conversation, a highest message id and an optional receipt-time cutoff, and the same filter
 * drives the full count, the count in steps, the bounded count and the removal batches, whose
 * answers are compared with each other. Closing a conversation queues its lines for erasure; until
 * they are deleted they still take up batches but no longer count as history. The raw connection
 * sets receipt times and reads the tables directly, where the store's own methods would not show
 * the effect.
 */
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/model/NetworkConfiguration.h"
#include "store/StoreMessageFixture.h"

namespace velkin::store {
namespace {

using testing::failure;
using testing::Failure;

class StoreHistoryRemovalTest : public testing::StoreMessageFixture {
protected:
    // Takes the newest line's id as the bound at the time of the call. Lines appended later lie
    // outside the filter, so a test that adds lines has to call this again.
    Store::HistoryRemovalFilter all() {
        return {std::nullopt, store->historyHighWatermark(std::nullopt).value(), std::nullopt};
    }
};

TEST_F(StoreHistoryRemovalTest, RetentionAcceptsOnlyTheOfferedPeriods) {
    // The period must be one of the offered values, not merely lie within a range: 31 is refused
    // although 30 and 90 are accepted.
    for (int days : {1, 7, 31, 0, -30})
        EXPECT_EQ(failure(store->setHistoryRetention(days)), Failure(400, "Invalid history retention period."))
            << days;
    for (int days : {30, 90, 365}) {
        ASSERT_TRUE(store->setHistoryRetention(days));
        EXPECT_EQ(store->historyPolicy().value().retentionDays, days);
    }
    // No value means no retention period. It is stored as NULL, since 0 is itself a refused
    // period.
    ASSERT_TRUE(store->setHistoryRetention(std::nullopt));
    EXPECT_EQ(raw->value("SELECT retention_days FROM history_settings"), "NULL");
}

TEST_F(StoreHistoryRemovalTest, UsageAndWatermarksFollowTheLines) {
    EXPECT_EQ(store->historyHighWatermark(std::nullopt).value(), 0);
    EXPECT_EQ(store->historyUsage(channel).value().count, 0);
    appendText("hello");
    const auto last = appendText("other", otherChannel);
    EXPECT_EQ(store->historyHighWatermark(std::nullopt).value(), last);
    // The conversations share one id sequence, so the channel's line, appended just before the
    // other one, has the id right below it.
    EXPECT_EQ(store->historyHighWatermark(std::string(channel)).value(), last - 1);
    EXPECT_EQ(store->historyHighWatermark(std::string("nobody")).value(), 0);
    auto usage = store->historyUsage(channel).value();
    EXPECT_EQ(usage.count, 1);
    // sender "bob", text "hello", a 24-byte time.
    EXPECT_EQ(usage.bytes, 3 + 5 + 24);

    auto disk = store->historyDiskUsage().value();
    EXPECT_GT(disk.bytes, 0);
    EXPECT_GE(disk.reusable, 0);
    auto memory = Store::open(":memory:").value();
    auto inMemory = memory->historyDiskUsage().value();
    // Pages of the connection, not the size of a file named ":memory:".
    EXPECT_GT(inMemory.bytes, 0);
    // SQLite's page sizes are powers of two from 512 upwards, so a size made up of whole pages
    // divides by 512.
    EXPECT_EQ(inMemory.bytes % 512, 0);
}

TEST_F(StoreHistoryRemovalTest, BatchRepairsReadPositionsBlanksReceiptsAndRaisesTheRevisionPerLine) {
    appendText("one");
    const auto second = appendText("two");
    appendText("three");
    appendText("kept elsewhere", otherChannel);
    // Reads the channel up to its third line, which has the id after the second one. Removing
    // these lines then leaves the read position without a line to point to.
    ASSERT_TRUE(store->markRead(channel, second + 1));
    // Gives the third line the client id of the receipt saved next, which ties the two together
    // when the line is removed.
    raw->execute("UPDATE messages SET client_id = 'c-three' WHERE id = " + std::to_string(second + 1));
    ASSERT_TRUE(store->saveDirectCommandReceipt({"c-three", "net", "bob", model::IRCCaseMapping::ascii, "hi", channel}));
    const auto revision = store->historyPolicy().value().revision;
    const auto readRevision = store->readState(channel).value().revision;

    // Lines 2 and 3 of the channel: the filter's bound leaves the newer line of the other
    // conversation, the scope leaves the older ones.
    Store::HistoryRemovalFilter filter{std::string(channel), second + 1, std::nullopt};
    // The bound itself is included: the third line has exactly that id, and all three lines of the
    // channel are counted.
    EXPECT_EQ(store->historyRemovalCount(filter).value(), 3);
    EXPECT_EQ(store->removeHistoryBatch(filter, 0).value().lines, 1);  // clamped up to one line
    EXPECT_EQ(store->removeHistoryBatch(filter, 10'000).value().lines, 2);
    EXPECT_EQ(store->removeHistoryBatch(filter, 500).value().lines, 0);

    EXPECT_EQ(raw->value("SELECT count(*) FROM messages"), "1");
    auto state = store->readState(channel).value();
    // With no line of the channel left, the read position falls back to 0, and the read state gets
    // a higher revision so that the change can be noticed.
    EXPECT_EQ(state.readThroughMessageId, 0);
    EXPECT_GT(state.revision, readRevision);
    // The receipt's row stays, and so does its mapping, while recipient and text are emptied: two
    // empty texts around the separators give "||ascii".
    EXPECT_EQ(raw->value("SELECT recipient || '|' || text || '|' || mapping FROM direct_command_receipts"), "||ascii");
    auto after = store->historyPolicy().value().revision;
    // The policy's revision is two parts joined by a dot. Removal leaves the first alone and
    // raises the second by one for each line, here by 3 over the batches of 1, 2 and 0 lines.
    EXPECT_EQ(after.substr(0, after.find('.')), revision.substr(0, revision.find('.')));
    EXPECT_EQ(std::stoll(after.substr(after.find('.') + 1)), std::stoll(revision.substr(revision.find('.') + 1)) + 3);
    EXPECT_EQ(store->historyUsage(channel).value().count, 0);
}

TEST_F(StoreHistoryRemovalTest, CutoffAndBatchSizeBoundARemoval) {
    // One line more than the 500 a batch may take, so that the cap shows: the 10'000 asked for
    // below is cut to 500 and a single line is left for the next batch.
    for (int i = 0; i < 501; ++i) appendText("line");
    // The ids start at 1 in the new database, so this ages exactly the ten oldest lines. A cutoff
    // of 1001 then covers their time of 1000 and none of the others.
    raw->execute("UPDATE message_storage SET received_at = 1000 WHERE message_id <= 10");
    auto filter = all();
    filter.cutoff = 1001.0;
    EXPECT_EQ(store->historyRemovalCount(filter).value(), 10);
    filter.cutoff.reset();
    EXPECT_EQ(store->removeHistoryBatch(filter, 10'000).value().lines, 500);
    EXPECT_EQ(store->removeHistoryBatch(filter, 10'000).value().lines, 1);
}

// The caller's clock is asked after each step of lines but the last: the step during
// which the time ran out is the batch's last, and the removal goes on in the next batch.
TEST_F(StoreHistoryRemovalTest, ABatchEndsAfterTheStepInWhichItsTimeRanOut) {
    constexpr int step = Store::exactRemovalStepLines;  // outside bulk mode
    for (int i = 0; i < 3 * step + 10; ++i) appendText("line");
    const auto filter = all();
    int asked = 0;
    // The callback says no after the first step and yes after the second, so the batch ends with
    // two steps' lines although its limit of 500 was not reached. `more` is true because lines are
    // left.
    auto removed = store->removeHistoryBatch(filter, 500, [&] { return ++asked == 2; }).value();
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(removed.lines, 2 * step);
    EXPECT_EQ(removed.history, 2 * step);
    EXPECT_TRUE(removed.more);
    EXPECT_EQ(store->historyUsage(channel).value().count, step + 10);

    // With time to spare the batch takes the remaining step + 10 lines. That is below its limit,
    // so it knows that nothing is left and `more` is false.
    removed = store->removeHistoryBatch(filter, 500, [] { return false; }).value();
    EXPECT_EQ(removed.lines, step + 10);
    EXPECT_FALSE(removed.more);
    // A batch that reached its limit cannot tell whether lines are left; the next finds none.
    for (int i = 0; i < 2; ++i) appendText("line");
    // The filter is built anew because the two lines were appended after the earlier one was made.
    // Both go although the callback would end the batch at once, as it is not asked after the last
    // step.
    removed = store->removeHistoryBatch(all(), 2, [] { return true; }).value();
    EXPECT_EQ(removed.lines, 2);
    EXPECT_TRUE(removed.more);
    removed = store->removeHistoryBatch(all(), 2).value();
    EXPECT_EQ(removed.lines, 0);
    EXPECT_FALSE(removed.more);
}

TEST_F(StoreHistoryRemovalTest, LinesWaitingForErasureAreNoHistoryToCountOrToMoveTheRevisionWhenRemoved) {
    // The ids run on from here: kept and kept + 1 are the kept lines, kept + 2 to kept + 5 the
    // four lines of the channel closed below.
    const auto kept = appendText("kept old", otherChannel);
    appendText("kept new", otherChannel);
    for (int i = 0; i < 4; ++i) appendText("closed " + std::to_string(i));
    // Everything but the newest kept line is older than the cutoff.
    raw->execute("UPDATE message_storage SET received_at = CASE WHEN message_id = " + std::to_string(kept + 1) +
                 " THEN 5000 ELSE 1000 END");
    auto revision = [&] { return raw->value("SELECT revision FROM history_settings"); };
    ASSERT_EQ(revision(), "0");

    ASSERT_TRUE(store->closeConversation(channel, {}, std::nullopt));
    // Closing already counts as the loss of the four lines and raises the revision by 4. Their
    // later deletion must not raise it again.
    EXPECT_EQ(revision(), "4");
    // The closed channel's lines are newer than every kept one, and no longer count.
    const auto through = store->historyHighWatermark(std::nullopt).value();
    EXPECT_EQ(through, kept + 1);
    // Of the two kept lines only "kept old", with time 1000, is older than 1001; without a cutoff
    // both count. Raising the bound to kept + 5 takes in the waiting lines, yet the count stays at
    // 1.
    EXPECT_EQ(store->historyRemovalCount({std::nullopt, through, 1001.0}).value(), 1);
    EXPECT_EQ(store->historyRemovalCount({std::nullopt, through, std::nullopt}).value(), 2);
    EXPECT_EQ(store->historyRemovalCount({std::nullopt, kept + 5, 1001.0}).value(), 1);
    // A removal's batches delete them all the same, and at the same cost.
    EXPECT_TRUE(store->historyRemovalExceeds({std::nullopt, kept + 5, 1001.0}, 4).value());
    // Unlike the count, this includes the waiting lines: "kept old" and the four closed ones make
    // 5, which is more than 4 but not more than 5.
    EXPECT_FALSE(store->historyRemovalExceeds({std::nullopt, kept + 5, 1001.0}, 5).value());

    // A removal takes the waiting lines it meets with it, but only the kept line was history.
    auto removed = store->removeHistoryBatch({std::nullopt, kept + 5, 1001.0}, 3).value();
    // `lines` is everything deleted, `history` only what still counted. The batch of three takes
    // "kept old" and two waiting lines, so the revision goes from 4 to 5, and the next batch, with
    // waiting lines only, leaves it there.
    EXPECT_EQ(removed.lines, 3);
    EXPECT_EQ(removed.history, 1);
    EXPECT_EQ(revision(), "5");
    removed = store->removeHistoryBatch({std::nullopt, kept + 5, 1001.0}, 3).value();
    EXPECT_EQ(removed.lines, 2);
    EXPECT_EQ(removed.history, 0);
    EXPECT_EQ(revision(), "5");
    EXPECT_EQ(raw->value("SELECT group_concat(text) FROM messages"), "kept new");

    // The erasure that follows finds no line left, and leaves the revision too.
    while (store->eraseQueuedHistory(Store::erasureBatchLines).value()) {
    }
    EXPECT_EQ(revision(), "5");
    // The queue entry goes too, even though the removal had already deleted all the lines it stood
    // for.
    EXPECT_EQ(raw->value("SELECT count(*) FROM history_erasures"), "0");
    EXPECT_EQ(store->historyHighWatermark(std::nullopt).value(), kept + 1);
}

TEST_F(StoreHistoryRemovalTest, CountInStepsGivesTheOneStatementCount) {
    // Every third line goes to the other conversation, so of the 30 lines the channel holds 20.
    for (int i = 0; i < 30; ++i) appendText("line " + std::to_string(i), i % 3 ? channel : otherChannel);
    // Receipt times out of id order, the older ten first.
    raw->execute("UPDATE message_storage SET received_at = 1000 + (message_id * 7) % 30 WHERE message_id <= 20");
    raw->execute("UPDATE message_storage SET received_at = 5000 WHERE message_id > 20");
    const std::optional<std::string> scopes[] = {std::nullopt, std::string(channel)};
    // No cutoff, one that falls among the times of the first twenty lines, and one later than
    // every line. The first line gets 1007 and the third 1021, so 1015 cannot be applied as a
    // range of ids.
    const std::optional<double> cutoffs[] = {std::nullopt, 1015.0, 9000.0};
    for (const auto& scope : scopes) {
        for (const auto& cutoff : cutoffs) {
            for (std::int64_t through : {std::int64_t{12}, std::int64_t{30}}) {
                SCOPED_TRACE(scope.value_or("all") + " cutoff " + std::to_string(cutoff.value_or(-1)) + " through " +
                             std::to_string(through));
                const Store::HistoryRemovalFilter filter{scope, through, cutoff};
                auto whole = store->historyRemovalCount(filter);
                ASSERT_TRUE(whole);
                // Carries the progress from one call to the next, so each filter starts with a new
                // one. Its count is compared only after a call has returned true.
                Store::HistoryRemovalCounting counting;
                int calls = 0;
                while (true) {
                    auto done = store->countHistoryRemoval(filter, counting, 4);
                    ASSERT_TRUE(done);
                    ++calls;
                    if (*done) break;
                    // Stops the test if the count never reports its end.
                    ASSERT_LT(calls, 20);
                }
                EXPECT_EQ(counting.count, *whole);
                // At most 4 lines a step: 30 stored lines take 8 calls at most.
                EXPECT_LE(calls, 8);
            }
        }
    }
}

// A removal decides its mode by whether it takes more than a batch, from a read of one line
// more than that at most: the answer is the full count's, for every kind of filter.
TEST_F(StoreHistoryRemovalTest, TheBoundedCountAnswersAsTheFullCount) {
    for (int i = 0; i < 30; ++i) appendText("line " + std::to_string(i), i % 3 ? channel : otherChannel);
    raw->execute("UPDATE message_storage SET received_at = 1000 + (message_id * 7) % 30 WHERE message_id <= 20");
    raw->execute("UPDATE message_storage SET received_at = 5000 WHERE message_id > 20");
    const std::optional<std::string> scopes[] = {std::nullopt, std::string(channel), std::string(otherChannel)};
    const std::optional<double> cutoffs[] = {std::nullopt, 1015.0, 9000.0};
    for (const auto& scope : scopes) {
        for (const auto& cutoff : cutoffs) {
            for (std::int64_t through : {std::int64_t{12}, std::int64_t{30}}) {
                SCOPED_TRACE(scope.value_or("all") + " cutoff " + std::to_string(cutoff.value_or(-1)) + " through " +
                             std::to_string(through));
                const Store::HistoryRemovalFilter filter{scope, through, cutoff};
                const auto whole = store->historyRemovalCount(filter).value();
                // The bounds lie on and around the true count because the comparison is strict.
                // For a count of 20, a bound of 19 is exceeded, while 20 and 21 are not.
                for (std::int64_t bound : {whole - 1, whole, whole + 1, std::int64_t{0}}) {
                    EXPECT_EQ(store->historyRemovalExceeds(filter, bound).value(), whole > bound) << bound;
                }
            }
        }
    }
}

TEST_F(StoreHistoryRemovalTest, CountInStepsStartsAgainAfterADeletionOrAClosing) {
    for (int i = 0; i < 20; ++i) appendText("line", i % 2 ? channel : otherChannel);
    // The bound is fixed at the twentieth line, so the line that a case appends later gets a
    // higher id and must not change the count.
    const Store::HistoryRemovalFilter all{std::nullopt, 20, std::nullopt};
    struct Case {
        const char* name;
        std::function<void()> between;
    };
    const Case cases[] = {
        {"nothing", [] {}},
        {"lines appended", [&] { appendText("later"); }},
        {"a counted line removed", [&] { ASSERT_TRUE(store->removeHistoryBatch({std::nullopt, 20, std::nullopt}, 1)); }},
        {"a conversation closed",
         [&] { raw->execute(std::string("INSERT INTO history_erasures(scope) VALUES('") + otherChannel + "')"); }},
    };
    // The cases run one after another on the same store and their changes add up, so each result
    // is compared with a fresh full count and not with a fixed number.
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        Store::HistoryRemovalCounting counting;
        // A first step of 5 lines cannot finish the count, which puts the change that follows in
        // the middle of it.
        ASSERT_FALSE(store->countHistoryRemoval(all, counting, 5).value());
        each.between();
        while (!store->countHistoryRemoval(all, counting, 5).value()) {
        }
        // What one statement gives once the count is done.
        EXPECT_EQ(counting.count, store->historyRemovalCount(all).value());
    }
}

TEST_F(StoreHistoryRemovalTest, ExportPagesAscendWithOneLineMoreThanAsked) {
    for (int i = 0; i < 5; ++i) appendText("line " + std::to_string(i));
    const auto through = store->historyHighWatermark(std::string(channel)).value();
    // Asked for 2 lines, the page holds 3; the extra one tells the caller that another page
    // follows.
    auto page = store->exportHistory(channel, through, 0, 2).value();
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[0].text, "line 0");
    EXPECT_LT(page[0].id, page[1].id);
    EXPECT_EQ(store->exportHistory(channel, through, page[1].id, 200).value().size(), 3u);
    EXPECT_TRUE(store->exportHistory(channel, through, through, 200).value().empty());
    // Limits run from 1 to 200 and a start may not be negative; the calls above show that 200 and
    // a start of 0 are accepted.
    for (auto [after, limit] : {std::pair{0, 0}, {0, 201}, {-1, 10}})
        EXPECT_EQ(failure(store->exportHistory(channel, through, after, limit)), Failure(400, "Invalid export bounds."));
    EXPECT_EQ(failure(store->exportHistory(channel, -1, 0, 10)), Failure(400, "Invalid export bounds."));
}

}  // namespace
}  // namespace velkin::store

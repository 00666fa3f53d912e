#include "core/service/ReadStateCounting.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/Loop.h"
#include "core/store/Store.h"
#include "store/StoreTestSupport.h"

namespace velkin::service {
namespace {

constexpr std::int64_t budget = store::Store::readStateStepLines;

class ReadStateCountingTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = store::Store::open(path);
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        raw = std::make_unique<store::testing::RawDatabase>(path);
        counting = std::make_unique<ReadStateCounting>(loop, *store,
                                                       [this](const std::string& scope) { return !gone.contains(scope); });
    }

    void TearDown() override {
        counting.reset();
        loop.runReady();
    }

    // Unread lines of a conversation, written past the store as another program would.
    void addLines(const std::string& scope, std::int64_t count) {
        raw->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(count) +
                     ") INSERT INTO messages(scope, sender, text, time, outgoing, delivery) SELECT '" + scope +
                     "', 'alice', 'line', '2026-01-01T00:00:00.000Z', 0, 'received' FROM n");
    }

    std::int64_t examined() const { return store->readStateLinesExamined(); }

    static bool answered(const Future<void>& future) { return future.peek() && *future.peek(); }

    // Calls `look` after each of the next `turns` turns of the counting. A task posted behind
    // a turn runs before the turn that one posts, so the looks and the turns alternate.
    void afterEachTurn(int turns, std::function<void()> look) {
        loop.execute([this, turns, look = std::move(look)] {
            look();
            if (turns > 1) afterEachTurn(turns - 1, look);
        });
    }

    store::testing::TemporaryFolder folder;
    const std::string path = folder.file("history.sqlite3");
    platform::Loop loop{platform::Loop::Time::manual};
    std::unique_ptr<store::Store> store;
    std::unique_ptr<store::testing::RawDatabase> raw;
    std::set<std::string> gone;
    std::unique_ptr<ReadStateCounting> counting;
};

// One budget a turn serves every waiter, the oldest first: the first request spends the
// caller's turn, the second waits behind it and finishes a turn later.
TEST_F(ReadStateCountingTest, OneBudgetATurnGoesToTheWaitersInOrder) {
    addLines("a", 7'000);
    addLines("b", 7'000);
    auto first = counting->counted({"a"});
    auto second = counting->counted({"b"});
    EXPECT_EQ(examined(), budget);
    EXPECT_FALSE(first.settled());
    EXPECT_FALSE(second.settled());

    std::vector<std::string> seen;
    afterEachTurn(2, [&] {
        seen.push_back(std::to_string(examined()) + (answered(first) ? " first" : "") +
                       (answered(second) ? " second" : ""));
    });
    loop.runReady();
    // a's last 2,000 lines, then b's first 3,000; then b's last 4,000.
    EXPECT_EQ(seen, (std::vector<std::string>{"10000 first", "14000 first second"}));
    EXPECT_TRUE(store->readStateCached("a"));
    EXPECT_EQ(store->cachedReadState("b")->unreadCount, 7'000);
}

// A waiter the budget stopped holds back no later one whose conversations are counted: one
// already counted is answered in the caller's turn, one waiting for the same conversation in
// the turn that finishes it.
TEST_F(ReadStateCountingTest, ALaterWaiterIsAnsweredInTheTurnItsCountsAreDone) {
    addLines("big", 12'000);
    addLines("small", 3);
    ASSERT_TRUE(store->countReadState("small"));
    auto big = counting->counted({"big"});
    auto sameBig = counting->counted({"big", "small"});
    auto counted = counting->counted({"small"});
    EXPECT_TRUE(answered(counted));
    EXPECT_FALSE(big.settled());

    std::vector<std::string> seen;
    afterEachTurn(2, [&] { seen.push_back(std::string(answered(big) ? "big " : "") + (answered(sameBig) ? "same" : "")); });
    loop.runReady();
    EXPECT_EQ(seen, (std::vector<std::string>{"", "big same"}));
}

// A conversation that left while its request waited is not counted again: its state would
// be cached for a conversation that no longer exists.
TEST_F(ReadStateCountingTest, AConversationGoneWhileWaitingIsNotCounted) {
    addLines("big", 6'000);
    addLines("closed", 50);
    addLines("kept", 50);
    auto big = counting->counted({"big"});
    auto waiting = counting->counted({"closed", "kept"});
    gone.insert("closed");
    loop.runReady();
    EXPECT_TRUE(answered(big));
    EXPECT_TRUE(answered(waiting));
    EXPECT_FALSE(store->readStateCached("closed"));
    EXPECT_TRUE(store->readStateCached("kept"));
    EXPECT_EQ(examined(), 6'050);
}

// The store's failure fails the request that met it; the others are still served.
TEST_F(ReadStateCountingTest, AStoreFailureFailsItsRequestOnly) {
    addLines("counted", 5);
    ASSERT_TRUE(store->countReadState("counted"));
    raw->execute("ALTER TABLE read_positions RENAME TO read_positions_elsewhere");
    auto failed = counting->counted({"uncounted"});
    auto served = counting->counted({"counted"});
    ASSERT_TRUE(failed.peek());
    EXPECT_FALSE(*failed.peek());
    EXPECT_TRUE(answered(served));
}

TEST_F(ReadStateCountingTest, RequestsStillWaitingFailWhenTheCountingGoes) {
    addLines("big", 8'000);
    auto waiting = counting->counted({"big"});
    counting.reset();
    ASSERT_TRUE(waiting.peek());
    ASSERT_FALSE(*waiting.peek());
    EXPECT_EQ(waiting.peek()->error().status, 503);
    EXPECT_EQ(waiting.peek()->error().description, "The bouncer is shutting down.");
    loop.runReady();
}

// The journal gets a state counted in the background once, however many changes asked for it
// meanwhile; a cached state is given at once, and a counting gone journals nothing.
TEST_F(ReadStateCountingTest, AStateForTheJournalComesOnceItsCountEnds) {
    addLines("big", 12'000);
    addLines("small", 3);
    std::vector<std::int64_t> journalled;
    auto journal = [&](const store::ReadState& state) { journalled.push_back(state.unreadCount); };
    int counts = 0;
    auto count = [&](const std::string& scope) {
        return [&, scope] {
            ++counts;
            return counting->counted({scope});
        };
    };
    // Its first step, in the caller's turn, counts a small conversation at once.
    auto small = counting->forJournal("small", count("small"), journal);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->unreadCount, 3);
    EXPECT_FALSE(counting->forJournal("big", count("big"), journal));
    EXPECT_FALSE(counting->forJournal("big", count("big"), journal));
    EXPECT_EQ(counts, 2);
    loop.runReady();
    EXPECT_EQ(journalled, std::vector<std::int64_t>{12'000});
    auto cached = counting->forJournal("big", count("big"), journal);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->unreadCount, 12'000);
    EXPECT_EQ(counts, 2);

    addLines("later", 9'000);
    EXPECT_FALSE(counting->forJournal("later", count("later"), journal));
    counting.reset();
    loop.runReady();
    EXPECT_EQ(journalled.size(), 1u);
}

}  // namespace
}  // namespace velkin::service

#include "core/service/LineGroupQueue.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/irc/IRCTransport.h"
#include "core/platform/Loop.h"

namespace velkin::service {
namespace {

// A queue whose groups are recorded instead of stored: which reads each group delivered, in
// order, and what every read learned.
class LineGroupQueueTest : public ::testing::Test {
protected:
    platform::Loop loop{platform::Loop::Time::manual};
    std::vector<std::vector<std::string>> groups;  // the reads each group delivered
    std::optional<std::size_t> failingGroup;  // its commit fails
    bool storePaused = false;                 // the store takes no group
    std::vector<std::pair<std::string, bool>> learned;  // read, whether its group was stored
    std::unique_ptr<LineGroupQueue> queue = std::make_unique<LineGroupQueue>(
        loop, [this](const std::function<void()>& deliver) -> std::optional<Status> {
            if (storePaused) return std::nullopt;
            groups.emplace_back();
            deliver();
            if (groups.size() - 1 == failingGroup) return Status{APIError{500, "Cannot persist the lines."}};
            return Status{};
        });

    void read(std::string name, std::size_t lines, std::function<void()> during = {}) {
        queue->queue(
            [this, name, lines, during] {
                groups.back().push_back(name);
                if (during) during();
                return lines;
            },
            [this, name](const Status& stored) { learned.emplace_back(name, stored.has_value()); });
    }
};

TEST_F(LineGroupQueueTest, ReadsOfOneTurnShareAGroupAndReadsQueuedDuringItWaitForTheNext) {
    read("a", 1, [&] { read("a, rest", 1); });
    read("b", 2);
    EXPECT_TRUE(groups.empty()) << "stored by a task behind the reads, not inside the first";
    failingGroup = 0;
    loop.runReady();
    EXPECT_EQ(groups, (std::vector<std::vector<std::string>>{{"a", "b"}, {"a, rest"}}));
    EXPECT_EQ(learned, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", false}, {"a, rest", true}}));
    loop.runReady();
    EXPECT_EQ(groups.size(), 2u) << "no group without reads";
}

// While the store takes no group the reads keep their places, and reads queued meanwhile
// wait behind them; nothing is retried until the store says it takes groups again.
TEST_F(LineGroupQueueTest, ReadsWaitForAPausedStoreInOrderAndGoTogetherOnceItResumes) {
    storePaused = true;
    read("a", 1);
    loop.runReady();
    read("b", 1);
    loop.runReady();
    EXPECT_TRUE(groups.empty());
    EXPECT_TRUE(learned.empty());
    EXPECT_EQ(loop.runReady(), 0u) << "a paused queue posts nothing";
    storePaused = false;
    queue->resume();
    loop.runReady();
    EXPECT_EQ(groups, (std::vector<std::vector<std::string>>{{"a", "b"}}));
    EXPECT_EQ(learned, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", true}}));
}

// A read without a whole line costs as much as a line: however many reads wait, a group
// delivers at most `linesPerGroup`, and the rest follow in order.
TEST_F(LineGroupQueueTest, AGroupTakesAtMostItsBoundOfLinesCountingEmptyReadsAsOne) {
    constexpr std::size_t reads = LineGroupQueue::linesPerGroup + 10;
    for (std::size_t i = 0; i < reads; ++i) read(std::to_string(i), i % 2 == 0 ? 0 : 1);
    loop.runReady();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].size(), LineGroupQueue::linesPerGroup);
    ASSERT_EQ(groups[1].size(), 10u);
    EXPECT_EQ(groups[1].front(), std::to_string(LineGroupQueue::linesPerGroup));
    EXPECT_EQ(learned.size(), reads);
}

// The first read of a group is always delivered, even one that spends the turn's budget;
// the reads behind it wait for the next group rather than holding the loop longer.
TEST_F(LineGroupQueueTest, AReadThatSpendsTheTurnsBudgetEndsItsGroup) {
    read("slow", 1, [&] { loop.advance(irc::IRCTransport::turnBudget); });
    read("next", 1);
    read("last", 1);
    loop.runReady();
    EXPECT_EQ(groups, (std::vector<std::vector<std::string>>{{"slow"}, {"next", "last"}}));
    EXPECT_EQ(learned.size(), 3u);
}

// A read's report may end the queue's owner: the group takes no further read, the reads it
// took still learn its outcome, and the reads left behind are never delivered.
TEST_F(LineGroupQueueTest, AQueueEndedByAReadStopsItsGroupAndTheReadsItTookStillLearn) {
    read("first", 1);
    read("ending", 1, [&] { queue.reset(); });
    read("behind", 1);
    loop.runReady();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0], (std::vector<std::string>{"first", "ending"}));
    EXPECT_EQ(learned, (std::vector<std::pair<std::string, bool>>{{"first", true}, {"ending", true}}));
    loop.runReady();
    EXPECT_EQ(groups.size(), 1u);
}

}  // namespace
}  // namespace velkin::service

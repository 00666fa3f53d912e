#include "core/service/StorageRetry.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace velkin::service {
namespace {

using namespace std::chrono_literals;

class StorageRetryTest : public ::testing::Test {
protected:
    platform::Loop loop{platform::Loop::Time::manual};
    StorageRetry retry{loop};
    int restarts = 0;

    void fail() {
        retry.failed([this] { ++restarts; });
    }

    // Whether the try waiting now comes exactly `delay` after this moment.
    ::testing::AssertionResult restartsAfter(platform::Duration delay) {
        const int before = restarts;
        loop.advance(delay - 1ms);
        if (restarts != before) return ::testing::AssertionFailure() << "restarted early";
        loop.advance(1ms);
        if (restarts != before + 1) return ::testing::AssertionFailure() << "no restart";
        return ::testing::AssertionSuccess();
    }
};

// A store that keeps failing each restart at once is tried after 1, 2, 4, 8, 16 s, then
// every 30 s: never in a tight loop.
TEST_F(StorageRetryTest, TriesWaitAsAConnectionsRetriesDo) {
    const std::vector<platform::Duration> delays = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
    for (const auto delay : delays) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(delay).count());
        fail();
        EXPECT_TRUE(retry.waiting());
        ASSERT_TRUE(restartsAfter(delay));
        EXPECT_FALSE(retry.waiting());
    }
}

// One failure is met by the connection's report and by its status line alike: the second
// neither schedules a second try nor moves the first.
TEST_F(StorageRetryTest, AFailureWhileATryWaitsChangesNothing) {
    fail();
    loop.advance(500ms);
    fail();
    ASSERT_TRUE(restartsAfter(500ms));
    fail();
    EXPECT_TRUE(restartsAfter(2s)) << "the second failure, not the third";
    EXPECT_EQ(restarts, 2);
}

// A restart whose connection ran a whole ceiling before the store failed again succeeded:
// the next failure starts from 1 s. One that failed sooner keeps the sequence growing.
TEST_F(StorageRetryTest, AConnectionThatRanForTheCeilingStartsTheSequenceAgain) {
    fail();
    ASSERT_TRUE(restartsAfter(1s));
    loop.advance(StorageRetry::ceiling - 1ms);
    fail();
    ASSERT_TRUE(restartsAfter(2s));
    loop.advance(StorageRetry::ceiling);
    EXPECT_EQ(retry.nextDelay(), 1s);
    fail();
    EXPECT_TRUE(restartsAfter(1s));
}

// A start by someone else drops the waiting try, and its connection counts as the retry's
// own would: a failure soon after it goes on with the sequence, one after the ceiling does not.
TEST_F(StorageRetryTest, CancelDropsTheWaitingTry) {
    fail();
    retry.cancel();
    EXPECT_FALSE(retry.waiting());
    EXPECT_EQ(retry.nextDelay(), 2s);
    loop.advance(60s);
    EXPECT_EQ(restarts, 0);
    fail();
    EXPECT_TRUE(restartsAfter(1s));
}

}  // namespace
}  // namespace velkin::service

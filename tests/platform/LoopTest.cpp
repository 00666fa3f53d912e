/*
 * Checks the timers, clocks and thread rules of `Loop`. Most tests use manual time, where nothing
 * runs until `advance` moves the clock, so deadlines are exact and no test waits. Scheduling
 * returns a `TaskHandle` that owns the task, which is why the tests keep handles in variables even
 * when they never read them. The tests of `execute` and of the 1ms timer use a loop on real time
 * instead.
 */
#include "core/platform/Loop.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using velkin::platform::Loop;
using velkin::platform::TaskHandle;

TEST(LoopTest, ManualTimeRunsTasksInDeadlineOrderOnlyWhenAdvanced) {
    Loop loop(Loop::Time::manual);
    std::vector<int> ran;
    auto late = loop.schedule(30s, [&] { ran.push_back(30); });
    auto early = loop.schedule(10s, [&] { ran.push_back(10); });
    // Shares its deadline with `early`; tasks due at the same moment run in the order they were
    // scheduled.
    auto same = loop.schedule(10s, [&] { ran.push_back(11); });
    loop.advance(9s);
    EXPECT_TRUE(ran.empty());
    loop.advance(1s);
    EXPECT_EQ(ran, (std::vector<int>{10, 11}));
    EXPECT_FALSE(early.active());
    EXPECT_TRUE(late.active());
    loop.advance(1h);
    EXPECT_EQ(ran, (std::vector<int>{10, 11, 30}));
}

TEST(LoopTest, TaskSeesClockAtItsOwnDeadline) {
    Loop loop(Loop::Time::manual);
    auto start = loop.now();
    auto wallStart = loop.wallNow();
    velkin::platform::MonoTime seen{};
    velkin::platform::WallTime wallSeen{};
    auto task = loop.schedule(5s, [&] {
        seen = loop.now();
        wallSeen = loop.wallNow();
    });
    // One jump of 60s still stops the clocks at 5s for the task, then carries on to the end.
    loop.advance(60s);
    EXPECT_EQ(seen - start, 5s);
    EXPECT_EQ(wallSeen - wallStart, 5s);
    EXPECT_EQ(loop.now() - start, 60s);
}

TEST(LoopTest, DestroyingOrReassigningTheHandleCancels) {
    Loop loop(Loop::Time::manual);
    int ran = 0;
    {
        auto handle = loop.schedule(1s, [&] { ++ran; });
    }
    TaskHandle kept = loop.schedule(1s, [&] { ran += 10; });
    // The assignment cancels the task held before. The amounts 1, 10 and 100 show which tasks ran:
    // 100 means only the last, 111 would mean all three.
    kept = loop.schedule(2s, [&] { ran += 100; });
    loop.advance(5s);
    EXPECT_EQ(ran, 100);
}

TEST(LoopTest, RepeatingTaskRunsEachIntervalAndMayCancelItself) {
    Loop loop(Loop::Time::manual);
    int ran = 0;
    // Declared before scheduling so that the task can capture it and cancel itself while running.
    TaskHandle handle;
    handle = loop.scheduleRepeating(5s, 30s, [&] {
        if (++ran == 3) handle.cancel();
    });
    loop.advance(4s);
    EXPECT_EQ(ran, 0);
    loop.advance(1s);
    EXPECT_EQ(ran, 1);
    // From 5s to 65s: runs fall due at 35s and 65s, which makes three.
    loop.advance(60s);
    EXPECT_EQ(ran, 3);
    loop.advance(300s);
    EXPECT_EQ(ran, 3);
    EXPECT_FALSE(handle.active());
}

TEST(LoopTest, TaskScheduledByATaskFallsInTheSameAdvanceWhenDue) {
    Loop loop(Loop::Time::manual);
    std::vector<int> ran;
    TaskHandle inner;
    // The outer task runs at 1s and sets the inner one for 2s, still within the 3s advance.
    // `inner` lives outside the lambda, or its end would cancel the new task.
    auto outer = loop.schedule(1s, [&] { inner = loop.schedule(1s, [&] { ran.push_back(2); }); });
    loop.advance(3s);
    EXPECT_EQ(ran, (std::vector<int>{2}));
}

TEST(LoopTest, ExecuteFromAnotherThreadRunsOnTheLoop) {
    Loop loop;
    bool onLoop = false;
    std::thread worker([&] {
        loop.execute([&] {
            onLoop = loop.isOnLoop();
            loop.stop();
        });
    });
    loop.run();
    worker.join();
    EXPECT_TRUE(onLoop);
}

// The loop's own operations check the calling thread in the tested build; a call from a
// second thread ends the process naming the file and line of the check.
TEST(LoopTest, ScheduleFromAnotherThreadIsCaught) {
    // This style starts the test program afresh for the death check instead of only forking, which
    // suits a test that creates threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Loop loop(Loop::Time::manual);
    EXPECT_DEATH(
        {
            std::thread other([&] { auto handle = loop.schedule(1s, [] {}); });
            other.join();
        },
        "Loop\\.cpp:[0-9]+: .*Assertion `isOnLoop\\(\\)' failed");
}

TEST(LoopTest, RealTimeTimerFires) {
    Loop loop;
    bool fired = false;
    auto task = loop.schedule(1ms, [&] { fired = true; });
    EXPECT_TRUE(loop.runUntil([&] { return fired; }));
}

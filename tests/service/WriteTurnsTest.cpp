#include "core/service/WriteTurns.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkin::service {
namespace {

// A store's turns as the test grants them: `free` false while its thread starts the log over.
struct Turns {
    bool free = true;
    int held = 0;
    int taken = 0;
    WriteTurns writes{[this] {
                          if (!free) return false;
                          ++held;
                          ++taken;
                          return true;
                      },
                      [this] { --held; }};
};

TEST(WriteTurnsTest, AWriteRunsInATurnAtOnceOrAfterTheStartOverInTheOrderAsked) {
    Turns turns;
    std::vector<std::string> ran;
    turns.writes.run([&] {
        EXPECT_EQ(turns.held, 1);
        ran.push_back("now");
    });
    EXPECT_EQ(ran, std::vector<std::string>{"now"});
    EXPECT_EQ(turns.held, 0);

    turns.free = false;
    turns.writes.run([&] { ran.push_back("first"); });
    turns.writes.run([&] {
        ran.push_back("second");
        // A write asked by a running one is part of it: at once, ahead of those still waiting.
        turns.writes.run([&] { ran.push_back("asked by the second"); });
        ran.push_back("second, after it");
    });
    EXPECT_EQ(turns.writes.waiting(), 2u);
    turns.writes.resume();  // still starting over: nothing runs
    EXPECT_EQ(ran.size(), 1u);

    turns.free = true;
    // A write asked before the resumption reaches the queue waits behind the others.
    turns.writes.run([&] { ran.push_back("third"); });
    EXPECT_EQ(ran.size(), 1u);
    const int takenBefore = turns.taken;
    turns.writes.resume();
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "first", "second", "asked by the second", "second, after it", "third"}));
    EXPECT_EQ(turns.held, 0);
    EXPECT_EQ(turns.taken, takenBefore + 1) << "those waiting share one turn";
    EXPECT_EQ(turns.writes.waiting(), 0u);
}

TEST(WriteTurnsTest, AWriteAskedByARunningWriteRunsAtOnceInItsTurn) {
    Turns turns;
    std::vector<std::string> ran;
    turns.writes.run([&] {
        turns.writes.run([&] {
            EXPECT_EQ(turns.held, 1) << "in the running write's turn";
            ran.push_back("inner");
        });
        ran.push_back("outer, after it");
    });
    EXPECT_EQ(ran, (std::vector<std::string>{"inner", "outer, after it"}));
    EXPECT_EQ(turns.taken, 1);
    EXPECT_EQ(turns.held, 0);
}

TEST(WriteTurnsTest, AWriteThatEndsTheOwnerStopsTheRestAndStillEndsItsTurn) {
    bool free = false;
    int held = 0;
    auto writes = std::make_unique<WriteTurns>([&] { return free && ++held; }, [&] { --held; });
    int ran = 0;
    writes->run([&] {
        ++ran;
        writes.reset();
    });
    writes->run([&] { ++ran; });
    free = true;
    writes->resume();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(held, 0);
}

}  // namespace
}  // namespace velkin::service

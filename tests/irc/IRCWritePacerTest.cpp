/*
 * Drives the pacer with named lines on a clock that moves only by hand, and records what goes out
 * in which order. Each line first asks admit; a refused one is passed to hold with two callbacks,
 * and the pacer later runs its write callback as the clock advances or its dropped callback on
 * reset. The order in `written` is therefore the order of sending, whichever path a line took.
 */
#include "core/irc/IRCWritePacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velkin::irc {

namespace {

using namespace std::chrono_literals;
using Lane = IRCWritePacer::Lane;

// Lines as a connection hands them over: written at once when admitted, else held.
class IRCWritePacerTest : public ::testing::Test {
protected:
    platform::Loop loop{platform::Loop::Time::manual};
    IRCWritePacer pacer{loop};
    std::vector<std::string> written;
    std::vector<std::string> dropped;

    void line(const std::string& name, Lane lane = Lane::paced) {
        if (pacer.admit(lane)) {
            written.push_back(name);
            return;
        }
        // The callbacks copy the name because they run after this call has returned.
        pacer.hold({.lane = lane,
                    .write = [this, name] { written.push_back(name); },
                    .dropped = [this, name] { dropped.push_back(name); }});
    }
    void lines(const std::string& prefix, int count, Lane lane = Lane::paced) {
        for (int i = 0; i < count; ++i) line(prefix + std::to_string(i), lane);
    }
};

TEST_F(IRCWritePacerTest, ABurstGoesAtOnceThenOneLinePerInterval) {
    lines("a", 8);
    EXPECT_EQ(written, (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4"}));
    EXPECT_EQ(pacer.waitingLines(), 3u);
    // a5 is due after one whole interval: 1 ms short of it nothing moves, and the last millisecond
    // releases it.
    loop.advance(IRCWritePacer::interval - 1ms);
    EXPECT_EQ(written.size(), 5u);
    loop.advance(1ms);
    EXPECT_EQ(written.size(), 6u);
    loop.advance(IRCWritePacer::interval);
    EXPECT_EQ(written.size(), 7u);
    loop.advance(IRCWritePacer::interval);
    EXPECT_EQ(written.back(), "a7");

    // Idle, the budget fills again, to one burst and no more.
    loop.advance(IRCWritePacer::interval * 20);
    written.clear();
    // Twenty intervals have passed, yet only five of the six lines go at once; b5 waits one
    // interval.
    lines("b", 6);
    EXPECT_EQ(written.size(), IRCWritePacer::burst);
    loop.advance(IRCWritePacer::interval);
    EXPECT_EQ(written.size(), 6u);
}

TEST_F(IRCWritePacerTest, ImmediateLinesGoAheadOfWaitingLinesAndSpendNothing) {
    lines("a", 7);
    line("PING", Lane::immediate);
    line("PONG", Lane::immediate);
    EXPECT_EQ(written, (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4", "PING", "PONG"}));
    // a5 leaves after a single interval, so the two lines that overtook it took nothing from the
    // budget.
    loop.advance(IRCWritePacer::interval);
    EXPECT_EQ(written.back(), "a5");
    loop.advance(IRCWritePacer::interval);
    EXPECT_EQ(written.back(), "a6");
}

TEST_F(IRCWritePacerTest, ABatchWaitsItsTurnButNotTheRate) {
    lines("a", 6);
    // a5 is still waiting, so the batch has to queue behind it to keep the order.
    lines("batch", 3, Lane::selfPaced);
    line("after");
    EXPECT_EQ(written.size(), 5u);
    // The waiting line goes first, then the whole batch, then the line behind it at the rate.
    loop.advance(IRCWritePacer::interval);
    EXPECT_EQ(written, (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4", "a5", "batch0", "batch1", "batch2"}));
    loop.advance(IRCWritePacer::interval);
    EXPECT_EQ(written.back(), "after");

    // With nothing waiting, a batch goes at once even with the budget spent.
    loop.advance(IRCWritePacer::interval * 10);
    // These five spend the refilled budget, so the batch below finds none left.
    lines("c", 5);
    written.clear();
    lines("batch", 3, Lane::selfPaced);
    EXPECT_EQ(written.size(), 3u);
}

TEST_F(IRCWritePacerTest, AnEndedConnectionDropsWhatWaitedAndTheNextStartsWithABurst) {
    lines("a", 9);
    pacer.reset();
    EXPECT_EQ(dropped, (std::vector<std::string>{"a5", "a6", "a7", "a8"}));
    loop.advance(IRCWritePacer::interval * 10);
    EXPECT_EQ(written.size(), 5u);  // none of them is written later

    written.clear();
    lines("b", 5);
    EXPECT_EQ(written.size(), 5u);
}

TEST_F(IRCWritePacerTest, IsFullWithTheLimitOfLinesWaiting) {
    // The burst leaves at once, so one place among the waiting lines stays free, and "last" takes
    // it.
    lines("a", static_cast<int>(IRCWritePacer::burst + IRCWritePacer::maximumWaiting) - 1);
    EXPECT_FALSE(pacer.full());
    line("last");
    EXPECT_TRUE(pacer.full());
    loop.advance(IRCWritePacer::interval);
    EXPECT_FALSE(pacer.full());
}

}  // namespace
}  // namespace velkin::irc

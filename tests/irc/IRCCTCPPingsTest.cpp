/*
 * Checks how CTCP ping probes are matched to replies. A probe is stored with its nickname, token
 * and sending time; a reply that matches both yields the elapsed milliseconds and uses the probe
 * up. Times are passed in by the test, so no clock runs.
 */
#include "core/irc/IRCCTCPPings.h"

#include <gtest/gtest.h>

#include <string>

namespace velkin::irc {
namespace {

using namespace std::chrono_literals;
using model::IRCCaseMapping;

class IRCCTCPPingsTest : public ::testing::Test {
protected:
    platform::MonoTime start{};
    IRCCTCPPings pings;
};

TEST_F(IRCCTCPPingsTest, AReplyGivesTheRoundTripOnceAndOnlyToTheNicknameProbed) {
    pings.sent("Maya", "t1", start);
    // A wrong nickname or a wrong token leaves the probe in place, so the right reply can still be
    // measured.
    EXPECT_EQ(pings.answered("carol", "t1", start + 250ms, IRCCaseMapping::rfc1459), std::nullopt);
    EXPECT_EQ(pings.answered("maya", "t2", start + 250ms, IRCCaseMapping::rfc1459), std::nullopt);
    EXPECT_EQ(pings.answered("MAYA", "t1", start + 250ms, IRCCaseMapping::rfc1459), 250u);
    EXPECT_EQ(pings.answered("maya", "t1", start + 300ms, IRCCaseMapping::rfc1459), std::nullopt) << "answered once";
    EXPECT_EQ(pings.size(), 0u);
}

TEST_F(IRCCTCPPingsTest, NicknamesMatchUnderTheConnectionsMapping) {
    pings.sent("maya[x]", "t", start);
    // ASCII mapping folds letters but not brackets, so this misses; rfc1459 treats [ ] and { } as
    // the same pair.
    EXPECT_EQ(pings.answered("MAYA{X}", "t", start, IRCCaseMapping::ascii), std::nullopt);
    EXPECT_EQ(pings.answered("MAYA{X}", "t", start + 1ms, IRCCaseMapping::rfc1459), 1u);
}

TEST_F(IRCCTCPPingsTest, ProbesExpireAfterTheirLifetimeAndTheOldestMakesRoom) {
    pings.sent("maya", "old", start);
    pings.sent("maya", "new", start + 1s);
    pings.expire(start + IRCCTCPPings::lifetime);
    EXPECT_EQ(pings.size(), 2u) << "a probe lives its whole lifetime";
    // The first probe is now one millisecond too old, while the second was sent a second later and
    // stays.
    pings.expire(start + IRCCTCPPings::lifetime + 1ms);
    EXPECT_EQ(pings.size(), 1u);

    pings.clear();
    // The loop sends one probe more than the maximum, which pushes out t0 and leaves t1 as the
    // oldest.
    for (std::size_t i = 0; i <= IRCCTCPPings::maximum; ++i) pings.sent("maya", "t" + std::to_string(i), start);
    EXPECT_EQ(pings.size(), IRCCTCPPings::maximum);
    EXPECT_EQ(pings.answered("maya", "t0", start, IRCCaseMapping::rfc1459), std::nullopt) << "the oldest went first";
    EXPECT_EQ(pings.answered("maya", "t1", start, IRCCaseMapping::rfc1459), 0u);
}

TEST_F(IRCCTCPPingsTest, AWithdrawnProbeTakesNoReply) {
    pings.sent("maya", "t", start);
    pings.withdraw("t");
    EXPECT_EQ(pings.answered("maya", "t", start, IRCCaseMapping::rfc1459), std::nullopt);
}

}  // namespace
}  // namespace velkin::irc

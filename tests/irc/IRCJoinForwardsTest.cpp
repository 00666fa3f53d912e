/*
 * Follows channels that a server forwarded us to, from the forward to the answer to our PART. A
 * name given to forwarded first waits for its JOIN; leaveOnJoin then returns true once, meaning
 * the channel should be left, and the record waits until partAnswered consumes it. joinTaken and
 * clear drop records early. Each call brings its own case mapping for comparing names.
 */
#include "core/irc/IRCJoinForwards.h"

#include <gtest/gtest.h>

#include <string>

namespace velkin::irc {
namespace {

using model::IRCCaseMapping;
constexpr auto rfc1459 = IRCCaseMapping::rfc1459;

TEST(IRCJoinForwardsTest, AForwardsJoinIsLeftOnceAndItsPartAnswerIsTakenOnce) {
    IRCJoinForwards forwards;
    EXPECT_FALSE(forwards.partAnswered("#overflow", rfc1459)) << "no PART of ours before the JOIN";
    forwards.forwarded("#Overflow[1]", rfc1459);
    EXPECT_FALSE(forwards.leaveOnJoin("#other", rfc1459));
    // Under rfc1459 the brackets are the capitals of the braces, so #Overflow[1] and #overflow{1}
    // are the same channel.
    EXPECT_TRUE(forwards.leaveOnJoin("#overflow{1}", rfc1459));
    // A second JOIN while the PART is unanswered is not left and also drops the record, which is
    // why the next partAnswered returns false and the size is 0.
    EXPECT_FALSE(forwards.leaveOnJoin("#overflow{1}", rfc1459)) << "joined again before any answer";
    EXPECT_FALSE(forwards.partAnswered("#overflow{1}", rfc1459));
    EXPECT_EQ(forwards.size(), 0u);

    forwards.forwarded("#overflow", rfc1459);
    EXPECT_TRUE(forwards.leaveOnJoin("#overflow", rfc1459));
    EXPECT_TRUE(forwards.partAnswered("#OVERFLOW", rfc1459));
    EXPECT_FALSE(forwards.partAnswered("#overflow", rfc1459));
    EXPECT_FALSE(forwards.leaveOnJoin("#overflow", rfc1459));
}

TEST(IRCJoinForwardsTest, NamesCompareUnderTheMappingOfTheLine) {
    IRCJoinForwards forwards;
    forwards.forwarded("#a[b]", rfc1459);
    // The name must be kept as received. Under ascii only letters fold, so #a{b} misses and #A[B]
    // matches; a name folded by rfc1459 when stored would give the opposite results.
    EXPECT_FALSE(forwards.leaveOnJoin("#a{b}", IRCCaseMapping::ascii));
    EXPECT_TRUE(forwards.leaveOnJoin("#A[B]", IRCCaseMapping::ascii));
}

TEST(IRCJoinForwardsTest, AJoinAMembershipTookLeavesNothing) {
    IRCJoinForwards forwards;
    forwards.forwarded("#mine", rfc1459);
    forwards.joinTaken("#MINE", rfc1459);
    EXPECT_FALSE(forwards.leaveOnJoin("#mine", rfc1459));

    // Taken while our PART is out: the server read that PART first.
    forwards.forwarded("#mine", rfc1459);
    // Moves the record on to waiting for the PART's answer, the state in which joinTaken has to
    // drop it too.
    ASSERT_TRUE(forwards.leaveOnJoin("#mine", rfc1459));
    forwards.joinTaken("#mine", rfc1459);
    EXPECT_FALSE(forwards.partAnswered("#mine", rfc1459));
}

TEST(IRCJoinForwardsTest, AForwardAgainWhileItsPartIsUnansweredLeavesAgain) {
    IRCJoinForwards forwards;
    forwards.forwarded("#overflow", rfc1459);
    ASSERT_TRUE(forwards.leaveOnJoin("#overflow", rfc1459));
    // The existing record goes back to waiting for a JOIN instead of gaining a twin. Otherwise the
    // next JOIN would count as a repeated one and would not be left.
    forwards.forwarded("#overflow", rfc1459);
    EXPECT_EQ(forwards.size(), 1u);
    EXPECT_TRUE(forwards.leaveOnJoin("#overflow", rfc1459));
}

TEST(IRCJoinForwardsTest, TheOldestForwardGivesWayAtTheLimitAndANewConnectionForgetsAll) {
    IRCJoinForwards forwards;
    // The bound is inclusive, so one name more than the limit is recorded and #c0, the oldest, is
    // pushed out.
    for (std::size_t i = 0; i <= IRCJoinForwards::maximum; ++i) forwards.forwarded("#c" + std::to_string(i), rfc1459);
    EXPECT_EQ(forwards.size(), IRCJoinForwards::maximum);
    EXPECT_FALSE(forwards.leaveOnJoin("#c0", rfc1459));
    EXPECT_TRUE(forwards.leaveOnJoin("#c1", rfc1459));
    EXPECT_TRUE(forwards.leaveOnJoin("#c" + std::to_string(IRCJoinForwards::maximum), rfc1459));
    forwards.clear();
    EXPECT_EQ(forwards.size(), 0u);
    EXPECT_FALSE(forwards.leaveOnJoin("#c2", rfc1459));
}

}  // namespace
}  // namespace velkin::irc

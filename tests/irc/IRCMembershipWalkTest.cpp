/*
 * Steps through channel memberships one turn at a time on a manual clock and checks where each
 * turn stops. A call of advance runs step on the memberships in order and returns true once the
 * walk is over, either because none is left or because a step returned false; finish runs only in
 * the first case. A turn is cut short by a count of steps or by the time they took, and the next
 * call goes on from there.
 */
#include "core/irc/IRCMembershipWalk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/irc/IRCTransport.h"

namespace velkin::irc {
namespace {

class IRCMembershipWalkTest : public ::testing::Test {
protected:
    platform::Loop loop{platform::Loop::Time::manual};
    IRCMembershipWalk walk;
    std::vector<std::string> stepped;
    int finished = 0;

    void SetUp() override {
        walk.step = [this](IRCChannelMembership& membership) {
            stepped.push_back(membership.id);
            return true;
        };
        walk.finish = [this] { ++finished; };
    }
    void withChannels(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            walk.memberships.push_back(std::make_shared<IRCChannelMembership>(
                model::ChannelConfiguration{.id = "c" + std::to_string(i), .name = "#c" + std::to_string(i)}));
    }
};

TEST_F(IRCMembershipWalkTest, TakesATurnsShareOfLinesAtATime) {
    const std::size_t share = IRCTransport::linesPerTurn;
    // One membership more than two full shares, so the third turn takes a single step and
    // finishes. Ids start at c0, which makes the last one "c" followed by 2 * share.
    withChannels(2 * share + 1);
    EXPECT_FALSE(walk.advance(loop));
    EXPECT_EQ(stepped.size(), share);
    EXPECT_FALSE(walk.advance(loop));
    EXPECT_EQ(stepped.size(), 2 * share);
    EXPECT_EQ(finished, 0);
    EXPECT_TRUE(walk.advance(loop));
    EXPECT_EQ(stepped.size(), 2 * share + 1);
    EXPECT_EQ(stepped.back(), "c" + std::to_string(2 * share));
    EXPECT_EQ(finished, 1);
}

TEST_F(IRCMembershipWalkTest, AStepThatOutlastsTheTurnsBudgetEndsTheTurnAfterIt) {
    withChannels(3);
    walk.step = [this](IRCChannelMembership& membership) {
        stepped.push_back(membership.id);
        // The clock moves only here, so one step uses up the whole budget and three channels need
        // three calls.
        loop.advance(IRCTransport::turnBudget);
        return true;
    };
    EXPECT_FALSE(walk.advance(loop));
    EXPECT_EQ(stepped, (std::vector<std::string>{"c0"}));
    EXPECT_FALSE(walk.advance(loop));
    EXPECT_TRUE(walk.advance(loop));
    EXPECT_EQ(stepped, (std::vector<std::string>{"c0", "c1", "c2"}));
    EXPECT_EQ(finished, 1);
}

TEST_F(IRCMembershipWalkTest, OneTurnWalksEveryMembershipAtOnce) {
    withChannels(IRCTransport::linesPerTurn + 5);
    // With more channels than a turn's share, the walk can only end in one call if this flag lifts
    // the limit.
    walk.oneTurn = true;
    EXPECT_TRUE(walk.advance(loop));
    EXPECT_EQ(stepped.size(), IRCTransport::linesPerTurn + 5);
    EXPECT_EQ(finished, 1);
}

TEST_F(IRCMembershipWalkTest, SkipsClosedMembershipsAndStopsWhereAStepStops) {
    withChannels(4);
    walk.memberships[1]->retired = true;
    walk.step = [this](IRCChannelMembership& membership) {
        stepped.push_back(membership.id);
        // The retired c1 is passed over without a step. The step on c2 returns false, so c3 is not
        // reached, and advance still returns true because there is nothing to resume.
        return membership.id != "c2";
    };
    EXPECT_TRUE(walk.advance(loop));
    EXPECT_EQ(stepped, (std::vector<std::string>{"c0", "c2"}));
    EXPECT_EQ(finished, 0) << "a stopped walk does not finish";
}

}  // namespace
}  // namespace velkin::irc

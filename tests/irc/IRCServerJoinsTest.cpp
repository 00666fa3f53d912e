#include "core/irc/IRCServerJoins.h"

#include <gtest/gtest.h>

#include <string>

namespace velkin::irc {
namespace {

using model::IRCCaseMapping;
constexpr auto usual = IRCCaseMapping::rfc1459;
constexpr auto asciiOnly = IRCCaseMapping::ascii;

TEST(IRCServerJoinsTest, AChannelTheServerJoinedIsTakenOnceByTheFirstJoinAskedFor) {
    IRCServerJoins joins;
    EXPECT_FALSE(joins.take("#help", usual)) << "nothing before the server's JOIN";
    EXPECT_TRUE(joins.remember("#Help[1]", usual));
    EXPECT_TRUE(joins.remember("#help{1}", usual)) << "the same channel again";
    EXPECT_EQ(joins.size(), 1u);
    EXPECT_FALSE(joins.take("#other", usual));
    EXPECT_TRUE(joins.take("#HELP{1}", usual));
    EXPECT_FALSE(joins.take("#help[1]", usual)) << "the membership holds it now";
    EXPECT_EQ(joins.size(), 0u);
}

// The connection left the channel: a later join of it goes to the server again.
TEST(IRCServerJoinsTest, LeavingTheChannelOrTheConnectionForgetsIt) {
    IRCServerJoins joins;
    joins.remember("#a", usual);
    joins.remember("#b", usual);
    joins.remember("#c", usual);
    joins.forget("#A", usual);
    joins.forget("#elsewhere", usual);
    EXPECT_FALSE(joins.take("#a", usual));
    EXPECT_EQ(joins.size(), 2u);
    joins.clear();
    EXPECT_FALSE(joins.take("#b", usual));
    EXPECT_FALSE(joins.take("#c", usual));

    // Joined again after leaving, it is the server's again.
    joins.remember("#a", usual);
    EXPECT_TRUE(joins.take("#a", usual));
}

TEST(IRCServerJoinsTest, NamesFoldUnderTheMappingOfTheLineAndMergeWhenItFoldsThemAlike) {
    IRCServerJoins joins;
    joins.remember("#x[", asciiOnly);
    joins.remember("#x{", asciiOnly);
    EXPECT_EQ(joins.size(), 2u) << "two channels under ascii";
    EXPECT_TRUE(joins.take("#X{", asciiOnly));
    EXPECT_TRUE(joins.take("#x[", asciiOnly));

    joins.remember("#x[", asciiOnly);
    joins.remember("#x{", asciiOnly);
    // Under rfc1459 both are one channel; the server told us so with its ISUPPORT.
    EXPECT_TRUE(joins.take("#X{", usual));
    EXPECT_FALSE(joins.take("#x[", usual));
    EXPECT_EQ(joins.size(), 0u);

    joins.remember("#y[", usual);
    EXPECT_FALSE(joins.take("#y{", asciiOnly));
    EXPECT_TRUE(joins.take("#Y[", asciiOnly));
}

// Past the limit the newest is not held; the earliest stay, and room made by a PART is used.
TEST(IRCServerJoinsTest, PastTheLimitANewChannelIsNotRememberedAndTheEarliestStay) {
    IRCServerJoins joins;
    for (std::size_t i = 0; i < IRCServerJoins::maximum; ++i)
        ASSERT_TRUE(joins.remember("#c" + std::to_string(i), usual)) << i;
    EXPECT_FALSE(joins.remember("#late", usual));
    EXPECT_TRUE(joins.remember("#C0", usual)) << "one already held is no new channel";
    EXPECT_EQ(joins.size(), IRCServerJoins::maximum);
    EXPECT_FALSE(joins.take("#late", usual));

    // A channel taken by a device's join, or left, makes room for one more.
    EXPECT_TRUE(joins.take("#c0", usual));
    EXPECT_TRUE(joins.remember("#late", usual));
    EXPECT_FALSE(joins.remember("#later", usual));
    joins.forget("#c1", usual);
    EXPECT_TRUE(joins.remember("#later", usual));
    EXPECT_TRUE(joins.take("#late", usual));
    EXPECT_TRUE(joins.take("#later", usual));
    EXPECT_TRUE(joins.take("#c" + std::to_string(IRCServerJoins::maximum - 1), usual));
}

}  // namespace
}  // namespace velkin::irc

/*
 * Tests channel members in two roles: as JSON written and read back, and as the basis for the
 * actions we may take on them. ChannelMemberView and ChannelMembersJSON write the text, and
 * fromJSON and decoded read it, so a round trip must give an equal value. managementActions
 * compares our own prefixes with those of the target. The ranks and list modes it goes by come
 * from IRCMemberFeatures, which must have received the server's tokens first.
 */
#include "core/channels/ChannelMember.h"

#include <gtest/gtest.h>

#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

using velkin::channels::ChannelMember;
using velkin::channels::ChannelMembers;
using velkin::channels::ChannelMembersJSON;
using velkin::channels::ChannelMemberView;
using velkin::channels::IRCMemberFeatures;
using velkin::channels::managementActions;
using velkin::model::IRCCaseMapping;
namespace json = velkin::platform::json;

namespace {

TEST(ChannelMemberTest, WritesKeysInOrderAndLeavesAbsentOut) {
    ChannelMember bare{.nickname = "alice"};
    EXPECT_EQ(json::written(ChannelMemberView::of(bare)), R"({"nickname":"alice","prefixes":""})");
    // An empty list differs from an absent one: once actions is set it is written as [], while
    // nullopt leaves the key out.
    bare.actions = std::vector<std::string>{};
    EXPECT_EQ(json::written(ChannelMemberView::of(bare)), R"({"nickname":"alice","prefixes":"","actions":[]})");

    // With each field set, the text below pins the whole key order. bot is false rather than
    // absent, so it must still be written.
    ChannelMember full{"bob", "@+", "acct", true, "lunch", "u", "h", "Bob", {{{"gravatar", "ab"}}}, false,
                       std::vector<std::string>{"kick", "ban"}, "*!u@h"};
    EXPECT_EQ(json::written(ChannelMemberView::of(full)),
              R"({"nickname":"bob","prefixes":"@+","account":"acct","away":true,"awayMessage":"lunch",)"
              R"("username":"u","hostname":"h","realname":"Bob","avatars":[{"source":"gravatar","id":"ab"}],)"
              R"("bot":false,"actions":["kick","ban"],"suggestedBanMask":"*!u@h"})");
    auto decoded = ChannelMember::fromJSON(*json::parse(json::written(ChannelMemberView::of(full))));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, full);
}

TEST(ChannelMemberTest, ListRoundTripAndRequiredKeys) {
    ChannelMembers list{{ChannelMember{.nickname = "a", .prefixes = "+"}}, true};
    EXPECT_EQ(ChannelMembersJSON::of(list).text, R"({"items":[{"nickname":"a","prefixes":"+"}],"complete":true})");
    auto decoded = ChannelMembersJSON::of(list).decoded();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, list);
    // An empty list marked incomplete can be told apart from a complete list with no members.
    EXPECT_EQ(ChannelMembersJSON::of(ChannelMembers::unavailable).text, R"({"items":[],"complete":false})");

    // Each text breaks one requirement. The first four lack complete, items, prefixes and nickname
    // in turn; in the last, an away of the wrong type fails the whole list instead of being
    // skipped.
    for (auto text : {R"({"items":[]})", R"({"complete":true})", R"({"items":[{"nickname":"a"}],"complete":true})",
                      R"({"items":[{"prefixes":""}],"complete":true})",
                      R"({"items":[{"nickname":"a","prefixes":"","away":"yes"}],"complete":true})"}) {
        auto value = json::parse(text);
        ASSERT_TRUE(value);
        EXPECT_FALSE(ChannelMembers::fromJSON(*value)) << text;
    }
}

struct ActionCase {
    const char* name;
    std::string_view prefixToken;  // a PREFIX token, or "" for the default
    std::string own;               // own prefixes
    std::string target;            // target prefixes; "self" for the own row
    std::vector<std::string> actions;
};

class ChannelMemberActionsTest : public ::testing::TestWithParam<ActionCase> {};

TEST_P(ChannelMemberActionsTest, FollowsRanks) {
    const auto& c = GetParam();
    IRCMemberFeatures features;
    // An empty token leaves the default ranks and list modes in place.
    features.receive(c.prefixToken);
    ChannelMember own{.nickname = "Me", .prefixes = c.own};
    // The own row is spelled me against Me, so it has to be recognised by folding.
    ChannelMember target = c.target == "self" ? ChannelMember{.nickname = "me", .prefixes = c.own}
                                              : ChannelMember{.nickname = "them", .prefixes = c.target};
    EXPECT_EQ(managementActions(target, own, features, IRCCaseMapping::rfc1459), c.actions)
        << c.prefixToken << " " << c.own << " -> " << c.target;
}

// An operator may act on equals but not on higher ranks: @ over @ gives deop and kick, @ over &
// gives nothing. On our own row the rank changes stay, while kick, ban and kickban go. A rank
// already held turns its action round, so %+ gives rank:-h and devoice. With @ no rank:+q or
// rank:+a is offered, as both lie above it. In (o1v)@!+ the digit still pairs with !, so v keeps
// +, but it yields no action.
INSTANTIATE_TEST_SUITE_P(Rows, ChannelMemberActionsTest, ::testing::Values(
    ActionCase{"OpOverVoiced", "PREFIX=(qaohv)~&@%+", "@", "+", {"op", "rank:+h", "devoice", "kick", "ban", "kickban"}},
    ActionCase{"OpOverOp", "PREFIX=(qaohv)~&@%+", "@", "@", {"deop", "rank:+h", "voice", "kick", "ban", "kickban"}},
    ActionCase{"OpOverAdmin", "PREFIX=(qaohv)~&@%+", "@", "&", {}},
    ActionCase{"OpSelf", "PREFIX=(qaohv)~&@%+", "@", "self", {"deop", "rank:+h", "voice"}},
    ActionCase{"OwnerOverHalfopVoiced", "PREFIX=(qaohv)~&@%+", "~", "%+",
               {"rank:+q", "rank:+a", "op", "rank:-h", "devoice", "kick", "ban", "kickban"}},
    ActionCase{"HalfopOverPlain", "PREFIX=(qaohv)~&@%+", "%", "", {}},
    ActionCase{"DefaultOpOverPlain", "", "@", "", {"op", "voice", "kick", "ban", "kickban"}},
    ActionCase{"DefaultBestOwnSymbol", "", "+@", "+",
               {"op", "devoice", "kick", "ban", "kickban"}},  // the best own symbol counts
    ActionCase{"DefaultVoicedOverPlain", "", "+", "", {}},
    ActionCase{"NoOperatorMode", "PREFIX=(qv)~+", "~", "", {}},                            // no operator mode
    ActionCase{"NoBanList", "CHANMODES=eI,k,l,imnpst", "@", "", {"op", "voice", "kick"}},  // no ban list
    ActionCase{"DigitAmongModes", "PREFIX=(o1v)@!+", "@", "", {"op", "voice", "kick", "ban", "kickban"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace

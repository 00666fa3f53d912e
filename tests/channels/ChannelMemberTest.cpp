#include "core/channels/ChannelMember.h"

#include <gtest/gtest.h>

#include "core/platform/JSON.h"

using velkin::channels::ChannelMember;
using velkin::channels::ChannelMembers;
namespace json = velkin::platform::json;

namespace {

TEST(ChannelMemberTest, WritesKeysInOrderAndLeavesAbsentOut) {
    ChannelMember bare{.nickname = "alice"};
    EXPECT_EQ(json::serialize(bare.toJSON()), R"({"nickname":"alice","prefixes":""})");
    bare.actions = std::vector<std::string>{};
    EXPECT_EQ(json::serialize(bare.toJSON()), R"({"nickname":"alice","prefixes":"","actions":[]})");

    ChannelMember full{"bob", "@+", "acct", true, "lunch", "u", "h", "Bob", {{{"gravatar", "ab"}}}, false,
                       std::vector<std::string>{"kick", "ban"}, "*!u@h"};
    EXPECT_EQ(json::serialize(full.toJSON()),
              R"({"nickname":"bob","prefixes":"@+","account":"acct","away":true,"awayMessage":"lunch",)"
              R"("username":"u","hostname":"h","realname":"Bob","avatars":[{"source":"gravatar","id":"ab"}],)"
              R"("bot":false,"actions":["kick","ban"],"suggestedBanMask":"*!u@h"})");
    auto decoded = ChannelMember::fromJSON(full.toJSON());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, full);
}

TEST(ChannelMemberTest, ListRoundTripAndRequiredKeys) {
    ChannelMembers list{{ChannelMember{.nickname = "a", .prefixes = "+"}}, true};
    EXPECT_EQ(json::serialize(list.toJSON()), R"({"items":[{"nickname":"a","prefixes":"+"}],"complete":true})");
    auto decoded = ChannelMembers::fromJSON(list.toJSON());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, list);
    EXPECT_EQ(json::serialize(ChannelMembers::unavailable.toJSON()), R"({"items":[],"complete":false})");

    for (auto text : {R"({"items":[]})", R"({"complete":true})", R"({"items":[{"nickname":"a"}],"complete":true})",
                      R"({"items":[{"prefixes":""}],"complete":true})",
                      R"({"items":[{"nickname":"a","prefixes":"","away":"yes"}],"complete":true})"}) {
        auto value = json::parse(text);
        ASSERT_TRUE(value);
        EXPECT_FALSE(ChannelMembers::fromJSON(*value)) << text;
    }
}

}  // namespace

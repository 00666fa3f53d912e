#include "core/model/IRCMessage.h"

#include <gtest/gtest.h>

namespace velkin::model {
namespace {

using Tags = std::map<std::string, std::string, std::less<>>;
using Params = std::vector<std::string>;

struct LineCase {
    std::string line;
    Tags tags;
    std::optional<std::string> prefix;
    std::string command;
    Params parameters;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << c.line; }

class IRCMessageTest : public testing::TestWithParam<LineCase> {};

TEST_P(IRCMessageTest, ParsesLine) {
    const auto& c = GetParam();
    const auto message = IRCMessage::parse(c.line);
    ASSERT_TRUE(message) << c.line;
    EXPECT_EQ(message->tags, c.tags);
    EXPECT_EQ(message->prefix, c.prefix);
    EXPECT_EQ(message->command, c.command);
    EXPECT_EQ(message->parameters, c.parameters);
    EXPECT_FALSE(message->routingNickname);
}

const std::string combiningAcute = "\u0301";

INSTANTIATE_TEST_SUITE_P(Lines, IRCMessageTest, testing::Values(
    LineCase{"@a=1;b;c=x\\sy\\:z;=v;;a=2 :n!u@h PRIVMSG #c :hi there",
             {{"a", "2"}, {"b", ""}, {"c", "x y;z"}}, "n!u@h", "PRIVMSG", {"#c", "hi there"}},
    LineCase{"@k=a\\ PING", {{"k", "a"}}, std::nullopt, "PING", {}},
    LineCase{"@k=\\q\\\\\\r\\n PING", {{"k", "q\\\r\n"}}, std::nullopt, "PING", {}},
    LineCase{"@k=x=y PING", {{"k", "x=y"}}, std::nullopt, "PING", {}},
    LineCase{"@+draft/react=👍;example.com/Key=v PING", {{"+draft/react", "👍"}, {"example.com/Key", "v"}},
             std::nullopt, "PING", {}},
    LineCase{"@ PING", {}, std::nullopt, "PING", {}},
    LineCase{"@a=b   :srv   PING", {{"a", "b"}}, "srv", "PING", {}},
    LineCase{": PING", {}, "", "PING", {}},
    LineCase{"privmsg #a b", {}, std::nullopt, "PRIVMSG", {"#a", "b"}},
    LineCase{":irc.example 001 me :Welcome", {}, "irc.example", "001", {"me", "Welcome"}},
    LineCase{"CMD a  b   :c  d  ", {}, std::nullopt, "CMD", {"a", "b", "c  d  "}},
    LineCase{"CMD a b ", {}, std::nullopt, "CMD", {"a", "b"}},
    LineCase{"CMD a :", {}, std::nullopt, "CMD", {"a", ""}},
    LineCase{"CMD a:b", {}, std::nullopt, "CMD", {"a:b"}},
    LineCase{"CMD 1 2 3 4 5 6 7 8 9 10 11 12 13 14 :15 x", {}, std::nullopt, "CMD",
             {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15 x"}},
    LineCase{"CMD 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", {}, std::nullopt, "CMD",
             {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15"}},
    // A separator followed by a combining mark is one character with it, not a separator.
    LineCase{"CMD a " + combiningAcute + "b c", {}, std::nullopt, "CMD", {"a " + combiningAcute + "b", "c"}},
    LineCase{"@k=a;" + combiningAcute + "b=c PING", {{"k", "a;" + combiningAcute + "b=c"}}, std::nullopt, "PING", {}},
    LineCase{"@k=\\s" + combiningAcute + " PING", {{"k", "s" + combiningAcute}}, std::nullopt, "PING", {}},
    LineCase{"@k=a\\" + combiningAcute + "s PING", {{"k", "a\\" + combiningAcute + "s"}}, std::nullopt, "PING", {}},
    // Only the trailing parameter's ":" is recognised by its byte.
    LineCase{"CMD :" + combiningAcute + "x y", {}, std::nullopt, "CMD", {combiningAcute + "x y"}}));

class IRCMessageRefusalTest : public testing::TestWithParam<std::string> {};

TEST_P(IRCMessageRefusalTest, RefusesLine) { EXPECT_FALSE(IRCMessage::parse(GetParam())) << GetParam(); }

INSTANTIATE_TEST_SUITE_P(Lines, IRCMessageRefusalTest, testing::Values(
    "", std::string("PING \0x", 7), "PING :x\r", "PING\nPONG", "@k=v", ":server", ":server ", "@a=b ",
    " PING", "PRIV-MSG #a", "PRIVMSGé #a", "@a=b :n" + combiningAcute,
    "CMD 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 :16",
    "CMD 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"));

struct SourceCase {
    std::string prefix;
    std::optional<std::string> sender;
    std::optional<IRCUserhost> userhost;
};

void PrintTo(const SourceCase& c, std::ostream* out) { *out << c.prefix; }

class IRCMessageSourceTest : public testing::TestWithParam<SourceCase> {};

TEST_P(IRCMessageSourceTest, DerivesSenderAndUserhost) {
    const auto& c = GetParam();
    IRCMessage message;
    message.prefix = c.prefix;
    message.command = "PING";
    EXPECT_EQ(message.sender(), c.sender);
    EXPECT_EQ(message.userhost(), c.userhost);
}

INSTANTIATE_TEST_SUITE_P(Prefixes, IRCMessageSourceTest, testing::Values(
    SourceCase{"n!u@h", "n", IRCUserhost{"u", "h"}},
    SourceCase{"irc.example.net", "irc.example.net", std::nullopt},
    SourceCase{"", "", std::nullopt},
    SourceCase{"n@h", "n", std::nullopt},
    SourceCase{"n!u", "n", std::nullopt},
    SourceCase{"n!@h", "n", std::nullopt},
    SourceCase{"n!u@", "n", std::nullopt},
    SourceCase{"n!u@h@x", "n", IRCUserhost{"u", "h@x"}},
    SourceCase{"a@b!c@d", "a", IRCUserhost{"c", "d"}}));

TEST(IRCMessageSource, AbsentWithoutPrefix) {
    const auto message = IRCMessage::parse("PING :x");
    ASSERT_TRUE(message);
    EXPECT_FALSE(message->sender());
    EXPECT_FALSE(message->userhost());
}

TEST(IRCMessageEquality, ComparesTagsAsMaps) {
    EXPECT_EQ(IRCMessage::parse("@a=1;b=2 PING"), IRCMessage::parse("@b=2;a=1 PING"));
    EXPECT_NE(IRCMessage::parse("@a=1 PING"), IRCMessage::parse("@A=1 PING"));
}

}  // namespace
}  // namespace velkin::model

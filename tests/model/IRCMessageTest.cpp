/*
 * Feeds raw IRC lines to IRCMessage::parse and compares the tags, prefix, command and parameters
 * it returns, or expects no message at all for malformed lines. Two parameterised suites hold the
 * accepted and the refused lines. A third skips the parser and sets a prefix by hand, to check how
 * sender and userhost are split out of it. The closing tests cover a missing prefix and equality
 * between messages.
 */
#include "core/model/IRCMessage.h"

#include <gtest/gtest.h>

namespace velkin::model {
namespace {

using Tags = std::map<std::string, std::string, std::less<>>;
using Params = std::vector<std::string>;

// One accepted line with the fields it must parse into. An absent prefix is std::nullopt, which
// differs from the empty prefix that a lone ":" gives.
struct LineCase {
    const char* name;
    std::string line;
    Tags tags;
    std::optional<std::string> prefix;
    std::string command;
    Params parameters;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the raw line for a
// failing case instead of a dump of the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.line; }

class IRCMessageTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(IRCMessageTest, ParsesLine) {
    const auto& c = GetParam();
    const auto message = IRCMessage::parse(c.line);
    ASSERT_TRUE(message) << c.line;
    EXPECT_EQ(message->tags, c.tags);
    EXPECT_EQ(message->prefix, c.prefix);
    EXPECT_EQ(message->command, c.command);
    EXPECT_EQ(message->parameters, c.parameters);
    // A routing nickname is not read from the line, so it must stay empty whatever the case holds.
    EXPECT_FALSE(message->routingNickname);
}

// U+0301 joins the character before it into one user-perceived character. Placed after a space,
// semicolon or backslash, it shows whether the parser compares whole characters or single bytes.
const std::string combiningAcute = "\u0301";

// In the first case the later a=2 replaces a=1, "b" without "=" gets an empty value, "\s" becomes
// a space and "\:" a semicolon, and both the tag without a key and the empty segment are skipped.
// An unknown escape loses its backslash ("\q" gives "q"), as does a backslash at the end of a
// value. With the combining mark, "\s" followed by the mark is not the space escape: the "s" and
// its mark stay and the backslash goes.
INSTANTIATE_TEST_SUITE_P(Lines, IRCMessageTest, ::testing::Values(
    LineCase{"TagsPrefixAndTrailing", "@a=1;b;c=x\\sy\\:z;=v;;a=2 :n!u@h PRIVMSG #c :hi there",
             {{"a", "2"}, {"b", ""}, {"c", "x y;z"}}, "n!u@h", "PRIVMSG", {"#c", "hi there"}},
    LineCase{"TagTrailingBackslash", "@k=a\\ PING", {{"k", "a"}}, std::nullopt, "PING", {}},
    LineCase{"TagEscapes", "@k=\\q\\\\\\r\\n PING", {{"k", "q\\\r\n"}}, std::nullopt, "PING", {}},
    LineCase{"TagValueWithEquals", "@k=x=y PING", {{"k", "x=y"}}, std::nullopt, "PING", {}},
    LineCase{"ClientAndVendorTags", "@+draft/react=👍;example.com/Key=v PING",
             {{"+draft/react", "👍"}, {"example.com/Key", "v"}}, std::nullopt, "PING", {}},
    LineCase{"EmptyTags", "@ PING", {}, std::nullopt, "PING", {}},
    LineCase{"RepeatedSpaces", "@a=b   :srv   PING", {{"a", "b"}}, "srv", "PING", {}},
    LineCase{"EmptyPrefix", ": PING", {}, "", "PING", {}},
    LineCase{"LowerCaseCommand", "privmsg #a b", {}, std::nullopt, "PRIVMSG", {"#a", "b"}},
    LineCase{"Numeric", ":irc.example 001 me :Welcome", {}, "irc.example", "001", {"me", "Welcome"}},
    LineCase{"SpacesInTrailing", "CMD a  b   :c  d  ", {}, std::nullopt, "CMD", {"a", "b", "c  d  "}},
    LineCase{"TrailingSpace", "CMD a b ", {}, std::nullopt, "CMD", {"a", "b"}},
    LineCase{"EmptyTrailing", "CMD a :", {}, std::nullopt, "CMD", {"a", ""}},
    LineCase{"ColonInsideParameter", "CMD a:b", {}, std::nullopt, "CMD", {"a:b"}},
    LineCase{"FifteenWithTrailing", "CMD 1 2 3 4 5 6 7 8 9 10 11 12 13 14 :15 x", {}, std::nullopt, "CMD",
             {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15 x"}},
    LineCase{"FifteenMiddle", "CMD 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15", {}, std::nullopt, "CMD",
             {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15"}},
    // A separator followed by a combining mark is one character with it, not a separator.
    LineCase{"CombiningMarkAfterSpace", "CMD a " + combiningAcute + "b c", {}, std::nullopt, "CMD",
             {"a " + combiningAcute + "b", "c"}},
    LineCase{"CombiningMarkAfterSemicolon", "@k=a;" + combiningAcute + "b=c PING",
             {{"k", "a;" + combiningAcute + "b=c"}}, std::nullopt, "PING", {}},
    LineCase{"CombiningMarkAfterEscapedSpace", "@k=\\s" + combiningAcute + " PING", {{"k", "s" + combiningAcute}},
             std::nullopt, "PING", {}},
    LineCase{"CombiningMarkAfterBackslash", "@k=a\\" + combiningAcute + "s PING",
             {{"k", "a\\" + combiningAcute + "s"}}, std::nullopt, "PING", {}},
    // Only the trailing parameter's ":" is recognised by its byte.
    LineCase{"CombiningMarkAfterColon", "CMD :" + combiningAcute + "x y", {}, std::nullopt, "CMD",
             {combiningAcute + "x y"}}),
    [](const auto& info) { return info.param.name; });

struct MessageRefusalCase {
    const char* name;
    std::string line;
};

class IRCMessageRefusalTest : public ::testing::TestWithParam<MessageRefusalCase> {};

TEST_P(IRCMessageRefusalTest, RefusesLine) {
    EXPECT_FALSE(IRCMessage::parse(GetParam().line)) << GetParam().line;
}

// The NUL case passes its length, 7, because a std::string built from the bare literal would end
// at the NUL and hold just "PING ". Sixteen parameters are refused whether or not the last one has
// a colon, while the suite above accepts fifteen in both forms. Tags or a prefix without a command
// after them are refused too, with or without a closing space.
INSTANTIATE_TEST_SUITE_P(Lines, IRCMessageRefusalTest, ::testing::Values(
    MessageRefusalCase{"Empty", ""}, MessageRefusalCase{"NUL", std::string("PING \0x", 7)},
    MessageRefusalCase{"CarriageReturn", "PING :x\r"}, MessageRefusalCase{"LineFeed", "PING\nPONG"},
    MessageRefusalCase{"TagsOnly", "@k=v"}, MessageRefusalCase{"PrefixOnly", ":server"}, MessageRefusalCase{"PrefixAndSpace", ":server "},
    MessageRefusalCase{"TagsAndSpace", "@a=b "}, MessageRefusalCase{"LeadingSpace", " PING"},
    MessageRefusalCase{"HyphenInCommand", "PRIV-MSG #a"}, MessageRefusalCase{"NonASCIICommand", "PRIVMSGé #a"},
    MessageRefusalCase{"CombiningMarkWithoutCommand", "@a=b :n" + combiningAcute},
    MessageRefusalCase{"SixteenWithTrailing", "CMD 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 :16"},
    MessageRefusalCase{"SixteenMiddle", "CMD 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"}),
    [](const auto& info) { return info.param.name; });

// A prefix with the sender and userhost it must yield; std::nullopt in userhost means the prefix
// does not hold both a user and a host.
struct SourceCase {
    const char* name;
    std::string prefix;
    std::optional<std::string> sender;
    std::optional<IRCUserhost> userhost;
};

void PrintTo(const SourceCase& c, std::ostream* out) { *out << c.prefix; }

class IRCMessageSourceTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(IRCMessageSourceTest, DerivesSenderAndUserhost) {
    const auto& c = GetParam();
    // The message is filled in by hand, so these cases test the splitting alone and do not depend
    // on what the parser accepts.
    IRCMessage message;
    message.prefix = c.prefix;
    message.command = "PING";
    EXPECT_EQ(message.sender(), c.sender);
    EXPECT_EQ(message.userhost(), c.userhost);
}

// The sender ends at the first "!" or "@", so "a@b!c@d" gives "a". The userhost is taken after the
// "!" and split at its first "@": "n!u@h@x" gives user "u" and host "h@x". If the user or the host
// is empty or missing there is no userhost, though the sender is still found.
INSTANTIATE_TEST_SUITE_P(Prefixes, IRCMessageSourceTest, ::testing::Values(
    SourceCase{"NickUserHost", "n!u@h", "n", IRCUserhost{"u", "h"}},
    SourceCase{"ServerName", "irc.example.net", "irc.example.net", std::nullopt},
    SourceCase{"Empty", "", "", std::nullopt},
    SourceCase{"NickHost", "n@h", "n", std::nullopt},
    SourceCase{"NickUser", "n!u", "n", std::nullopt},
    SourceCase{"EmptyUser", "n!@h", "n", std::nullopt},
    SourceCase{"EmptyHost", "n!u@", "n", std::nullopt},
    SourceCase{"AtInHost", "n!u@h@x", "n", IRCUserhost{"u", "h@x"}},
    SourceCase{"AtBeforeBang", "a@b!c@d", "a", IRCUserhost{"c", "d"}}),
    [](const auto& info) { return info.param.name; });

// Without a prefix the sender is absent, unlike the empty prefix above, whose sender is an empty
// string.
TEST(IRCMessageSource, AbsentWithoutPrefix) {
    const auto message = IRCMessage::parse("PING :x");
    ASSERT_TRUE(message);
    EXPECT_FALSE(message->sender());
    EXPECT_FALSE(message->userhost());
}

// The order of tags on the line does not count, but their keys are case-sensitive: "a" and "A" are
// different tags.
TEST(IRCMessageEquality, ComparesTagsAsMaps) {
    EXPECT_EQ(IRCMessage::parse("@a=1;b=2 PING"), IRCMessage::parse("@b=2;a=1 PING"));
    EXPECT_NE(IRCMessage::parse("@a=1 PING"), IRCMessage::parse("@A=1 PING"));
}

}  // namespace
}  // namespace velkin::model

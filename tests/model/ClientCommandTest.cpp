#include "core/model/ClientCommand.h"

#include <gtest/gtest.h>

namespace velkin::model {
namespace {

using C = ClientCommand;

const std::string lineSentence = "Enter one slash command without control characters or line breaks.";
const std::string rawSentence =
    "Use an IRC command name containing letters and one line of at most 510 UTF-8 bytes, without control "
    "characters.";
const std::string joinSentence = "Use /join #channel followed by an optional channel password.";
const std::string inviteSentence = "Use /invite nickname followed by an optional channel.";
const std::string whoisSentence = "Use /whois nickname, or repeat the same nickname twice.";
const std::string noArguments = "This command does not take any arguments. Use /help for supported commands.";
const std::string channelSentence =
    "Use one channel beginning with # or &, up to 50 bytes, without spaces, commas, or colons.";
const std::string nicknameSentence =
    "Use an IRC nickname of 1–30 ASCII letters, digits, or nickname punctuation; start with a letter or "
    "punctuation.";
const std::string serverNicknameSentence =
    "Use a nickname up to 128 bytes without spaces, controls, commas, colons, !, or @.";
const std::string keySentence = "Use a channel password of 1–128 bytes without spaces, controls, commas, or colons.";

struct ParseCase {
    std::string text;
    C::Value expected;
};

void PrintTo(const ParseCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ClientCommandTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ClientCommandTest, ParsesCommand) {
    const auto& c = GetParam();
    auto command = ClientCommand::parse(c.text);
    ASSERT_TRUE(command) << command.error().description;
    EXPECT_EQ(command->value.index(), c.expected.index());
    EXPECT_TRUE(command->value == c.expected);
}

INSTANTIATE_TEST_SUITE_P(Commands, ClientCommandTest, testing::Values(
    ParseCase{"/JOIN #a", C::Join{"#a", std::nullopt}},
    ParseCase{"/join", C::Join{}},
    ParseCase{"/join    #a", C::Join{"#a", std::nullopt}},
    ParseCase{"/join #a  key ", C::Join{"#a", "key"}},
    ParseCase{"/invite maya", C::Invite{"maya", std::nullopt}},
    ParseCase{"/invite mäya #b", C::Invite{"mäya", "#b"}},
    ParseCase{"/part", C::Part{}},
    ParseCase{"/leave #a", C::Part{"#a"}},
    ParseCase{"/close &x", C::Close{"&x"}},
    ParseCase{"/close", C::Close{}},
    ParseCase{"/me waves", C::Action{"waves"}},
    ParseCase{"/me  waves  twice ", C::Action{"waves  twice"}},
    ParseCase{"/slap maya", C::Action{"slaps maya around a bit with a large trout"}},
    ParseCase{"/nick [maya]", C::Nick{"[maya]"}},
    ParseCase{"/whois maya", C::Whois{"maya"}},
    ParseCase{"/whois maya maya", C::Whois{"maya"}},
    ParseCase{"/ctcp maya version  extra words ", C::CTCP{"maya", {"VERSION", "extra words"}}},
    ParseCase{"/ctcp maya PING", C::CTCP{"maya", {"PING", ""}}},
    ParseCase{"/msg maya   hello  there ", C::Direct{"maya", "hello  there"}},
    ParseCase{"/msg maya", C::Direct{"maya", std::nullopt}},
    ParseCase{"/msg maya   ", C::Direct{"maya", std::nullopt}},
    ParseCase{"/setname Maya Ann", C::Raw{"SETNAME :Maya Ann"}},
    ParseCase{"/setname ::Ann", C::Raw{"SETNAME ::Ann"}},
    ParseCase{"/disconnect", C::Disconnect{}},
    ParseCase{"/QUIT  ", C::Disconnect{}},
    ParseCase{"/help", C::Help{}},
    ParseCase{"//", C::Literal{"/"}},
    ParseCase{"//help", C::Literal{"/help"}},
    ParseCase{"/mode #a +o maya", C::Raw{"MODE #a +o maya"}},
    ParseCase{"/privmsg #a :hi", C::Raw{"PRIVMSG #a :hi"}},
    ParseCase{"/Topic  #a :x  ", C::Raw{"TOPIC  #a :x  "}},
    ParseCase{"/away", C::Raw{"AWAY"}},
    ParseCase{"/register maya@example.net pw", C::Raw{"REGISTER maya@example.net pw"}},
    ParseCase{"/quote \u0085", C::Raw{"QUOTE \u0085"}}));

struct RefusalCase {
    std::string text;
    std::string sentence;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ClientCommandRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(ClientCommandRefusalTest, RefusesWithSentence) {
    const auto& c = GetParam();
    auto command = ClientCommand::parse(c.text);
    ASSERT_FALSE(command) << c.text;
    EXPECT_EQ(command.error().status, 400);
    EXPECT_EQ(command.error().description, c.sentence);
}

INSTANTIATE_TEST_SUITE_P(Refusals, ClientCommandRefusalTest, testing::Values(
    RefusalCase{"join #a", lineSentence},
    RefusalCase{"", lineSentence},
    RefusalCase{"/join #a\tkey", lineSentence},
    RefusalCase{"/msg maya hi\r\nQUIT", lineSentence},
    RefusalCase{"/me waves\n", lineSentence},
    RefusalCase{"/me \x7f", lineSentence},
    RefusalCase{"//shrug\x01", lineSentence},
    RefusalCase{"/join #a b c", joinSentence},
    RefusalCase{"/join a", channelSentence},
    RefusalCase{"/join #a b:c", keySentence},
    RefusalCase{"/invite", inviteSentence},
    RefusalCase{"/invite a #b c", inviteSentence},
    RefusalCase{"/invite a@b", serverNicknameSentence},
    RefusalCase{"/invite maya b", channelSentence},
    RefusalCase{"/part #a bye", channelSentence},
    RefusalCase{"/close maya", channelSentence},
    RefusalCase{"/me", "Use /me followed by an action."},
    RefusalCase{"/me    ", "Use /me followed by an action."},
    RefusalCase{"/slap", nicknameSentence},
    RefusalCase{"/slap 9lives", nicknameSentence},
    RefusalCase{"/nick two words", nicknameSentence},
    RefusalCase{"/whois", whoisSentence},
    RefusalCase{"/whois maya Maya", whoisSentence},
    RefusalCase{"/whois a b c", whoisSentence},
    RefusalCase{"/whois 1x", nicknameSentence},
    RefusalCase{"/ctcp maya", "Use /ctcp nickname request [arguments], for example /ctcp maya VERSION."},
    RefusalCase{"/ctcp maya ver2", "Use a CTCP request name containing ASCII letters, such as VERSION, TIME, "
                                   "CLIENTINFO, or PING."},
    RefusalCase{"/ctcp #a VERSION", "Send CTCP to one nickname, not a channel or wildcard target."},
    RefusalCase{"/ctcp ma*ya VERSION", "Send CTCP to one nickname, not a channel or wildcard target."},
    RefusalCase{"/ctcp maya ACTION x", "Use /me in a conversation to send an action."},
    RefusalCase{"/ctcp maya dcc SEND f", "Use Settings → Downloads to manage DCC offers. /ctcp sends informational "
                                         "queries."},
    RefusalCase{"/setname :", "Use /setname followed by your real name."},
    RefusalCase{"/setname " + std::string(502, 'n'), rawSentence},
    RefusalCase{"/msg", nicknameSentence},
    RefusalCase{"/msg #a hi", nicknameSentence},
    RefusalCase{"/quit now", noArguments},
    RefusalCase{"/help me", noArguments},
    RefusalCase{"/", rawSentence},
    RefusalCase{"/ x", rawSentence},
    RefusalCase{"/123 x", rawSentence},
    RefusalCase{"/jöin #a", rawSentence}));

TEST(ClientCommandLimitTest, WholeLineMayHold4096Bytes) {
    // A literal line takes no further test, so it shows the limit of the first step alone.
    const std::string longest = "//" + std::string(4094, 'x');
    auto accepted = ClientCommand::parse(longest);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->as<C::Literal>()->text.size(), 4095u);
    auto refused = ClientCommand::parse(longest + "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description, lineSentence);
}

TEST(ClientCommandLimitTest, RawLineMayHold510BytesAfterSlash) {
    const std::string line = "mode #a " + std::string(502, 'x');
    ASSERT_EQ(line.size(), 510u);
    auto accepted = ClientCommand::parse("/" + line);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->as<C::Raw>()->line, "MODE #a " + std::string(502, 'x'));
    auto refused = ClientCommand::parse("/" + line + "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description, rawSentence);
}

struct RawLineCase {
    std::string line;
    bool accepted;
};

void PrintTo(const RawLineCase& c, std::ostream* out) { *out << '"' << c.line << '"'; }

class ClientCommandRawLineTest : public testing::TestWithParam<RawLineCase> {};

TEST_P(ClientCommandRawLineTest, ValidatesRawLine) {
    auto status = ClientCommand::validateRawLine(GetParam().line);
    EXPECT_EQ(status.has_value(), GetParam().accepted);
    if (!status) {
        EXPECT_EQ(status.error().description, rawSentence);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, ClientCommandRawLineTest, testing::Values(
    RawLineCase{"PRIVMSG #a :hi", true}, RawLineCase{"away", true}, RawLineCase{"", false},
    RawLineCase{" PRIVMSG", false}, RawLineCase{"PRIV1 x", false}, RawLineCase{"PRIVMSG #a :hi\r\n", false},
    RawLineCase{"PRIVMSG #a :\x7f", false}, RawLineCase{"PRIVMSG #a :\u0085", true},
    RawLineCase{"A " + std::string(508, 'x'), true}, RawLineCase{"A " + std::string(509, 'x'), false}));

}  // namespace
}  // namespace velkin::model

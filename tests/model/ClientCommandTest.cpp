/*
 * Checks how a typed slash line becomes a command value, or a refusal with status 400 and a
 * sentence for the user. One table lists accepted lines with the expected value, a second lists
 * refused lines with the exact sentence. A name without handling of its own passes through as a
 * raw IRC line if it consists of letters. That raw line has its own validation, which is also
 * tested directly, and two further tests find the exact byte limits.
 */
#include "core/model/ClientCommand.h"

#include <gtest/gtest.h>

namespace velkin::model {
namespace {

using C = ClientCommand;

const std::string lineSentence = "Enter one slash command without control characters or line breaks.";
// The 510 bytes leave room for the CR and LF that complete a 512-byte IRC line. Both parse and
// validateRawLine refuse with this sentence.
const std::string rawSentence =
    "Use an IRC command name containing letters and one line of at most 510 UTF-8 bytes, without control "
    "characters.";
const std::string joinSentence = "Use /join #channel followed by an optional channel password.";
const std::string inviteSentence = "Use /invite nickname followed by an optional channel.";
const std::string whoisSentence = "Use /whois nickname, or repeat the same nickname twice.";
const std::string noArguments = "This command does not take any arguments. Use /help for supported commands.";
const std::string channelSentence =
    "Use one channel beginning with # or &, up to 50 bytes, without spaces, commas, or colons.";
// Given by /nick, /slap, /whois and /msg, which share the strict ASCII rule. /invite uses the
// wider server rule below, which is why "/invite mäya #b" is accepted.
const std::string nicknameSentence =
    "Use an IRC nickname of 1–30 ASCII letters, digits, or nickname punctuation; start with a letter or "
    "punctuation.";
const std::string serverNicknameSentence =
    "Use a nickname up to 128 bytes without spaces, controls, commas, colons, !, or @.";
const std::string keySentence = "Use a channel password of 1–128 bytes without spaces, controls, commas, or colons.";

struct ParseCase {
    const char* name;
    std::string text;
    C::Value expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failure would show the case as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ClientCommandTest : public ::testing::TestWithParam<ParseCase> {};

// The index is compared first, so a wrong command type shows up as two numbers. The values are
// compared inside EXPECT_TRUE, which needs only their == and no way to print them.
TEST_P(ClientCommandTest, ParsesCommand) {
    const auto& c = GetParam();
    auto command = ClientCommand::parse(c.text);
    ASSERT_TRUE(command) << command.error().description;
    EXPECT_EQ(command->value.index(), c.expected.index());
    EXPECT_TRUE(command->value == c.expected);
}

// Command names ignore case. Commands with separate arguments skip repeated spaces, while free
// text is trimmed at its ends and keeps its inner spaces: "/me  waves  twice " gives "waves
// twice". Raw lines have only the name put in capitals, so "/Topic  #a :x  " keeps every space.
// /setname adds the colon itself and drops one typed in front: "::Ann" becomes ":Ann" and then
// "SETNAME ::Ann". In "//help" the first slash goes and the rest is ordinary text.
INSTANTIATE_TEST_SUITE_P(Commands, ClientCommandTest, ::testing::Values(
    ParseCase{"JoinUpperCase", "/JOIN #a", C::Join{"#a", std::nullopt}},
    ParseCase{"JoinAlone", "/join", C::Join{}},
    ParseCase{"JoinExtraSpaces", "/join    #a", C::Join{"#a", std::nullopt}},
    ParseCase{"JoinWithKey", "/join #a  key ", C::Join{"#a", "key"}},
    ParseCase{"Invite", "/invite maya", C::Invite{"maya", std::nullopt}},
    ParseCase{"InviteNonASCIINickToChannel", "/invite mäya #b", C::Invite{"mäya", "#b"}},
    ParseCase{"PartAlone", "/part", C::Part{}},
    ParseCase{"LeaveChannel", "/leave #a", C::Part{"#a"}},
    ParseCase{"CloseChannel", "/close &x", C::Close{"&x"}},
    ParseCase{"CloseAlone", "/close", C::Close{}},
    ParseCase{"Action", "/me waves", C::Action{"waves"}},
    ParseCase{"ActionSpacesTrimmed", "/me  waves  twice ", C::Action{"waves  twice"}},
    ParseCase{"Slap", "/slap maya", C::Action{"slaps maya around a bit with a large trout"}},
    ParseCase{"Nick", "/nick [maya]", C::Nick{"[maya]"}},
    ParseCase{"Whois", "/whois maya", C::Whois{"maya"}},
    ParseCase{"WhoisSameNickTwice", "/whois maya maya", C::Whois{"maya"}},
    ParseCase{"CTCPWithArguments", "/ctcp maya version  extra words ", C::CTCP{"maya", {"VERSION", "extra words"}}},
    ParseCase{"CTCPPing", "/ctcp maya PING", C::CTCP{"maya", {"PING", ""}}},
    ParseCase{"MessageWithText", "/msg maya   hello  there ", C::Direct{"maya", "hello  there"}},
    ParseCase{"MessageWithoutText", "/msg maya", C::Direct{"maya", std::nullopt}},
    ParseCase{"MessageBlankText", "/msg maya   ", C::Direct{"maya", std::nullopt}},
    ParseCase{"SetName", "/setname Maya Ann", C::Raw{"SETNAME :Maya Ann"}},
    ParseCase{"SetNameStartingWithColon", "/setname ::Ann", C::Raw{"SETNAME ::Ann"}},
    ParseCase{"Disconnect", "/disconnect", C::Disconnect{}},
    ParseCase{"Quit", "/QUIT  ", C::Disconnect{}},
    ParseCase{"Help", "/help", C::Help{}},
    ParseCase{"LiteralSlash", "//", C::Literal{"/"}},
    ParseCase{"LiteralCommand", "//help", C::Literal{"/help"}},
    ParseCase{"RawMode", "/mode #a +o maya", C::Raw{"MODE #a +o maya"}},
    ParseCase{"RawPrivmsg", "/privmsg #a :hi", C::Raw{"PRIVMSG #a :hi"}},
    ParseCase{"RawTopicKeptVerbatim", "/Topic  #a :x  ", C::Raw{"TOPIC  #a :x  "}},
    ParseCase{"RawAway", "/away", C::Raw{"AWAY"}},
    ParseCase{"RawRegister", "/register maya@example.net pw", C::Raw{"REGISTER maya@example.net pw"}},
    ParseCase{"RawNextLine", "/quote \u0085", C::Raw{"QUOTE \u0085"}}),
    [](const auto& info) { return info.param.name; });

// The sentence is compared in full, so its wording is part of what is tested. Changing a message
// in the parser means changing it here as well.
struct CommandRefusalCase {
    const char* name;
    std::string text;
    std::string sentence;
};

void PrintTo(const CommandRefusalCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ClientCommandRefusalTest : public ::testing::TestWithParam<CommandRefusalCase> {};

// ASSERT_FALSE must come before the other checks, because error() may be read only when there is
// no value.
TEST_P(ClientCommandRefusalTest, RefusesWithSentence) {
    const auto& c = GetParam();
    auto command = ClientCommand::parse(c.text);
    ASSERT_FALSE(command) << c.text;
    EXPECT_EQ(command.error().status, 400);
    EXPECT_EQ(command.error().description, c.sentence);
}

// The cases also fix which check wins. Control characters are refused before the command is looked
// at, so "/msg maya hi\r\nQUIT" gets the line sentence and cannot carry a second IRC command.
// /whois compares its two nicknames exactly, so "maya Maya" is refused. The long /setname fails on
// the finished line: "SETNAME :" is 9 bytes, and 502 more make 511. An empty, numeric or non-ASCII
// command name ends in the raw sentence, because no command claims it and a raw line needs ASCII
// letters.
INSTANTIATE_TEST_SUITE_P(Refusals, ClientCommandRefusalTest, ::testing::Values(
    CommandRefusalCase{"NoSlash", "join #a", lineSentence},
    CommandRefusalCase{"Empty", "", lineSentence},
    CommandRefusalCase{"Tab", "/join #a\tkey", lineSentence},
    CommandRefusalCase{"LineBreakInjection", "/msg maya hi\r\nQUIT", lineSentence},
    CommandRefusalCase{"TrailingLineFeed", "/me waves\n", lineSentence},
    CommandRefusalCase{"Delete", "/me \x7f", lineSentence},
    CommandRefusalCase{"ControlInLiteral", "//shrug\x01", lineSentence},
    CommandRefusalCase{"JoinTooManyArguments", "/join #a b c", joinSentence},
    CommandRefusalCase{"JoinNotAChannel", "/join a", channelSentence},
    CommandRefusalCase{"JoinKeyWithColon", "/join #a b:c", keySentence},
    CommandRefusalCase{"InviteAlone", "/invite", inviteSentence},
    CommandRefusalCase{"InviteTooManyArguments", "/invite a #b c", inviteSentence},
    CommandRefusalCase{"InviteInvalidNickname", "/invite a@b", serverNicknameSentence},
    CommandRefusalCase{"InviteNotAChannel", "/invite maya b", channelSentence},
    CommandRefusalCase{"PartWithReason", "/part #a bye", channelSentence},
    CommandRefusalCase{"CloseNotAChannel", "/close maya", channelSentence},
    CommandRefusalCase{"ActionAlone", "/me", "Use /me followed by an action."},
    CommandRefusalCase{"ActionBlank", "/me    ", "Use /me followed by an action."},
    CommandRefusalCase{"SlapAlone", "/slap", nicknameSentence},
    CommandRefusalCase{"SlapInvalidNickname", "/slap 9lives", nicknameSentence},
    CommandRefusalCase{"NickTwoWords", "/nick two words", nicknameSentence},
    CommandRefusalCase{"WhoisAlone", "/whois", whoisSentence},
    CommandRefusalCase{"WhoisTwoNicknames", "/whois maya Maya", whoisSentence},
    CommandRefusalCase{"WhoisTooManyArguments", "/whois a b c", whoisSentence},
    CommandRefusalCase{"WhoisInvalidNickname", "/whois 1x", nicknameSentence},
    CommandRefusalCase{"CTCPWithoutRequest", "/ctcp maya",
                "Use /ctcp nickname request [arguments], for example /ctcp maya VERSION."},
    CommandRefusalCase{"CTCPDigitInRequest", "/ctcp maya ver2",
                "Use a CTCP request name containing ASCII letters, such as VERSION, TIME, "
                "CLIENTINFO, or PING."},
    CommandRefusalCase{"CTCPToChannel", "/ctcp #a VERSION", "Send CTCP to one nickname, not a channel or wildcard target."},
    CommandRefusalCase{"CTCPToWildcard", "/ctcp ma*ya VERSION",
                "Send CTCP to one nickname, not a channel or wildcard target."},
    CommandRefusalCase{"CTCPAction", "/ctcp maya ACTION x", "Use /me in a conversation to send an action."},
    // The mark would fuse with the space before it, and the line would not read back.
    CommandRefusalCase{"CTCPToNicknameStartingWithMark", "/ctcp \u05B1maya VERSION",
                "Use a nickname that does not begin with a combining mark."},
    CommandRefusalCase{"CTCPDCC", "/ctcp maya dcc SEND f",
                "Use Settings → Downloads to manage DCC offers. /ctcp sends informational "
                "queries."},
    CommandRefusalCase{"SetNameEmpty", "/setname :", "Use /setname followed by your real name."},
    CommandRefusalCase{"SetNameTooLong", "/setname " + std::string(502, 'n'), rawSentence},
    CommandRefusalCase{"MessageAlone", "/msg", nicknameSentence},
    CommandRefusalCase{"MessageToChannel", "/msg #a hi", nicknameSentence},
    CommandRefusalCase{"QuitWithArgument", "/quit now", noArguments},
    CommandRefusalCase{"HelpWithArgument", "/help me", noArguments},
    CommandRefusalCase{"SlashAlone", "/", rawSentence},
    CommandRefusalCase{"SpaceAfterSlash", "/ x", rawSentence},
    CommandRefusalCase{"NumericCommand", "/123 x", rawSentence},
    CommandRefusalCase{"NonASCIICommand", "/jöin #a", rawSentence}),
    [](const auto& info) { return info.param.name; });

TEST(ClientCommandLimitTest, WholeLineMayHold4096Bytes) {
    // A literal line takes no further test, so it shows the limit of the first step alone.
    const std::string longest = "//" + std::string(4094, 'x');
    // Two slashes and 4094 letters make 4096 bytes, and the literal keeps 4095 because one slash
    // is dropped. One more byte makes 4097, which is refused with the sentence of the first step.
    auto accepted = ClientCommand::parse(longest);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->as<C::Literal>()->text.size(), 4095u);
    auto refused = ClientCommand::parse(longest + "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description, lineSentence);
}

// "mode #a " is 8 bytes, so 502 more give exactly 510. The slash in front is not counted: the
// typed line has 511 bytes and is still accepted. Putting the name in capitals does not change the
// length.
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

// The line is given without its slash, as it would go to the server.
struct RawLineCase {
    const char* name;
    std::string line;
    bool accepted;
};

void PrintTo(const RawLineCase& c, std::ostream* out) { *out << '"' << c.line << '"'; }

class ClientCommandRawLineTest : public ::testing::TestWithParam<RawLineCase> {};

// Acceptance is compared first, then the wording, but only where the line was in fact refused,
// since an accepted line has no error to read.
TEST_P(ClientCommandRawLineTest, ValidatesRawLine) {
    auto status = ClientCommand::validateRawLine(GetParam().line);
    EXPECT_EQ(status.has_value(), GetParam().accepted);
    if (!status) {
        EXPECT_EQ(status.error().description, rawSentence);
    }
}

// A lower-case name is accepted, so capitals are parse's work and not a condition here. A line
// break is refused even at the very end, so a line must be checked before its CR and LF are added.
// ASCII delete counts as a control character while U+0085 passes. The last two cases sit on either
// side of the limit: "A " is 2 bytes, so 508 more give 510 and 509 give 511.
INSTANTIATE_TEST_SUITE_P(Lines, ClientCommandRawLineTest, ::testing::Values(
    RawLineCase{"Privmsg", "PRIVMSG #a :hi", true}, RawLineCase{"LowerCaseCommand", "away", true},
    RawLineCase{"Empty", "", false}, RawLineCase{"LeadingSpace", " PRIVMSG", false},
    RawLineCase{"DigitInCommand", "PRIV1 x", false}, RawLineCase{"LineBreak", "PRIVMSG #a :hi\r\n", false},
    RawLineCase{"Delete", "PRIVMSG #a :\x7f", false}, RawLineCase{"NextLine", "PRIVMSG #a :\u0085", true},
    RawLineCase{"Length510", "A " + std::string(508, 'x'), true},
    RawLineCase{"Length511", "A " + std::string(509, 'x'), false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkin::model

/*
 * Checks which client commands can run straight after connecting, when no conversation is open to
 * supply a target. Each table row becomes one test that passes its text to ConnectCommand::parse.
 * Accepted rows must give the expected ClientCommand value, and refused rows must give status 400
 * with the exact sentence. The sentences used by several rows are shared constants, so a change of
 * wording has to be made here too. The last test pins the longest private message that still
 * passes, one byte below the MessageTooLong refusal row.
 */
#include "core/model/ConnectCommand.h"

#include <gtest/gtest.h>

namespace velkin::model {
namespace {

using Command = ClientCommand;

// One sentence covers two situations: commands that lack what a conversation would supply, such as
// a bare /join, and commands refused even when complete, such as /invite maya #a.
const std::string notOnConnect = "This command needs a conversation or cannot run on connect.";
const std::string noRegister =
    "Create accounts manually with /register; account creation cannot run automatically on connect.";
// The 510 bytes are the 512 of an IRC line less its closing CR LF.
const std::string connectRawSentence =
    "Use an IRC command name containing letters and one line of at most 510 UTF-8 bytes, without control "
    "characters.";

struct AcceptCase {
    const char* name;
    std::string text;
    Command::Value expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AcceptCase; without it a failure would show the struct as raw bytes.
void PrintTo(const AcceptCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ConnectCommandTest : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(ConnectCommandTest, AcceptsWhatRunsWithoutConversation) {
    const auto& c = GetParam();
    auto command = ConnectCommand::parse(c.text);
    // The assertion leaves the test on a refusal, so the value below is read only when there is
    // one.
    ASSERT_TRUE(command) << command.error().description;
    EXPECT_TRUE(command->value == c.expected);
}

// Slash and raw spellings of a command meet in the same value: JOIN #a and /join #a both become
// Join, and part #a shows that a raw name may be lower case. Other lines are carried as Raw text,
// so /setname Maya becomes SETNAME :Maya. The lambda turns the name field into the test name,
// which is why names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Commands, ConnectCommandTest, ::testing::Values(
    AcceptCase{"RawJoin", "JOIN #a", Command::Join{"#a", std::nullopt}},
    AcceptCase{"Join", "/join #a", Command::Join{"#a", std::nullopt}},
    AcceptCase{"JoinWithKey", "/join #a key", Command::Join{"#a", "key"}},
    AcceptCase{"RawPart", "part #a", Command::Part{"#a"}},
    AcceptCase{"Leave", "/leave #a", Command::Part{"#a"}},
    AcceptCase{"Nick", "/nick maya", Command::Nick{"maya"}},
    AcceptCase{"Whois", "/whois maya", Command::Whois{"maya"}},
    AcceptCase{"MessageToService", "/msg NickServ identify maya s3cret", Command::Direct{"NickServ", "identify maya s3cret"}},
    AcceptCase{"SetName", "/setname Maya", Command::Raw{"SETNAME :Maya"}},
    AcceptCase{"RawMode", "MODE maya +x", Command::Raw{"MODE maya +x"}},
    AcceptCase{"RawPrivmsg", "PRIVMSG #a :hello there", Command::Raw{"PRIVMSG #a :hello there"}},
    // More than 15 parameters is not an IRC line the parser reads; it is not REGISTER either.
    AcceptCase{"RegisterWithTooManyParameters", "/register a b c d e f g h i j k l m n o p",
               Command::Raw{"REGISTER a b c d e f g h i j k l m n o p"}}),
    [](const auto& info) { return info.param.name; });

struct ConnectRefusalCase {
    const char* name;
    std::string text;
    std::string sentence;
};

void PrintTo(const ConnectRefusalCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ConnectCommandRefusalTest : public ::testing::TestWithParam<ConnectRefusalCase> {};

TEST_P(ConnectCommandRefusalTest, RefusesWithSentence) {
    const auto& c = GetParam();
    auto command = ConnectCommand::parse(c.text);
    ASSERT_FALSE(command) << c.text;
    EXPECT_EQ(command.error().status, 400);
    EXPECT_EQ(command.error().description, c.sentence);
}

// The sentence depends on how a command fails: /join alone gets the general refusal, while /join
// #a b c has a target and gets the usage text of /join. The register rows get their own sentence
// with or without the slash and in mixed case.
INSTANTIATE_TEST_SUITE_P(Refusals, ConnectCommandRefusalTest, ::testing::Values(
    ConnectRefusalCase{"JoinAlone", "/join", notOnConnect},
    ConnectRefusalCase{"PartAlone", "/part", notOnConnect},
    ConnectRefusalCase{"MessageWithoutText", "/msg maya", notOnConnect},
    ConnectRefusalCase{"Action", "/me waves", notOnConnect},
    ConnectRefusalCase{"Slap", "/slap maya", notOnConnect},
    ConnectRefusalCase{"Invite", "/invite maya #a", notOnConnect},
    ConnectRefusalCase{"Close", "/close #a", notOnConnect},
    ConnectRefusalCase{"CTCP", "/ctcp maya VERSION", notOnConnect},
    ConnectRefusalCase{"Quit", "/quit", notOnConnect},
    ConnectRefusalCase{"Disconnect", "/disconnect", notOnConnect},
    ConnectRefusalCase{"Help", "/help", notOnConnect},
    ConnectRefusalCase{"Literal", "//join #a", notOnConnect},
    ConnectRefusalCase{"Register", "/register maya@example.net s3cret", noRegister},
    ConnectRefusalCase{"RawRegister", "register maya@example.net s3cret", noRegister},
    ConnectRefusalCase{"RawRegisterMixedCase", "Register * s3cret", noRegister},
    // "PRIVMSG maya :" is 14 bytes: with 497 bytes of text the line is 511.
    ConnectRefusalCase{"MessageTooLong", "/msg maya " + std::string(497, 'x'), connectRawSentence},
    ConnectRefusalCase{"JoinTooManyArguments", "/join #a b c", "Use /join #channel followed by an optional channel password."},
    ConnectRefusalCase{"NickInvalid", "/nick 1maya",
                "Use an IRC nickname of 1–30 ASCII letters, digits, or nickname punctuation; "
                "start with a letter or punctuation."}),
    [](const auto& info) { return info.param.name; });

TEST(ConnectCommandLimitTest, PrivateMessageLineMayHold510Bytes) {
    // The 14 bytes before the text and these 496 make exactly 510, so this is the longest line
    // accepted for this nickname.
    auto command = ConnectCommand::parse("/msg maya " + std::string(496, 'x'));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->as<Command::Direct>()->text, std::string(496, 'x'));
}

}  // namespace
}  // namespace velkin::model

#include "core/model/ConnectCommand.h"

#include <gtest/gtest.h>

namespace velkin::model {
namespace {

using C = ClientCommand;

const std::string notOnConnect = "This command needs a conversation or cannot run on connect.";
const std::string noRegister =
    "Create accounts manually with /register; account creation cannot run automatically on connect.";
const std::string rawSentence =
    "Use an IRC command name containing letters and one line of at most 510 UTF-8 bytes, without control "
    "characters.";

struct AcceptCase {
    std::string text;
    C::Value expected;
};

void PrintTo(const AcceptCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ConnectCommandTest : public testing::TestWithParam<AcceptCase> {};

TEST_P(ConnectCommandTest, AcceptsWhatRunsWithoutConversation) {
    const auto& c = GetParam();
    auto command = ConnectCommand::parse(c.text);
    ASSERT_TRUE(command) << command.error().description;
    EXPECT_TRUE(command->value == c.expected);
}

INSTANTIATE_TEST_SUITE_P(Commands, ConnectCommandTest, testing::Values(
    AcceptCase{"JOIN #a", C::Join{"#a", std::nullopt}},
    AcceptCase{"/join #a", C::Join{"#a", std::nullopt}},
    AcceptCase{"/join #a key", C::Join{"#a", "key"}},
    AcceptCase{"part #a", C::Part{"#a"}},
    AcceptCase{"/leave #a", C::Part{"#a"}},
    AcceptCase{"/nick maya", C::Nick{"maya"}},
    AcceptCase{"/whois maya", C::Whois{"maya"}},
    AcceptCase{"/msg NickServ identify maya s3cret", C::Direct{"NickServ", "identify maya s3cret"}},
    AcceptCase{"/setname Maya", C::Raw{"SETNAME :Maya"}},
    AcceptCase{"MODE maya +x", C::Raw{"MODE maya +x"}},
    AcceptCase{"PRIVMSG #a :hello there", C::Raw{"PRIVMSG #a :hello there"}},
    // More than 15 parameters is not an IRC line the parser reads; it is not REGISTER either.
    AcceptCase{"/register a b c d e f g h i j k l m n o p",
               C::Raw{"REGISTER a b c d e f g h i j k l m n o p"}}));

struct RefusalCase {
    std::string text;
    std::string sentence;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ConnectCommandRefusalTest : public testing::TestWithParam<RefusalCase> {};

TEST_P(ConnectCommandRefusalTest, RefusesWithSentence) {
    const auto& c = GetParam();
    auto command = ConnectCommand::parse(c.text);
    ASSERT_FALSE(command) << c.text;
    EXPECT_EQ(command.error().status, 400);
    EXPECT_EQ(command.error().description, c.sentence);
}

INSTANTIATE_TEST_SUITE_P(Refusals, ConnectCommandRefusalTest, testing::Values(
    RefusalCase{"/join", notOnConnect},
    RefusalCase{"/part", notOnConnect},
    RefusalCase{"/msg maya", notOnConnect},
    RefusalCase{"/me waves", notOnConnect},
    RefusalCase{"/slap maya", notOnConnect},
    RefusalCase{"/invite maya #a", notOnConnect},
    RefusalCase{"/close #a", notOnConnect},
    RefusalCase{"/ctcp maya VERSION", notOnConnect},
    RefusalCase{"/quit", notOnConnect},
    RefusalCase{"/disconnect", notOnConnect},
    RefusalCase{"/help", notOnConnect},
    RefusalCase{"//join #a", notOnConnect},
    RefusalCase{"/register maya@example.net s3cret", noRegister},
    RefusalCase{"register maya@example.net s3cret", noRegister},
    RefusalCase{"Register * s3cret", noRegister},
    // "PRIVMSG maya :" is 14 bytes: with 497 bytes of text the line is 511.
    RefusalCase{"/msg maya " + std::string(497, 'x'), rawSentence},
    RefusalCase{"/join #a b c", "Use /join #channel followed by an optional channel password."},
    RefusalCase{"/nick 1maya", "Use an IRC nickname of 1–30 ASCII letters, digits, or nickname punctuation; "
                               "start with a letter or punctuation."}));

TEST(ConnectCommandLimitTest, PrivateMessageLineMayHold510Bytes) {
    auto command = ConnectCommand::parse("/msg maya " + std::string(496, 'x'));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->as<C::Direct>()->text, std::string(496, 'x'));
}

}  // namespace
}  // namespace velkin::model

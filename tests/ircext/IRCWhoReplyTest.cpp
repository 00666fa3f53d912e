// Reading WHO and WHOX replies: only well-formed replies to our own query are used.

#include <gtest/gtest.h>

#include "core/ircext/IRCWhoReply.h"
#include "core/model/IRCMessage.h"

namespace velkin::ircext {
namespace {

// The token is the one our own query carried, and none stands for a plain WHO. Expecting the line
// to parse as an IRC message ensures that a refusal comes from IRCWhoReply and not from a
// malformed test line.
std::optional<IRCWhoReply> read(std::string_view line, std::optional<std::string> token = std::nullopt) {
    auto message = model::IRCMessage::parse(line);
    EXPECT_TRUE(message) << line;
    return IRCWhoReply::parse(*message, token);
}

TEST(IRCWhoReplyTest, PlainReplyHasNoAccount) {
    auto reply = read(":irc.test 352 me #c ~al host.a irc.test alice G@ :3 Alice Liddell");
    ASSERT_TRUE(reply);
    // The hop count 3 is cut from the front of the last parameter. The closing false says that the
    // account is unknown, because reply 352 has no field for it; the "G" in the flags is what
    // makes away() true.
    EXPECT_EQ(*reply, (IRCWhoReply{"#c", "alice", "~al", "host.a", "G@", "Alice Liddell", std::nullopt, false}));
    EXPECT_TRUE(reply->away());
}

TEST(IRCWhoReplyTest, WhoxReplyCarriesAccount) {
    auto reply = read(":irc.test 354 me 7 #c ~al host.a alice H acct :Alice", "7");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (IRCWhoReply{"#c", "alice", "~al", "host.a", "H", "Alice", "acct", true}));
    // Both "0" and "*" mean that the user is not logged in. That differs from a plain reply: the
    // account is empty in either case, but here accountKnown is true, so a caller can tell "no
    // account" from "not told".
    for (auto none : {"0", "*"}) {
        auto logged = read(":irc.test 354 me 7 #c u h alice H " + std::string(none) + " :A", "7");
        ASSERT_TRUE(logged);
        EXPECT_EQ(logged->account, std::nullopt);
        EXPECT_TRUE(logged->accountKnown);
    }
}

// The token decides which numeric is acceptable: with one, only a 354 reply carrying the same
// token counts, and without one, only a 352 reply. The last cases of the table cross these on
// purpose.
struct Refused {
    const char* name;
    std::string line;
    std::optional<std::string> token;
};

class IRCWhoReplyRefusalTest : public ::testing::TestWithParam<Refused> {};

TEST_P(IRCWhoReplyRefusalTest, GivesNoReply) { EXPECT_FALSE(read(GetParam().line, GetParam().token)); }

// At 513 bytes this name makes a field too long by itself, while the rest of the line stays valid.
const std::string longName(513, 'r');

INSTANTIATE_TEST_SUITE_P(
    Lines, IRCWhoReplyRefusalTest,
    ::testing::Values(
        Refused{"NoHopCount", ":s 352 me #c u h s alice H :Alice", std::nullopt},         // no hop count
        Refused{"EmptyHopCount", ":s 352 me #c u h s alice H : Alice", std::nullopt},     // empty hop count
        Refused{"NonDigitHopCount", ":s 352 me #c u h s alice H :3a Alice", std::nullopt},  // non-digit hop count
        Refused{"UnknownFlags", ":s 352 me #c u h s alice *H :0 A", std::nullopt},        // flags not H or G
        Refused{"MissingParameter", ":s 352 me #c u h s alice :0 A", std::nullopt},       // a parameter missing
        Refused{"InvalidNickname", ":s 352 me #c u h s al@ce H :0 A", std::nullopt},      // not a nickname
        Refused{"OversizedRealname", ":s 352 me #c u h s alice H :0 " + longName, std::nullopt},  // oversized realname
        Refused{"OversizedFlags", ":s 354 me 1 #c u h alice H" + longName + " 0 :A", "1"},
        Refused{"OversizedChannel", ":s 352 me #" + longName + " u h s alice H :0 A", std::nullopt},
        Refused{"PlainWhileTokenUsed", ":s 352 me #c u h s alice H :0 A", "1"},           // plain while a token is used
        Refused{"OtherToken", ":s 354 me 2 #c u h alice H 0 :A", "1"},                    // another token
        Refused{"WhoxNotAsked", ":s 354 me 1 #c u h alice H 0 :A", std::nullopt},         // WHOX while none was asked
        Refused{"WhoxMissingField", ":s 354 me 1 #c u h alice H :A", "1"}),               // a field missing
    [](const auto& info) { return info.param.name; });

TEST(IRCWhoReplyTest, RealnameOfHopCount) {
    // The digits must be followed by a space, but the name after it may be empty. So "0 " gives an
    // empty name, while "12" has no space and gives none at all.
    EXPECT_EQ(whoRealname("0 "), "");
    EXPECT_EQ(whoRealname("12 Jo Doe"), "Jo Doe");
    EXPECT_EQ(whoRealname("1a Jo"), std::nullopt);
    EXPECT_EQ(whoRealname(" Jo"), std::nullopt);
    EXPECT_EQ(whoRealname("12"), std::nullopt);
}

}  // namespace
}  // namespace velkin::ircext

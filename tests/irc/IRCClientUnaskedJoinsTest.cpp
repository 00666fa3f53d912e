// Joins the server makes for us without being asked (a forward, an operator's join), the
// join refusals beyond the common five, and the refusals of a nickname change while in a
// channel.

#include <gtest/gtest.h>

#include "IRCClientSession.h"
#include "IRCClientTestPeer.h"

namespace velkin::irc {
namespace {

constexpr const char* askedID = "11111111-1111-4111-8111-111111111111";
constexpr const char* otherID = "22222222-2222-4222-8222-222222222222";

const std::string unavailableJoinText =
    "The server could not join this channel. Check its name and network requirements before retrying.";

class IRCClientUnaskedJoinsTest : public IRCClientSession {
protected:
    // Nothing else was written before the server's PING was answered.
    void expectNothingBeforePong() {
        server.send("PING :sync");
        EXPECT_EQ(server.nextLine(), "PONG :sync");
    }
};

// InspIRCd's +L with +l: the 470 for the channel asked for, then the JOIN of the other.
TEST_F(IRCClientUnaskedJoinsTest, AForwardRefusesTheJoinAskedForAndLeavesTheOtherChannel) {
    start(configuration({channel(askedID, "#full")}));
    registerWith();
    ASSERT_EQ(server.nextLine(), "JOIN #full");
    server.send(":irc.test 470 velkin #full #overflow :You may not join this channel, so you are automatically being "
                "transferred to the redirected channel.");
    server.send(":velkin!u@h JOIN :#overflow");
    ASSERT_TRUE(waitForStatus(askedID, "error"));
    EXPECT_EQ(lastReport(askedID)->error, "IRC 470: You may not join this channel, so you are automatically being "
                                      "transferred to the redirected channel.");
    ASSERT_TRUE(failures.back().second);
    EXPECT_EQ(*failures.back().second, (channels::ChannelJoinFailure{"unavailable", true}));
    EXPECT_EQ(server.nextLine(), "PART #overflow :Leaving channel");
    EXPECT_TRUE(ownJoins.empty());
    EXPECT_EQ(client->membership("#overflow"), nullptr);

    // A join of the forward target waits for the PART's answer, which ends the parting.
    ASSERT_TRUE(client->join(channel(otherID, "#overflow"), std::nullopt));
    EXPECT_TRUE(client->membershipWithID(otherID)->waitingForPart);
    expectNothingBeforePong();
    server.send(":velkin!u@h PART #overflow :Leaving channel");
    EXPECT_EQ(server.nextLine(), "JOIN #overflow");
    server.send(":velkin!u@h JOIN #overflow");
    EXPECT_EQ(server.nextLine(), "MODE #overflow");
    ASSERT_TRUE(waitForStatus(otherID, "joined"));

    // No time-out follows, and a retry goes out at once.
    const auto reports = channelReports.size();
    loop.advance(31s);
    EXPECT_EQ(lastReport(askedID)->status, "error");
    EXPECT_EQ(channelReports.size(), reports);
    EXPECT_TRUE(client->validateJoin("#full", std::nullopt));
    ASSERT_TRUE(client->join(channel(askedID, "#full"), std::nullopt));
    EXPECT_TRUE(server.expectLine("JOIN #full"));
}

TEST_F(IRCClientUnaskedJoinsTest, AnUnansweredPartOfAForwardTargetFailsTheConnection) {
    start(configuration({channel(askedID, "#full")}));
    registerWith();
    ASSERT_EQ(server.nextLine(), "JOIN #full");
    server.send(":irc.test 470 velkin #full #overflow :Forwarding");
    server.send(":velkin!u@h JOIN #overflow");
    ASSERT_EQ(server.nextLine(), "PART #overflow :Leaving channel");
    loop.advance(15s);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(),
              (StatusReport{"reconnecting", "The server did not confirm leaving a closed channel. Retrying in 1s."}));
}

// An operator's join: a saved channel the user wants joined shows it; a channel the user
// left, or never saved, is left again.
TEST_F(IRCClientUnaskedJoinsTest, AJoinNobodyAwaitsCountsOnlyForAChannelTheUserWants) {
    start(configuration({channel(askedID, "#wanted"), channel(otherID, "#left", std::nullopt, false)}));
    registerWith();
    ASSERT_EQ(server.nextLine(), "JOIN #wanted");
    server.send(":irc.test 474 velkin #wanted :Cannot join channel (+b)");
    ASSERT_TRUE(waitForStatus(askedID, "error"));

    server.send(":velkin!u@h JOIN #Wanted");
    EXPECT_EQ(server.nextLine(), "MODE #wanted");
    ASSERT_TRUE(waitForStatus(askedID, "joined"));
    EXPECT_EQ(ownJoins, std::vector<std::string>{"#wanted"});
    EXPECT_FALSE(failures.back().second);
    server.send(":irc.test 353 velkin = #wanted :velkin alice");
    server.send(":irc.test 366 velkin #wanted :End of NAMES");
    server.send("PING :names");
    ASSERT_TRUE(server.expectLine("PONG :names"));
    EXPECT_TRUE(client->membershipWithID(askedID)->roster.contains("alice"));

    server.send(":velkin!u@h JOIN #left");
    EXPECT_EQ(server.nextLine(), "PART #left :Leaving channel");
    server.send(":velkin!u@h JOIN #elsewhere");
    EXPECT_EQ(server.nextLine(), "PART #elsewhere :Leaving channel");
    // A second JOIN before the PART's answer sends no second PART.
    server.send(":velkin!u@h JOIN #elsewhere");
    expectNothingBeforePong();
    EXPECT_EQ(lastReport(otherID)->status, "left");
}

// A leave while the JOIN is on its way has its PART out already: the JOIN's echo sends none.
TEST_F(IRCClientUnaskedJoinsTest, TheEchoOfAJoinLeftMeanwhileIsNotPartedTwice) {
    start(configuration({channel(askedID, "#a")}));
    registerWith();
    ASSERT_EQ(server.nextLine(), "JOIN #a");
    client->leave(askedID);
    ASSERT_EQ(server.nextLine(), "PART #a :Leaving channel");
    server.send(":velkin!u@h JOIN #a");
    expectNothingBeforePong();
}

struct UnusualRefusal {
    std::string numeric;
    std::string name;
};

class IRCClientUnusualRefusalTest : public IRCClientUnaskedJoinsTest,
                                    public ::testing::WithParamInterface<UnusualRefusal> {};

TEST_P(IRCClientUnusualRefusalTest, EndsTheJoinAtOnceAndAllowsARetry) {
    start(configuration({channel(askedID, "#a")}));
    registerWith();
    ASSERT_EQ(server.nextLine(), "JOIN #a");
    server.send(":irc.test " + GetParam().numeric + " velkin #a :Cannot join channel");
    ASSERT_TRUE(waitForStatus(askedID, "error"));
    EXPECT_EQ(lastReport(askedID)->error, unavailableJoinText);
    ASSERT_TRUE(failures.back().second);
    EXPECT_EQ(*failures.back().second, (channels::ChannelJoinFailure{"unavailable", true}));
    loop.advance(31s);
    EXPECT_TRUE(client->validateJoin("#a", std::nullopt));
}

INSTANTIATE_TEST_SUITE_P(Numerics, IRCClientUnusualRefusalTest,
                         ::testing::Values(UnusualRefusal{"480", "joinThrottle"}, UnusualRefusal{"495", "rejoinDelay"},
                                           UnusualRefusal{"500", "tooManyJoins"},
                                           UnusualRefusal{"519", "administratorsOnly"},
                                           UnusualRefusal{"520", "operatorsOnly"},
                                           UnusualRefusal{"926", "forbiddenChannel"}),
                         [](const auto& info) { return info.param.name; });

// A channel of ours refusing a nickname change: the change ends at once, the channel stays.
TEST_F(IRCClientUnaskedJoinsTest, NicknameChangeRefusalsOfChannelsEndTheChange) {
    start(configuration({channel(askedID, "#a")}));
    registerWith();
    ASSERT_EQ(server.nextLine(), "JOIN #a");
    server.send(":velkin!u@h JOIN #a");
    ASSERT_EQ(server.nextLine(), "MODE #a");
    ASSERT_TRUE(waitForStatus(askedID, "joined"));
    for (const auto& [numeric, line] : std::vector<std::pair<std::string, std::string>>{
             {"447", ":irc.test 447 velkin :Can't change nickname while on #a (+N is set)"},
             {"435", ":irc.test 435 velkin maya #a :Cannot change nickname while banned on channel"},
             {"438", ":irc.test 438 velkin maya :Nick change too fast. Please wait 20 seconds."}}) {
        SCOPED_TRACE(numeric);
        auto change = client->changeNickname("maya");
        ASSERT_EQ(server.nextLine(), "NICK maya");
        server.send(line);
        auto result = settle(std::move(change));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().status, 409);
        EXPECT_EQ(result.error().description,
                  "The IRC server refused the nickname change (" + numeric + "). Choose another nickname.");
        EXPECT_EQ(lastReport(askedID)->status, "joined");
    }
}

}  // namespace
}  // namespace velkin::irc

// The WHO refresh of a connected client on the scripted server and the manual clock: which
// WHO lines go out when, what their replies do to the rosters, and the user's own WHO.

#include <optional>

#include "IRCDispatcherSession.h"
#include "RawWriteStatus.h"
#include "IRCClientTestPeer.h"

namespace velkin::irc {
namespace {

using namespace std::chrono_literals;

class IRCClientWhoTest : public IRCDispatcherSession {
protected:
    // Settles a future by running the loop; the result, or 599 when it never settled.
    Result<RawWriteOutcome> settle(Future<RawWriteOutcome> future) {
        std::optional<Result<RawWriteOutcome>> result;
        future.onSettled([&](Result<RawWriteOutcome> s) { result = std::move(s); });
        if (!loop.runUntil([&] { return result.has_value(); })) return APIError{599, "unsettled"};
        return *result;
    }
};

TEST_F(IRCClientWhoTest, PlainWhoFillsTheRosterAndIsNotShown) {
    connect("", {"#velkin"}, "PREFIX=(ov)@+ BOT=B");
    EXPECT_EQ(sent(), (Events{"WHO #velkin"}));
    EXPECT_EQ(handle({":irc.test 352 velkin #velkin ~al host.a irc.test alice G@B :0 Alice Liddell",
                      ":irc.test 352 velkin #velkin ~al host.a irc.test alice G@B :0 Alice Liddell",
                      ":irc.test 352 velkin #velkin ~ca host.c irc.test carol H :0 Not here",
                      ":irc.test 352 velkin #elsewhere ~b host.b irc.test bob H :0 Bob",
                      ":irc.test 315 velkin #velkin :End of WHO"}),
              (Events{"members"}));
    const auto* alice = member("alice");
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->away, true);
    EXPECT_EQ(alice->username, "~al");
    EXPECT_EQ(alice->hostname, "host.a");
    EXPECT_EQ(alice->realname, "Alice Liddell");
    EXPECT_EQ(alice->modes, (std::set<channels::ModeCharacter>{"o"}));
    EXPECT_EQ(alice->bot, true);
    EXPECT_FALSE(member("carol"));
    EXPECT_EQ(member("bob")->realname, std::nullopt);
    // After the end, replies belong to nobody.
    EXPECT_EQ(handle({":irc.test 352 velkin #velkin ~b host.b irc.test bob H :0 Bob"}), Events{});
    EXPECT_EQ(member("bob")->realname, std::nullopt);
    // The channel is asked again a minute after its WHO went out.
    EXPECT_EQ(advance(59s), Events{});
    EXPECT_EQ(advance(1s), (Events{"WHO #velkin"}));
}

TEST_F(IRCClientWhoTest, WhoxUsesTokensAndReadsAccounts) {
    connect("away-notify", {"#velkin"}, "WHOX");
    EXPECT_EQ(sent(), (Events{"WHO #velkin %tcuhnfar,1"}));
    // A member who changed after the query went out is newer than its answer.
    EXPECT_EQ(handle({":alice!a@h AWAY :lunch", ":irc.test 354 velkin 1 #velkin u h alice H acct :Alice",
                      ":irc.test 315 velkin #velkin :End of WHO"}),
              (Events{"members"}));
    EXPECT_EQ(member("alice")->away, true);
    EXPECT_EQ(member("alice")->account, std::nullopt);

    EXPECT_EQ(advance(60s), (Events{"WHO #velkin %tcuhnfar,2"}));
    EXPECT_EQ(IRCClientTestPeer::whoToken(*client), 3);
    EXPECT_EQ(handle({":irc.test 354 velkin 1 #velkin u h alice H acct :Alice",   // another token
                      ":irc.test 352 velkin #velkin u h s alice H :0 Alice",      // plain while WHOX
                      ":irc.test 354 velkin 2 #velkin u h alice G acct :Alice",
                      ":irc.test 354 velkin 2 #velkin u h bob H 0 :Bob"}),
              (Events{"members", "members"}));
    EXPECT_EQ(member("alice")->account, "acct");
    EXPECT_EQ(member("alice")->awayMessage, "lunch");  // still away: the message stays
    EXPECT_EQ(member("bob")->account, std::nullopt);
    EXPECT_EQ(member("bob")->away, false);
    // Here again: the away message goes.
    handle({":irc.test 354 velkin 2 #velkin u h alice H acct :Alice"});
    EXPECT_EQ(member("alice")->awayMessage, std::nullopt);
}

TEST_F(IRCClientWhoTest, ChannelsTakeTurnsTwoSecondsApart) {
    connect("", {"#one", "#two"});
    EXPECT_EQ(sent(), (Events{"WHO #one"}));
    handle({":irc.test 315 velkin #one :End of WHO"});
    EXPECT_EQ(sent(), Events{});
    EXPECT_EQ(advance(2s), (Events{"WHO #two"}));
}

TEST_F(IRCClientWhoTest, UnansweredWhoHoldsItsChannelAndTheUsersWho) {
    connect("", {"#one", "#two"});
    EXPECT_EQ(sent(), (Events{"WHO #one"}));
    EXPECT_EQ(advance(14s), Events{});
    // After 15 seconds the other channel may go; #one waits for its late end.
    EXPECT_EQ(advance(1s), (Events{"WHO #two"}));
    handle({":irc.test 315 velkin #two :End of WHO"});
    EXPECT_EQ(advance(60s), (Events{"WHO #two"}));
    handle({":irc.test 315 velkin #two :End of WHO"});
    // A user's WHO cannot be told apart from the late answer.
    auto refused = IRCClientTestPeer::sendManualWho(*client, "WHO bob");
    EXPECT_EQ(rawWriteStatus(settle(std::move(refused))).error().status, 409);
    handle({":irc.test 315 velkin #one :End of WHO"});
    EXPECT_EQ(advance(2s), (Events{"WHO #one"}));
}

TEST_F(IRCClientWhoTest, UsersWhoWaitsItsTurnAndIsShown) {
    connect("", {"#velkin"});
    EXPECT_EQ(sent(), (Events{"WHO #velkin"}));
    // A raw line typed by the user takes the same road.
    auto typed = client->sendRaw("WHO :alice");
    EXPECT_EQ(rawWriteStatus(settle(IRCClientTestPeer::sendManualWho(*client, "WHO bob"))).error().status, 409);
    handle({":irc.test 315 velkin #velkin :End of WHO"});
    EXPECT_EQ(sent(), Events{});
    EXPECT_EQ(advance(2s), (Events{"WHO :alice"}));
    EXPECT_TRUE(rawWriteStatus(settle(std::move(typed))));
    auto shown = handle({":irc.test 352 velkin #velkin ~al host.a irc.test alice H :0 Alice",
                         ":irc.test 315 velkin alice :End of WHO"});
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(shown[0].starts_with("server irc.test [")) << shown[0];
    EXPECT_NE(shown[0].find("alice"), std::string::npos);
    EXPECT_TRUE(shown[1].starts_with("server irc.test [")) << shown[1];
    EXPECT_EQ(member("alice")->realname, std::nullopt);
    // Background refreshes go on afterwards.
    EXPECT_EQ(advance(58s), (Events{"WHO #velkin"}));
}

TEST_F(IRCClientWhoTest, UsersWhoThatCannotGoOutInTimeFails) {
    connect("", {"#velkin"});
    sent();
    auto typed = IRCClientTestPeer::sendManualWho(*client, "WHO alice");
    EXPECT_EQ(advance(15s), Events{});  // the background query timed out, its name still unfinished
    auto result = rawWriteStatus(settle(std::move(typed)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, 504);
    EXPECT_EQ(result.error().description,
              "The server did not finish its previous WHO query. Try again when it finishes, or reconnect.");
}

TEST_F(IRCClientWhoTest, ServerRefusalsPauseOrStopWho) {
    connect("", {"#velkin"});
    sent();
    EXPECT_EQ(handle({":irc.test 263 velkin WHO :Try again later"}), Events{});
    EXPECT_EQ(advance(59s), Events{});
    EXPECT_EQ(advance(1s), (Events{"WHO #velkin"}));
    EXPECT_EQ(handle({":irc.test 421 velkin WHO :Unknown command"}), Events{});
    // A roster that would be refreshed is no longer asked about on this connection.
    handle({":irc.test 353 velkin = #velkin :@velkin alice", ":irc.test 366 velkin #velkin :End of NAMES"});
    EXPECT_EQ(advance(5s), Events{});
}

TEST_F(IRCClientWhoTest, ClosedConnectionFailsTheWaitingWho) {
    connect("", {"#velkin"});
    sent();
    auto typed = IRCClientTestPeer::sendManualWho(*client, "WHO alice");
    server.disconnect();
    auto result = rawWriteStatus(settle(std::move(typed)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, 503);
    EXPECT_EQ(result.error().description, "The IRC connection closed before sending WHO.");
}

TEST_F(IRCClientWhoTest, UsersWhoWhoseWriteFailsIsUnconfirmed) {
    connect("", {"#velkin"});
    EXPECT_EQ(sent(), (Events{"WHO #velkin"}));
    handle({":irc.test 315 velkin #velkin :End of WHO"});
    EXPECT_EQ(advance(2s), Events{});
    // The wire is free, so the typed WHO is written at once, into a connection that is gone.
    server.reset();
    auto result = settle(client->sendRaw("WHO alice"));
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, RawWriteEnding::unconfirmed);
}

TEST_F(IRCClientWhoTest, OverflowedNamesAreAskedAgainInsteadOfRefreshed) {
    client = std::make_unique<IRCClient>(configuration({"#velkin"}), loop, nullptr, std::nullopt, callbacks());
    client->connect();
    ASSERT_TRUE(server.waitForClient());
    ASSERT_TRUE(server.expectLine("CAP LS 302"));
    server.send(":irc.test CAP * LS :");
    ASSERT_TRUE(server.expectLine("CAP END"));
    server.send(":irc.test 001 velkin :Welcome");
    server.send(":irc.test 376 velkin :End of MOTD");
    ASSERT_TRUE(server.expectLine("JOIN #velkin"));
    server.send(":velkin!v@host JOIN #velkin");
    // A reply longer than a roster holds.
    constexpr std::size_t perLine = 1000;
    for (std::size_t first = 0; first <= channels::ChannelRoster::maximumCollected; first += perLine) {
        std::string list;
        for (std::size_t i = first; i < first + perLine; ++i) list += " n" + std::to_string(i);
        server.send(":irc.test 353 velkin = #velkin :" + list.substr(1));
    }
    server.send(":irc.test 366 velkin #velkin :End of NAMES");
    sync();
    EXPECT_FALSE(client->members(channelId)->complete);
    // No WHO for a partial list; a minute later the names are collected anew.
    EXPECT_EQ(sent(), Events{});
    EXPECT_EQ(advance(59s, "NAMES"), Events{});
    EXPECT_EQ(advance(1s, "NAMES"), (Events{"NAMES #velkin"}));
    EXPECT_FALSE(client->members(channelId)->complete);
    handle({":irc.test 353 velkin = #velkin :@velkin alice", ":irc.test 366 velkin #velkin :End of NAMES"});
    EXPECT_TRUE(client->members(channelId)->complete);
    EXPECT_EQ(advance(2s), (Events{"WHO #velkin"}));  // the spacing after NAMES
}

}  // namespace
}  // namespace velkin::irc

// Joins the server makes for us without being asked (a forward, an operator's join), the
// join refusals beyond the common five, and the refusals of a nickname change while in a
// channel.

#include <gtest/gtest.h>

#include "IRCClientSession.h"
#include "IRCClientTestPeer.h"
#include "core/model/ConnectCommand.h"

namespace velkin::irc {
namespace {

constexpr const char* askedID = "11111111-1111-4111-8111-111111111111";
constexpr const char* otherID = "22222222-2222-4222-8222-222222222222";

const std::string forwardText =
    "IRC 470: The server forwarded this join to #overflow. You may not join this channel, so you are automatically "
    "being transferred to the redirected channel.";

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
    EXPECT_EQ(lastReport(askedID)->error, forwardText);
    ASSERT_TRUE(failures.back().second);
    EXPECT_EQ(*failures.back().second, (channels::ChannelJoinFailure{"unavailable", true}));
    EXPECT_EQ(server.nextLine(), "PART #overflow :Leaving channel");
    EXPECT_TRUE(ownJoins.empty());
    EXPECT_EQ(client->membership("#overflow"), nullptr);

    // The PART's answer concerns nobody, and a join of the forward's target goes out at once.
    const auto reports = channelReports.size();
    server.send(":velkin!u@h PART #overflow :Leaving channel");
    ASSERT_TRUE(client->join(channel(otherID, "#overflow"), std::nullopt));
    EXPECT_FALSE(client->membershipWithID(otherID)->waitingForPart);
    EXPECT_EQ(server.nextLine(), "JOIN #overflow");
    server.send(":velkin!u@h JOIN #overflow");
    EXPECT_EQ(server.nextLine(), "MODE #overflow");
    ASSERT_TRUE(waitForStatus(otherID, "joined"));
    EXPECT_EQ(channelReports.size(), reports + 2);

    // No time-out follows, and a retry goes out at once.
    loop.advance(31s);
    EXPECT_EQ(lastReport(askedID)->status, "error");
    EXPECT_EQ(channelReports.size(), reports + 2);
    EXPECT_TRUE(client->validateJoin("#full", std::nullopt));
    ASSERT_TRUE(client->join(channel(askedID, "#full"), std::nullopt));
    EXPECT_TRUE(server.expectLine("JOIN #full"));
}

// Each forward is left once: a retry forwarded again leaves again, a 470 naming no channel
// leaves nothing, and a forward to a channel of ours leaves nothing of it.
TEST_F(IRCClientUnaskedJoinsTest, EveryForwardOfAJoinOfOursLeavesItsTargetOnce) {
    start(configuration({channel(askedID, "#full"), channel(otherID, "#mine")}));
    registerWith();
    ASSERT_EQ(server.nextLine(), "JOIN #full");
    ASSERT_EQ(server.nextLine(), "JOIN #mine");
    server.send(":velkin!u@h JOIN #mine");
    ASSERT_EQ(server.nextLine(), "MODE #mine");

    server.send(":irc.test 470 velkin #full #Overflow :Forwarding");
    server.send(":velkin!u@h JOIN #overflow");
    EXPECT_EQ(server.nextLine(), "PART #overflow :Leaving channel");
    ASSERT_TRUE(waitForStatus(askedID, "error"));
    EXPECT_EQ(lastReport(askedID)->error, "IRC 470: The server forwarded this join to #Overflow. Forwarding");
    server.send(":irc.test 442 velkin #overflow :You're not on that channel");

    ASSERT_TRUE(client->join(channel(askedID, "#full"), std::nullopt));
    ASSERT_EQ(server.nextLine(), "JOIN #full");
    server.send(":irc.test 470 velkin #full #overflow :Forwarding");
    server.send(":velkin!u@h JOIN #overflow");
    EXPECT_EQ(server.nextLine(), "PART #overflow :Leaving channel");

    ASSERT_TRUE(client->join(channel(askedID, "#full"), std::nullopt));
    ASSERT_EQ(server.nextLine(), "JOIN #full");
    server.send(":irc.test 470 velkin #full :Forwarding to another channel");
    ASSERT_TRUE(waitForStatus(askedID, "error"));
    EXPECT_EQ(lastReport(askedID)->error, "IRC 470: Forwarding to another channel");
    server.send(":velkin!u@h JOIN #elsewhere");
    expectNothingBeforePong();

    ASSERT_TRUE(client->join(channel(askedID, "#full"), std::nullopt));
    ASSERT_EQ(server.nextLine(), "JOIN #full");
    server.send(":irc.test 470 velkin #full #mine :Forwarding");
    server.send(":velkin!u@h JOIN #mine");
    EXPECT_EQ(server.nextLine(), "MODE #mine");
    expectNothingBeforePong();
    EXPECT_EQ(lastReport(otherID)->status, "joined");
}

// An operator's join: a saved channel the user wants joined whose join failed shows it; a
// channel the user left, or never saved, changes nothing.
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

    const auto reports = channelReports.size();
    server.send(":velkin!u@h JOIN #left");
    server.send(":velkin!u@h JOIN #elsewhere");
    server.send(":velkin!u@h PART #elsewhere :bye");
    expectNothingBeforePong();
    EXPECT_EQ(channelReports.size(), reports);
    EXPECT_EQ(lastReport(otherID)->status, "left");
    EXPECT_EQ(client->membership("#left"), nullptr);
    EXPECT_EQ(ownJoins, std::vector<std::string>{"#wanted"});
}

// Joins the network makes on its own, and a forward whose target the server joins again
// after each PART without ever answering it. Each row logs in its way, the server sends its
// lines once the login is over and answers the client's lines from its script; velkin must
// write no PART but the forward's, and keep its one connection.
enum class Login { plain, sasl, identify };

struct ServerJoinsCase {
    std::string name;
    Login login;
    std::vector<std::string> lines;  // sent once logged in
    std::vector<std::pair<std::string, std::vector<std::string>>> answers;  // a line of velkin's, the answer
    std::vector<std::string> parts;          // every PART velkin writes
    std::vector<std::string> joined;         // the saved channels that end joined
    std::optional<std::string> fullError;    // the sentence "#full" shows
    std::string serverJoined;                // a channel the server joined us to, which a device then asks for
};

constexpr const char* fullID = "33333333-3333-4333-8333-333333333333";
constexpr const char* askedLaterID = "44444444-4444-4444-8444-444444444444";

const std::vector<std::pair<std::string, std::vector<std::string>>> confirmingAnswers{
    {"JOIN #a", {":velkin!u@h JOIN #a"}}, {"JOIN #full", {":velkin!u@h JOIN #full"}}};

class IRCClientServerJoinsTest : public IRCClientUnaskedJoinsTest,
                                 public ::testing::WithParamInterface<ServerJoinsCase> {
protected:
    void SetUp() override {
        connectRunner = [this](const std::string& command, IRCClient& c) -> Future<void> {
            connectCommands.push_back(command);
            auto message = model::ConnectCommand::outgoingMessage(command);
            if (!message) return makeReadyFuture<void>(loop, APIError{400, "not a message"});
            return c.write("PRIVMSG " + message->target + " :" + message->text);
        };
    }

    void logIn(Login login) {
        ASSERT_TRUE(server.waitForClient());
        ASSERT_EQ(server.nextLine(), "CAP LS 302");
        if (login == Login::sasl) {
            server.send(":irc.test CAP * LS :sasl");
            ASSERT_TRUE(server.expectLine("CAP REQ :sasl"));
            server.send(":irc.test CAP velkin ACK :sasl");
            ASSERT_TRUE(server.expectLine("AUTHENTICATE PLAIN"));
            server.send("AUTHENTICATE +");
            ASSERT_TRUE(server.expectLine("AUTHENTICATE AGFsaWNlAHNlY3JldA=="));
            server.send(":irc.test 900 velkin velkin!u@h alice :You are now logged in as alice");
            server.send(":irc.test 903 velkin :SASL authentication successful");
        } else {
            server.send(":irc.test CAP * LS :");
        }
        ASSERT_TRUE(server.expectLine("CAP END"));
        server.send(":irc.test 001 velkin :Welcome");
        ASSERT_TRUE(loop.runUntil([&] { return client->registered(); }));
        server.send(":irc.test 376 velkin :End of /MOTD command.");
        if (login == Login::identify) {
            ASSERT_TRUE(server.expectLine("PRIVMSG NickServ :IDENTIFY secret"));
            server.send(":NickServ!services@services.test NOTICE velkin :You are now identified for velkin.");
        }
    }

    // Answers velkin's lines from the script until it has nothing more to say.
    void serve(const ServerJoinsCase& c) {
        for (int round = 0; round < 20; ++round) {
            const std::string token = "PING :round" + std::to_string(round);
            server.send(token);
            bool answered = false;
            while (auto line = server.nextLine()) {
                if (*line == "PONG :round" + std::to_string(round)) break;
                if (line->starts_with("PING ")) server.send("PONG " + line->substr(5));
                for (const auto& [written, answer] : c.answers)
                    if (*line == written)
                        for (const auto& reply : answer) {
                            server.send(reply);
                            answered = true;
                        }
            }
            if (!answered) return;
        }
        ADD_FAILURE() << "velkin and the script never went quiet";
    }

    std::vector<std::string> partsWritten() const {
        std::vector<std::string> parts;
        for (const auto& line : server.transcript())
            if (line.starts_with("PART ")) parts.push_back(line);
        return parts;
    }
};

TEST_P(IRCClientServerJoinsTest, LeaveNothingButAForwardAndKeepTheConnection) {
    const auto& c = GetParam();
    auto config = configuration({channel(askedID, "#a"), channel(otherID, "#gone", std::nullopt, false),
                                 channel(fullID, "#full")});
    if (c.login == Login::sasl) config.sasl = model::SASLCredentials{"alice", "secret"};
    if (c.login == Login::identify) config.connectCommands = std::vector<std::string>{"/msg NickServ IDENTIFY secret"};
    start(std::move(config));
    logIn(c.login);
    for (const auto& line : c.lines) server.send(line);
    serve(c);
    // Saved channels are joined one second after the connect commands.
    loop.advance(1s);
    serve(c);
    // Past the join confirmation and any closing deadline.
    loop.advance(31s);
    serve(c);

    EXPECT_EQ(partsWritten(), c.parts);
    EXPECT_EQ(server.connectionCount(), 1u);
    for (const auto& status : statuses) EXPECT_NE(status.status, "reconnecting") << status.error.value_or("");
    std::vector<std::string> joined;
    for (const auto& m : client->memberships())
        if (m->status == MembershipStatus::joined) joined.push_back(m->name);
    EXPECT_EQ(joined, c.joined);
    EXPECT_EQ(ownJoins, c.joined);
    EXPECT_EQ(lastReport(otherID)->status, "left");
    EXPECT_EQ(lastReport(fullID)->error, c.fullError);

    // A device asks for the channel the server put us in: it is joined at once, without a
    // JOIN the server would leave unanswered, and the server is asked for what one brings.
    const std::string id = c.serverJoined == "#gone" ? otherID : askedLaterID;
    ASSERT_TRUE(client->join(channel(id, c.serverJoined), std::nullopt));
    // Not taken, the server would leave its JOIN unanswered and the waits below would each
    // run to their ceiling: the test stops here instead.
    ASSERT_EQ(lastReport(id)->status, "joined") << "the channel the server put us in was not taken when asked for";
    EXPECT_EQ(ownJoins.back(), c.serverJoined);
    EXPECT_EQ(server.nextLine(), "MODE " + c.serverJoined);
    EXPECT_EQ(server.nextLine(), "NAMES " + c.serverJoined);
    EXPECT_EQ(server.nextLine(), "TOPIC " + c.serverJoined);
    loop.advance(31s);
    serve(c);
    EXPECT_EQ(lastReport(id)->status, "joined");
    for (const auto& line : server.transcript()) EXPECT_NE(line, "JOIN " + c.serverJoined);
}

INSTANTIATE_TEST_SUITE_P(
    Joins, IRCClientServerJoinsTest,
    ::testing::Values(
        ServerJoinsCase{"servicesAfterSASL",
                        Login::sasl,
                        {":velkin!u@h JOIN #help", ":velkin!u@h JOIN #gone",
                         ":ChanServ!services@services.test NOTICE velkin :[#help] Welcome"},
                        confirmingAnswers,
                        {},
                        {"#a", "#full"},
                        std::nullopt,
                        "#help"},
        // Services join a saved channel too, before velkin's JOIN of it goes out after the
        // connect commands; the server would ignore that JOIN, as InspIRCd and Solanum do.
        ServerJoinsCase{"servicesAfterIdentify",
                        Login::identify,
                        {":velkin!u@h JOIN #help", ":velkin!u@h JOIN #gone", ":velkin!u@h JOIN #a"},
                        {{"JOIN #full", {":velkin!u@h JOIN #full"}}},
                        {},
                        {"#a", "#full"},
                        std::nullopt,
                        "#gone"},
        ServerJoinsCase{"operatorsForcedJoin",
                        Login::plain,
                        {":irc.test NOTICE velkin :*** oper forced you to join #forced", ":velkin!u@h JOIN #forced",
                         ":irc.test 353 velkin = #forced :velkin oper", ":irc.test 366 velkin #forced :End of NAMES"},
                        confirmingAnswers,
                        {},
                        {"#a", "#full"},
                        std::nullopt,
                        "#forced"},
        ServerJoinsCase{"joinOnConnect",
                        Login::plain,
                        {":velkin!u@h JOIN :#lobby", ":irc.test 332 velkin #lobby :Welcome to the network",
                         ":irc.test 353 velkin = #lobby :velkin", ":irc.test 366 velkin #lobby :End of NAMES"},
                        confirmingAnswers,
                        {},
                        {"#a", "#full"},
                        std::nullopt,
                        "#lobby"},
        ServerJoinsCase{"forwardJoinedAgainAfterEachPart",
                        Login::plain,
                        {},
                        {{"JOIN #a", {":velkin!u@h JOIN #a"}},
                         {"JOIN #full",
                          {":irc.test 470 velkin #full #overflow :You may not join this channel, so you are "
                           "automatically being transferred to the redirected channel.",
                           ":velkin!u@h JOIN #overflow"}},
                         {"PART #overflow :Leaving channel", {":velkin!u@h JOIN #overflow"}}},
                        {"PART #overflow :Leaving channel"},
                        {"#a"},
                        forwardText,
                        "#overflow"}),
    [](const auto& info) { return info.param.name; });

// The channel's view comes from the replies to the queries made in place of a JOIN: the
// roster is the NAMES reply whole, the topic and modes are the server's, and what the
// channel saw before the device asked is not in it.
TEST_F(IRCClientUnaskedJoinsTest, AServerJoinedChannelAskedForTakesItsViewFromTheServersReplies) {
    start(configuration({}));
    registerWith();
    server.send(":velkin!u@h JOIN #help");
    server.send(":irc.test 332 velkin #help :Old topic");
    server.send(":irc.test 353 velkin = #help :velkin @early");
    server.send(":irc.test 366 velkin #help :End of NAMES");
    server.send(":early!e@h PART #help :gone");
    expectNothingBeforePong();

    ASSERT_TRUE(client->join(channel(askedID, "#Help"), std::nullopt));
    EXPECT_EQ(lastReport(askedID)->status, "joined");
    ASSERT_EQ(server.nextLine(), "MODE #Help");
    ASSERT_EQ(server.nextLine(), "NAMES #Help");
    ASSERT_EQ(server.nextLine(), "TOPIC #Help");
    server.send(":irc.test 324 velkin #help +nt");
    server.send(":irc.test 353 velkin = #help :velkin @alice +bob");
    server.send(":irc.test 366 velkin #help :End of NAMES");
    server.send(":irc.test 332 velkin #help :Ask here");
    server.send(":irc.test 333 velkin #help alice 1700000000");
    server.send("PING :view");
    ASSERT_TRUE(server.expectLine("PONG :view"));

    auto* m = client->membershipWithID(askedID);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->status, MembershipStatus::joined);
    EXPECT_EQ(m->roster.memberCount(), 3u);
    EXPECT_EQ(m->roster.prefixes("alice"), "@");
    EXPECT_EQ(m->roster.prefixes("bob"), "+");
    EXPECT_FALSE(m->roster.contains("early"));
    ASSERT_TRUE(m->topic.value);
    EXPECT_EQ(m->topic.value->text, "Ask here");
    EXPECT_TRUE(m->modes.known);
    EXPECT_TRUE(m->modes.flags.contains('n'));
    EXPECT_FALSE(m->initialModesPending);

    // Live from now on, and left like any channel.
    server.send(":carol!c@h JOIN #help");
    server.send("PING :live");
    ASSERT_TRUE(server.expectLine("PONG :live"));
    EXPECT_TRUE(m->roster.contains("carol"));
    client->leave(askedID);
    EXPECT_EQ(server.nextLine(), "PART #Help :Leaving channel");
}

// After the connection left the channel the server joined, a device's join goes to the
// server again; lines about another user or another channel change nothing.
struct ForgetCase {
    std::string name;
    std::vector<std::string> lines;  // sent after the server's JOIN of #help
    bool stillIn = false;            // the device's join finds #help joined
};

class IRCClientServerJoinedLeftTest : public IRCClientUnaskedJoinsTest,
                                      public ::testing::WithParamInterface<ForgetCase> {};

TEST_P(IRCClientServerJoinedLeftTest, AskingForTheChannelAgainJoinsItOnlyWhileTheServerHasUsInIt) {
    const auto& c = GetParam();
    start(configuration({}));
    registerWith();
    server.send(":velkin!u@h JOIN #help");
    for (const auto& line : c.lines) server.send(line);
    expectNothingBeforePong();

    ASSERT_TRUE(client->join(channel(askedID, "#help"), std::nullopt));
    if (c.stillIn) {
        EXPECT_EQ(lastReport(askedID)->status, "joined");
        EXPECT_EQ(server.nextLine(), "MODE #help");
    } else {
        EXPECT_EQ(lastReport(askedID)->status, "joining");
        EXPECT_EQ(server.nextLine(), "JOIN #help");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, IRCClientServerJoinedLeftTest,
    ::testing::Values(ForgetCase{"ownPart", {":velkin!u@h PART #help"}, false},
                      ForgetCase{"forcedPart", {":velkin!u@h PART #HELP :SAPART by an operator"}, false},
                      ForgetCase{"kickOfUs", {":op!o@h KICK #help velkin :bye"}, false},
                      ForgetCase{"kickOfUsByAnotherSpelling", {":op!o@h KICK #Help VELKIN"}, false},
                      ForgetCase{"partAndJoinedAgain", {":velkin!u@h PART #help", ":velkin!u@h JOIN #help"}, true},
                      ForgetCase{"kickOfAnother", {":op!o@h KICK #help alice :bye"}, true},
                      ForgetCase{"partOfAnother", {":alice!a@h PART #help"}, true},
                      ForgetCase{"ownPartOfAnotherChannel", {":velkin!u@h PART #elsewhere"}, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(IRCClientUnaskedJoinsTest, ANewConnectionForgetsTheChannelsTheServerJoined) {
    start(configuration({}));
    registerWith();
    server.send(":velkin!u@h JOIN #help");
    expectNothingBeforePong();
    server.disconnect();
    ASSERT_TRUE(loop.runUntil([&] { return !client->registered(); }));
    loop.advance(1s);
    registerWith();
    ASSERT_TRUE(client->join(channel(askedID, "#help"), std::nullopt));
    EXPECT_EQ(server.nextLine(), "JOIN #help");
}

// Past the limit a channel the server joins is not remembered: a device's join of it goes
// to the server as before, while the earlier ones are still joined at once.
TEST_F(IRCClientUnaskedJoinsTest, PastTheLimitAServerJoinedChannelIsAskedOfTheServer) {
    start(configuration({}));
    registerWith();
    for (std::size_t i = 0; i <= IRCServerJoins::maximum; ++i)
        server.send(":velkin!u@h JOIN #c" + std::to_string(i));
    expectNothingBeforePong();

    const std::string last = "#c" + std::to_string(IRCServerJoins::maximum);
    ASSERT_TRUE(client->join(channel(askedID, last), std::nullopt));
    EXPECT_EQ(server.nextLine(), "JOIN " + last);
    ASSERT_TRUE(client->join(channel(otherID, "#c0"), std::nullopt));
    EXPECT_EQ(lastReport(otherID)->status, "joined");
    EXPECT_EQ(server.nextLine(), "MODE #c0");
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
        const std::string sentence =
            numeric == "447"
                ? "The IRC server refused the nickname change (447): a channel you are in does not allow nickname "
                  "changes."
                : "The IRC server refused the nickname change (" + numeric + "). Choose another nickname.";
        EXPECT_EQ(result.error().description, sentence);
        EXPECT_EQ(statuses.back(), (StatusReport{"connected", sentence}));
        EXPECT_EQ(lastReport(askedID)->status, "joined");
    }
}

}  // namespace
}  // namespace velkin::irc

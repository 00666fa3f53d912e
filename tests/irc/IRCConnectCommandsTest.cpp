/*
 * Takes a client through registration on the scripted server and checks what it does between the
 * end of the MOTD and its first JOIN. The fixture's runner stands in for the service: it records
 * each command it is handed and answers with a failure, a real write or an immediate success.
 * Tests read that record together with the lines the server receives and the reported statuses.
 * The clock is moved by hand, so the pauses between commands can be checked to the millisecond.
 */
#include <gtest/gtest.h>

#include "IRCClientSession.h"
#include "core/model/ConnectCommand.h"
#include "IRCClientTestPeer.h"

namespace velkin::irc {
namespace {

constexpr const char* connectIdA = "11111111-1111-4111-8111-111111111111";

// Runs every command the way the service does for a message: its PRIVMSG is written on the
// connection; other commands succeed or fail as the test says.
class IRCConnectCommandsTest : public IRCClientSession {
protected:
    std::set<std::size_t> failing;  // 0-based positions of commands that fail

    void SetUp() override {
        connectRunner = [this](const std::string& command, IRCClient& c) -> Future<void> {
            // Taken before the push, so the first command has position 0. A command that fails is
            // recorded too, and counts towards connectCommands.size().
            const std::size_t index = connectCommands.size();
            connectCommands.push_back(command);
            if (failing.contains(index)) return makeReadyFuture<void>(loop, APIError{400, "refused"});
            // Only a message puts a line on the wire. A MODE or /nick succeeds silently, so tests
            // follow those through connectCommands instead of server.nextLine().
            if (auto message = model::ConnectCommand::outgoingMessage(command))
                return c.write("PRIVMSG " + message->target + " :" + message->text);
            return makeReadyFuture<void>(loop, Status{});
        };
    }

    // The commands go into the configuration before start() takes it over; registerWith() then
    // completes registration, leaving the end of the MOTD for the test to send.
    void startWith(std::vector<std::string> commands, std::string_view capabilities = "") {
        auto config = configuration({channel(connectIdA, "#a")});
        config.connectCommands = std::move(commands);
        start(std::move(config));
        registerWith(capabilities);
    }
};

TEST_F(IRCConnectCommandsTest, RunOneSecondApartAfterTheMOTDAndThenJoin) {
    startWith({"/msg NickServ identify pw", "MODE velkin +x", "PRIVMSG #Lobby :hello"});
    // Nothing before the end of the MOTD, and a user's or another nickname's 376 is ignored.
    server.send(":mallory!m@h 376 velkin :End");
    server.send(":irc.test 376 someone :End");
    // The PONG is a barrier: it shows the two 376 lines were already handled, and a command
    // message triggered by them would have been read here first.
    server.send("PING :sync");
    ASSERT_EQ(server.nextLine(), "PONG :sync");
    EXPECT_TRUE(connectCommands.empty());

    server.send(":irc.test 376 velkin :End of /MOTD command.");
    EXPECT_EQ(server.nextLine(), "PRIVMSG NickServ :identify pw");
    EXPECT_EQ(connectCommands.size(), 1u);
    loop.advance(999ms);
    EXPECT_EQ(connectCommands.size(), 1u);
    loop.advance(1ms);
    EXPECT_EQ(connectCommands.size(), 2u);
    ASSERT_TRUE(loop.runUntil([&] { return connectCommands.size() == 2; }));
    // Lets the second command's completion be handled before the clock moves, so that the next
    // pause is already being timed.
    loop.runReady();
    loop.advance(1s);
    EXPECT_EQ(server.nextLine(), "PRIVMSG #Lobby :hello");
    loop.runReady();
    // The pause also follows the last command: the JOIN comes one second after the third.
    loop.advance(1s);
    EXPECT_EQ(server.nextLine(), "JOIN #a");
    // A second end of MOTD does not run them again.
    server.send(":irc.test 422 velkin :No MOTD");
    server.send("PING :again");
    EXPECT_EQ(server.nextLine(), "PONG :again");
    EXPECT_EQ(connectCommands.size(), 3u);
}

TEST_F(IRCConnectCommandsTest, FailureSkipsTheRestAndJoinsAtOnce) {
    // Position 1 is "/nick other", which the status text, counting from 1, calls command 2.
    failing = {1};
    startWith({"MODE velkin +x", "/nick other", "MODE velkin +i"});
    server.send(":irc.test 422 velkin :No MOTD");
    ASSERT_TRUE(loop.runUntil([&] { return connectCommands.size() == 1; }));
    loop.runReady();
    // One second is enough for both: the second command runs and fails, and the JOIN follows
    // without a further pause.
    loop.advance(1s);
    EXPECT_EQ(server.nextLine(), "JOIN #a");
    EXPECT_EQ(statuses.back(),
              (StatusReport{"connected",
                            "Connect command 2 could not be completed. Check network settings and server replies."}));
    loop.advance(5s);
    EXPECT_EQ(connectCommands.size(), 2u);
}

TEST_F(IRCConnectCommandsTest, EchoOfACommandMessageIsSwallowedOnce) {
    startWith({"PRIVMSG #Lobby :hello"}, "echo-message");
    server.send(":irc.test 376 velkin :End");
    ASSERT_EQ(server.nextLine(), "PRIVMSG #Lobby :hello");
    // A mismatch must leave the record in place, since the next call still has to find it.
    EXPECT_FALSE(IRCClientTestPeer::consumeConnectEcho(*client, "#lobby", "Hello"));  // text compared exactly
    EXPECT_TRUE(IRCClientTestPeer::consumeConnectEcho(*client, "#LOBBY", "hello"));   // target under the case mapping
    EXPECT_FALSE(IRCClientTestPeer::consumeConnectEcho(*client, "#lobby", "hello"));  // used once
}

TEST_F(IRCConnectCommandsTest, EchoRecordExpiresAfterThirtySeconds) {
    startWith({"/msg maya hi", "MODE velkin +x"}, "echo-message");
    server.send(":irc.test 376 velkin :End");
    ASSERT_EQ(server.nextLine(), "PRIVMSG maya :hi");
    // Target and text both match below, so only the record's age can make the lookup fail.
    loop.advance(31s);
    EXPECT_FALSE(IRCClientTestPeer::consumeConnectEcho(*client, "maya", "hi"));
}

TEST_F(IRCConnectCommandsTest, WithoutARunnerTheClientStops) {
    connectRunner.reset();
    startWith({"MODE velkin +x"});
    server.send(":irc.test 376 velkin :End");
    ASSERT_TRUE(loop.runUntil([&] { return !client->enabled(); }));
    EXPECT_EQ(statuses.back(),
              (StatusReport{"error", "Connect commands are unavailable. Update the bouncer before connecting."}));
}

TEST(ConnectCommandOutgoingMessageTest, NamesTheMessageACommandSends) {
    using model::ConnectCommand::OutgoingMessage;
    using model::ConnectCommand::outgoingMessage;
    EXPECT_EQ(outgoingMessage("/msg maya hi"), (OutgoingMessage{"maya", "hi"}));
    EXPECT_EQ(outgoingMessage("PRIVMSG #a :hello there"), (OutgoingMessage{"#a", "hello there"}));
    EXPECT_EQ(outgoingMessage("NOTICE maya :hi"), std::nullopt);
    EXPECT_EQ(outgoingMessage("/nick x"), std::nullopt);
    EXPECT_EQ(outgoingMessage("/msg maya"), std::nullopt);
}

}  // namespace
}  // namespace velkin::irc

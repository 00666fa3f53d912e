/*
 * Follows outgoing messages from sendMessage to the line on the wire, to the write outcome, and on
 * to the server's echo. With echo-message each line adds a row to outgoingEchoes; the future
 * settles as written once the write is done, while the row waits for the echo that brings the
 * server's id. Matched rows appear in identities, and lines that were written but never shown to
 * have arrived appear in unconfirmed when the connection ends. The capabilities passed to joinA
 * choose between these paths, and the last tests cover the user identities read from server lines.
 */
#include <gtest/gtest.h>

#include "IRCClientSession.h"
#include "IRCClientTestPeer.h"
#include "support/Patterns.h"

namespace velkin::irc {
namespace {

constexpr const char* messagesIdA = "11111111-1111-4111-8111-111111111111";
// Not among the configured channels, so sends with this scope also pass the nickname that the line
// is addressed to.
constexpr const char* privateID = "44444444-4444-4444-8444-444444444444";

// An error result counts as false, so callers need not check for one before comparing.
bool endedAs(const Result<MessageWriteOutcome>& result, MessageWriteOutcome expected) {
    return result && *result == expected;
}

class IRCClientMessagesTest : public IRCClientSession {
protected:
    // Plays the server's side in the order the client needs: registration, then the JOIN, then the
    // client's own JOIN coming back, which makes it ask for the modes. Sending before the status
    // is joined ends as notWritten.
    void joinA(std::string_view capabilities) {
        start(configuration({channel(messagesIdA, "#a")}));
        registerWith(capabilities);
        ASSERT_TRUE(server.expectLine("JOIN #a"));
        server.send(":velkin!u@h JOIN #a");
        ASSERT_TRUE(server.expectLine("MODE #a"));
        ASSERT_TRUE(waitForStatus(messagesIdA, "joined"));
    }

    // Echoes are read after the send has already settled, so tests wait here before they index
    // into identities.
    void waitForIdentities(std::size_t count) {
        ASSERT_TRUE(loop.runUntil([&] { return identities.size() >= count; }));
    }
};

TEST_F(IRCClientMessagesTest, WithoutEchoMessageTheLineIsWrittenAsItIs) {
    joinA("");
    auto sent = client->sendMessage("hello there", messagesIdA, std::nullopt, std::nullopt, 7, false, true);
    EXPECT_EQ(server.nextLine(), "PRIVMSG #a :hello there");
    EXPECT_TRUE(endedAs(settle(std::move(sent)), MessageWriteOutcome::written));
    // No echo is expected without the capability, so no row is kept that nothing would ever
    // remove.
    EXPECT_TRUE(IRCClientTestPeer::outgoingEchoes(*client).pending().empty());
    // Our own line coming back is not an echo here: it is not consumed.
    EXPECT_FALSE(IRCClientTestPeer::receiveOwnEcho(
        *client, *model::IRCMessage::parse(":velkin!u@h PRIVMSG #a :hello there"), std::nullopt));
}

TEST_F(IRCClientMessagesTest, LabeledEchoAttachesTheServerIdentityToTheRow) {
    joinA("echo-message labeled-response message-tags batch");
    auto sent = client->sendMessage("hi", messagesIdA, std::nullopt, std::nullopt, 42, false, true);
    auto line = server.nextLine();
    ASSERT_TRUE(line);
    // The label is random, so the pattern checks its form, 36 hex digits and hyphens, and captures
    // it for the echo.
    const auto match = velkin::testing::matchWhole(*line, "@label=([0-9a-f-]{36}) PRIVMSG #a :hi");
    ASSERT_TRUE(match) << *line;
    EXPECT_TRUE(endedAs(settle(std::move(sent)), MessageWriteOutcome::written));
    // Written settles the future but not the row, which stays until the echo arrives.
    ASSERT_EQ(IRCClientTestPeer::outgoingEchoes(*client).pending().size(), 1u);

    // The echo names #A where the line went to #a. Channel names ignore case, and the row keeps
    // the scope it was sent with.
    server.send("@label=" + (*match)[1] + ";msgid=srv-1 :velkin!u@h PRIVMSG #A :hi");
    waitForIdentities(1);
    EXPECT_EQ(identities[0].messageId, 42);
    EXPECT_EQ(identities[0].scope, messagesIdA);
    EXPECT_EQ(identities[0].reference.serverId, "srv-1");
    EXPECT_TRUE(IRCClientTestPeer::outgoingEchoes(*client).pending().empty());
}

TEST_F(IRCClientMessagesTest, ReplyTagsFollowTheLabel) {
    joinA("echo-message labeled-response message-tags batch");
    // The last field is the server's id of the answered message and becomes the reply tag. Its
    // space would end the tag section, so it is written as the escape \s.
    model::MessageReplyTarget reply{1, "maya", "earlier", "abc def"};
    auto sent = client->sendMessage("yes", messagesIdA, std::nullopt, reply, 43, false, true);
    auto line = server.nextLine();
    ASSERT_TRUE(line);
    // The four backslashes in the literal are two in the pattern, which match the single backslash
    // on the wire.
    EXPECT_TRUE(velkin::testing::matchWhole(*line, "@label=[0-9a-f-]{36};\\+reply=abc\\\\sdef PRIVMSG #a :yes"))
        << *line;
    EXPECT_TRUE(endedAs(settle(std::move(sent)), MessageWriteOutcome::written));
}

TEST_F(IRCClientMessagesTest, UnlabeledEchoMatchesTheOldestRowByContent) {
    joinA("echo-message message-tags");
    auto first = client->sendMessage("one", messagesIdA, std::nullopt, std::nullopt, 1, false, true);
    // The scope is an id that the server never sees. The echo names maya, and the row leads back
    // to privateID.
    auto second = client->sendMessage("two", privateID, std::string("maya"), std::nullopt, 2, false, true);
    EXPECT_EQ(server.nextLine(), "PRIVMSG #a :one");
    EXPECT_EQ(server.nextLine(), "PRIVMSG maya :two");
    EXPECT_TRUE(endedAs(settle(std::move(first)), MessageWriteOutcome::written));
    EXPECT_TRUE(endedAs(settle(std::move(second)), MessageWriteOutcome::written));

    // No label is negotiated, so target and text pick the row: "one" to #a finds row 1 and "two"
    // to maya finds row 2, each taking its own msgid.
    server.send("@msgid=m1 :velkin!u@h PRIVMSG #a :one");
    server.send("@msgid=m2 :velkin!u@h PRIVMSG maya :two");
    waitForIdentities(2);
    EXPECT_EQ(identities[0].messageId, 1);
    EXPECT_EQ(identities[1].messageId, 2);
    EXPECT_EQ(identities[1].scope, privateID);
    EXPECT_EQ(identities[1].reference.serverId, "m2");
    // Each echo matched a waiting row, so matching by content is still considered dependable.
    EXPECT_TRUE(IRCClientTestPeer::outgoingEchoes(*client).unlabeledReliable());
}

TEST_F(IRCClientMessagesTest, EchoWithoutMessageTagsIsConsumedSilently) {
    joinA("echo-message");
    auto sent = client->sendMessage("plain", messagesIdA, std::nullopt, std::nullopt, 5, false, true);
    EXPECT_EQ(server.nextLine(), "PRIVMSG #a :plain");
    EXPECT_TRUE(endedAs(settle(std::move(sent)), MessageWriteOutcome::written));
    // True means the line was taken as an echo and must not be shown again. Without message-tags
    // it has no msgid, so the row goes and no identity is reported.
    EXPECT_TRUE(
        IRCClientTestPeer::receiveOwnEcho(*client, *model::IRCMessage::parse(":velkin!u@h PRIVMSG #a :plain"), std::nullopt));
    EXPECT_TRUE(identities.empty());
    EXPECT_TRUE(IRCClientTestPeer::outgoingEchoes(*client).pending().empty());
}

TEST_F(IRCClientMessagesTest, UnreachableTargetsAndCompositionErrors) {
    // Only started, not registered: the first send meets a client that is offline. After
    // registerWith the JOIN is left unanswered, so the second send meets a channel that is not
    // joined.
    start(configuration({channel(messagesIdA, "#a")}));
    auto offline = client->sendMessage("x", privateID, std::string("maya"), std::nullopt, 1, false, true);
    EXPECT_TRUE(endedAs(settle(std::move(offline)), MessageWriteOutcome::notWritten));
    registerWith();
    ASSERT_TRUE(server.expectLine("JOIN #a"));
    auto notJoined = client->sendMessage("x", messagesIdA, std::nullopt, std::nullopt, 1, false, true);
    EXPECT_TRUE(endedAs(settle(std::move(notJoined)), MessageWriteOutcome::notWritten));
    // The last argument turns multiline off, and only then is a line break an error in itself.
    EXPECT_EQ(client->validateMessage("two\nlines", "#a", std::nullopt, false).error().description,
              "Message must contain text without NUL or line breaks.");
    EXPECT_TRUE(client->validateMessage("fine", "#a", std::nullopt, false));
}

TEST_F(IRCClientMessagesTest, FailedWriteWithdrawsTheRow) {
    joinA("echo-message labeled-response batch");
    server.disconnect();
    ASSERT_TRUE(loop.runUntil([&] { return !client->registered(); }));
    // Enters at the write step, past the checks in sendMessage that would have stopped it offline.
    // The row added for the write has to be taken out again when the write fails, or it would wait
    // for an echo of a line never sent.
    auto row = IRCClientTestPeer::writeMessage(*client, "PRIVMSG #a :late", messagesIdA, 9);
    EXPECT_TRUE(endedAs(settle(std::move(row)), MessageWriteOutcome::notWritten));
    EXPECT_TRUE(IRCClientTestPeer::outgoingEchoes(*client).pending().empty());
}

// A connection that ends reports the written lines the server never showed it had; one whose
// write it had not yet seen end (stopped in the same turn) is not reported, and its send ends
// unconfirmed though the line still goes out ahead of the QUIT.
TEST_F(IRCClientMessagesTest, TheEndOfAConnectionReportsTheLinesInFlight) {
    joinA("echo-message message-tags");
    auto echoed = client->sendMessage("echoed", messagesIdA, std::nullopt, std::nullopt, 1, false, true);
    ASSERT_EQ(server.nextLine(), "PRIVMSG #a :echoed");
    EXPECT_TRUE(endedAs(settle(std::move(echoed)), MessageWriteOutcome::written));
    // Sent before the second message is written, so this echo vouches for message 1 only.
    server.send("@msgid=m1 :velkin!u@h PRIVMSG #a :echoed");
    auto lost = client->sendMessage("lost", messagesIdA, std::nullopt, std::nullopt, 2, false, true);
    ASSERT_EQ(server.nextLine(), "PRIVMSG #a :lost");
    EXPECT_TRUE(endedAs(settle(std::move(lost)), MessageWriteOutcome::written));
    // The client has to have read the echo before it stops, otherwise message 1 would be reported
    // along with message 2.
    waitForIdentities(1);

    // The loop does not run between this call and stop, so the client has not yet learned that the
    // write finished.
    auto unseen = client->sendMessage("unseen", messagesIdA, std::nullopt, std::nullopt, 3, false, true);
    client->stop();
    // One report holding message 2: message 1 was echoed, and message 3 is told through its own
    // future.
    EXPECT_EQ(unconfirmed, (std::vector<std::vector<std::int64_t>>{{2}}));
    auto ended = settle(std::move(unseen));
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, MessageWriteOutcome::unconfirmed);
    EXPECT_EQ(unconfirmed.size(), 1u);
}

// Without echoes only the heartbeat's PONG shows what the server read: the lines written before
// the last answered PING stay written, the ones after it (one written while that PING was still
// unanswered among them) are reported when the heartbeat gives the link up.
TEST_F(IRCClientMessagesTest, WithoutEchoMessageTheLinesAfterTheLastAnsweredPINGAreReportedAtTheEnd) {
    joinA("message-tags");
    // Takes each message to the written state, so what separates the three afterwards is only
    // their place relative to the PINGs.
    const auto send = [&](std::string_view text, std::int64_t id) {
        auto sent = client->sendMessage(text, messagesIdA, std::nullopt, std::nullopt, id, false, true);
        EXPECT_EQ(server.nextLine(), "PRIVMSG #a :" + std::string(text));
        EXPECT_TRUE(endedAs(settle(std::move(sent)), MessageWriteOutcome::written)) << text;
    };
    send("before the PING", 1);
    // The PING goes out after message 1 and before message 2. Its PONG therefore covers message 1
    // only, even though it arrives after message 2 was written.
    loop.advance(IRCClient::heartbeatInterval);
    ASSERT_EQ(server.nextLine(), "PING :velkin");
    send("while it waits", 2);
    // Our own line coming back and a refusal prove nothing on a server that does not echo.
    server.send(":velkin!u@h PRIVMSG #a :while it waits");
    server.send(":irc.test 404 velkin #a :Cannot send to channel");
    server.send(":irc.test PONG irc.test :velkin");
    server.send("PING :sync");
    ASSERT_EQ(server.nextLine(), "PONG :sync");  // every line above has been read by now
    loop.advance(IRCClient::heartbeatInterval);
    ASSERT_EQ(server.nextLine(), "PING :velkin");
    send("into the silence", 3);
    // Lines in doubt are reported only at the end of the connection, not while a PONG may still
    // come.
    EXPECT_TRUE(unconfirmed.empty());

    // The second PING got no answer for a whole interval, so the heartbeat closes the link.
    // Message 1 was covered by the first PONG, which leaves 2 and 3 in one report.
    loop.advance(IRCClient::heartbeatInterval);
    ASSERT_TRUE(loop.runUntil([&] { return !client->registered(); }));
    EXPECT_EQ(statuses.back(), (StatusReport{"reconnecting", "IRC heartbeat timed out. Retrying in 1s."}));
    EXPECT_EQ(unconfirmed, (std::vector<std::vector<std::int64_t>>{{2, 3}}));
}

TEST_F(IRCClientMessagesTest, OwnIdentityFollowsTheServer) {
    joinA("account-tag chghost");
    // The own JOIN carried user and host; account-tag without a tag means no account.
    ASSERT_TRUE(IRCClientTestPeer::ownIdentity(*client));
    EXPECT_EQ(*IRCClientTestPeer::ownIdentity(*client), (model::IRCUserIdentity{"velkin", "u", "h", std::nullopt}));

    // The target is "*", so the mask decides whom the numeric is about. It names velkin and
    // updates user, host and account; the next line names x and changes nothing.
    server.send(":irc.test 900 * velkin!vu@vhost alice :You are now logged in as alice");
    server.send(":irc.test 900 someone x!y@z bob :not us");
    // Replaces user and host and leaves the nickname and the account alice as they were.
    server.send("@account=alice :velkin!vu@vhost CHGHOST nu nhost");
    // The answer shows that all three lines have been read; the identity is compared only after
    // that.
    server.send("PING :sync");
    ASSERT_EQ(server.nextLine(), "PONG :sync");
    EXPECT_EQ(*IRCClientTestPeer::ownIdentity(*client), (model::IRCUserIdentity{"velkin", "nu", "nhost", "alice"}));
}

TEST_F(IRCClientMessagesTest, SenderIdentityTakesTheAccountTag) {
    joinA("account-tag");
    // An account tag of "*" means logged out and yields no account, not an account called "*".
    auto line = model::IRCMessage::parse("@account=* :maya!m@host PRIVMSG #a :hi");
    EXPECT_EQ(IRCClientTestPeer::userIdentity(*client, *line, "maya"),
              (model::IRCUserIdentity{"maya", "m", "host", std::nullopt}));
    line = model::IRCMessage::parse("@account=maya :maya!m@host PRIVMSG #a :hi");
    EXPECT_EQ(IRCClientTestPeer::userIdentity(*client, *line, "maya").account, "maya");
}

}  // namespace
}  // namespace velkin::irc

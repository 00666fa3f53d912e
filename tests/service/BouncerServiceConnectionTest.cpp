/*
 * Runs the bouncer service against a scripted IRC server on the loopback address and checks what
 * the service then shows: network state, stored lines, journal entries and read counts. A test
 * builds the service with one network pointed at that server, starts it, and plays the server's
 * half of the registration before sending any traffic. Service and server share one event loop, so
 * a test waits by running the loop until an effect is visible, and retry delays pass only when it
 * advances the loop's clock. Expectations about the journal compare a revision taken before the
 * step with the one after it.
 */
#include "core/service/BouncerService.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "core/platform/JSONWriter.h"
#include "service/BouncerServiceFixture.h"
#include "support/FakeIRCServer.h"

namespace velkin::service {
namespace {

class BouncerServiceConnectionTest : public testing::BouncerServiceFixture {
protected:
    // Built on the fixture's loop, so that running the loop moves both ends of the connection. As
    // a member of the derived class it is destroyed before anything the fixture owns.
    velkin::testing::FakeIRCServer server{loop};

    // Takes the fixture's network and redirects it: the port is read from the running server, TLS
    // is off so the exchange is plain IRC lines, and enabled is set because the tests start it
    // through startEnabledNetworks.
    model::NetworkConfiguration loopbackNetwork() {
        auto config = network("127.0.0.1");
        config.port = server.port();
        config.tls = false;
        config.enabled = true;
        return config;
    }

    // Compares wire names rather than enum values, so a misspelt status still compiles and simply
    // never matches. The result has to be asserted by the caller.
    bool waitForStatus(const std::string& networkId, const std::string& status) {
        return loop.runUntil([&] { return model::wireName(stateOf(networkId).status) == status; });
    }

    // Registers with the given capabilities acknowledged and confirms the join of every
    // channel named, in order, as the server would.
    void registerWith(const std::string& capabilities, const std::vector<std::string>& channels) {
        // A fatal assertion in a helper leaves only the helper, and the test body runs on. The
        // wait that follows each call in the tests is what then stops them.
        ASSERT_TRUE(server.waitForClient());
        ASSERT_EQ(server.nextLine(), "CAP LS 302");
        server.send(":irc.test CAP * LS :" + capabilities);
        auto request = server.expectPrefix("CAP REQ :");
        ASSERT_TRUE(request);
        // Acknowledges exactly what the client asked for, in its order: "CAP REQ :server-time"
        // loses its nine-character prefix and comes back as "ACK :server-time".
        server.send(":irc.test CAP velkin ACK :" + request->substr(std::string("CAP REQ :").size()));
        ASSERT_TRUE(server.expectLine("CAP END"));
        server.send(":irc.test 001 velkin :Welcome");
        server.send(":irc.test 376 velkin :End of MOTD");
        for (const auto& channel : channels) {
            ASSERT_TRUE(server.expectLine("JOIN " + channel));
            // The prefix carries the client's own nickname, which marks this as the confirmation
            // of its own join and not another user's arrival. The name list and its end marker
            // then follow, as on a real join.
            server.send(":velkin!v@host JOIN " + channel);
            server.send(":irc.test 353 velkin = " + channel + " :@velkin alice");
            server.send(":irc.test 366 velkin " + channel + " :End of NAMES");
        }
    }

    // Answers "missing" for a channel the network does not hold, so that a failed expectation can
    // be told from a channel that is held but "left".
    std::string channelStatus(const std::string& networkId, const std::string& channelId) {
        for (const auto& channel : stateOf(networkId).channels)
            if (channel.id == channelId) return std::string(model::wireName(channel.status));
        return "missing";
    }

    // The short registration for tests that save no channels. The empty capability list leaves
    // nothing to request, so CAP END is expected with no CAP REQ to acknowledge, and it stops at
    // the welcome, without the end of the MOTD.
    void registerClient() {
        ASSERT_TRUE(server.waitForClient());
        ASSERT_EQ(server.nextLine(), "CAP LS 302");
        server.send("CAP * LS :");
        ASSERT_TRUE(server.expectLine("CAP END"));
        server.send(":irc.test 001 velkin :Welcome");
    }
};

TEST_F(BouncerServiceConnectionTest, StartWritesConnectingAndConnectedLinesAndStopQuits) {
    auto config = loopbackNetwork();
    build({config});
    service->startEnabledNetworks();
    // The loop has not run since the start, so the status must already be set when
    // startEnabledNetworks returns.
    EXPECT_EQ(stateOf(config.id).status, model::ConnectionStatus::connecting);
    registerClient();
    ASSERT_TRUE(waitForStatus(config.id, "connected"));

    // The port appears in the "Connecting to" line only; the connected and disconnected lines name
    // just the host.
    const std::string endpoint = "127.0.0.1:" + std::to_string(server.port());
    // The server's own lines (the welcome) sit between the service's status lines.
    std::vector<std::string> ownLines;
    for (const auto& message : stored(config.id))
        if (message.sender == "Elvane") ownLines.push_back(message.text);
    EXPECT_EQ(ownLines,
              (std::vector<std::string>{"Connecting to " + endpoint + ".", "Connected to 127.0.0.1 as velkin."}));

    auto answered = service->disconnect(config.id);
    ASSERT_TRUE(answered) << answered.error().description;
    EXPECT_TRUE(server.expectLine("QUIT :Client disconnected"));
    // A requested disconnect ends in idle, whereas a connection lost from the server's side goes
    // to reconnecting with a retry scheduled.
    EXPECT_EQ(stateOf(config.id).status, model::ConnectionStatus::idle);
    EXPECT_EQ(storedTexts(config.id).back(), "Disconnected from 127.0.0.1.");
}

TEST_F(BouncerServiceConnectionTest, ConnectIsANoOpWhileActiveAndRefusesIdentityChanges) {
    auto config = loopbackNetwork();
    build({config});
    service->startEnabledNetworks();
    registerClient();
    ASSERT_TRUE(waitForStatus(config.id, "connected"));
    const auto revision = service->syncJournal().revision();

    // Naming the nickname already in use is no identity change, and nullopt leaves a field out of
    // the request, so this call succeeds. The equal revision shows that it journalled nothing, and
    // the count that it opened no second connection.
    auto same = service->connect(config.id, "velkin", std::nullopt, std::nullopt);
    ASSERT_TRUE(same) << same.error().description;
    EXPECT_EQ(service->syncJournal().revision(), revision);
    EXPECT_EQ(server.connectionCount(), 1u);

    // Each call changes a single field, so each refusal can be matched to the sentence for that
    // field.
    EXPECT_TRUE(testing::failsWith(service->connect(config.id, "other", std::nullopt, std::nullopt), 409,
                                   "Disconnect this network before changing its nickname."));
    EXPECT_TRUE(testing::failsWith(service->connect(config.id, std::nullopt, "New Name", std::nullopt), 409,
                                   "Disconnect this network before changing its real name."));
    EXPECT_TRUE(testing::failsWith(service->connect(config.id, std::nullopt, std::nullopt, "newident"), 409,
                                   "Disconnect this network before changing its ident."));
}

// While a retry runs, the failure that scheduled it stays the network's error: only the
// attempt's outcome, a welcome or another failure, replaces it. The status conversation still
// notes each attempt.
TEST_F(BouncerServiceConnectionTest, ARetryKeepsTheLastFailureInViewUntilItsOutcome) {
    auto config = loopbackNetwork();
    build({config});
    service->startEnabledNetworks();
    registerClient();
    ASSERT_TRUE(waitForStatus(config.id, "connected"));
    const std::string attempt = "Reconnecting to 127.0.0.1:" + std::to_string(server.port()) + ".";

    // The first drop hits a registered connection and the second an attempt that got no welcome,
    // so the delay grows from 1s to 2s instead of starting over.
    const std::vector<std::pair<std::chrono::seconds, std::string>> failures = {
        {std::chrono::seconds(1), "The IRC connection closed. Retrying in 1s."},
        {std::chrono::seconds(2), "The IRC connection closed. Retrying in 2s."},
    };
    for (const auto& [delay, reason] : failures) {
        SCOPED_TRACE(reason);
        server.disconnect();
        ASSERT_TRUE(loop.runUntil([&] { return stateOf(config.id).error == reason; }));
        // Taken once the failure is in the state, so that any later growth comes from the attempt
        // itself.
        const auto revision = service->syncJournal().revision();
        loop.advance(delay);
        ASSERT_TRUE(server.waitForClient());
        ASSERT_TRUE(loop.runUntil([&] { return storedTexts(config.id).back() == attempt; }));
        EXPECT_GT(service->syncJournal().revision(), revision);
        EXPECT_EQ(stateOf(config.id).status, model::ConnectionStatus::reconnecting);
        EXPECT_EQ(stateOf(config.id).error, reason);
        // Reading this line leaves the handshake right after the client's first line. The next
        // round can drop it there, and after the last round the registration is finished by hand
        // below, since registerClient would wait for a CAP LS already consumed.
        ASSERT_EQ(server.nextLine(), "CAP LS 302");
    }
    server.send("CAP * LS :");
    ASSERT_TRUE(server.expectLine("CAP END"));
    server.send(":irc.test 001 velkin :Welcome");
    ASSERT_TRUE(waitForStatus(config.id, "connected"));
    EXPECT_EQ(stateOf(config.id).error, std::nullopt);
}

TEST_F(BouncerServiceConnectionTest, ServerErrorIsShownWithSecretsRedacted) {
    auto config = loopbackNetwork();
    config.serverPassword = "hunter22";
    build({config});
    service->startEnabledNetworks();
    registerClient();
    ASSERT_TRUE(waitForStatus(config.id, "connected"));
    // The server repeats the network's configured password in its closing line, which is how it
    // could reach the state and the history.
    server.send("ERROR :Closing link: bad pass hunter22");
    ASSERT_TRUE(loop.runUntil([&] { return stateOf(config.id).status != model::ConnectionStatus::connected; }));
    auto state = stateOf(config.id);
    ASSERT_TRUE(state.error);
    EXPECT_EQ(state.error->find("hunter22"), std::string::npos);
    // Equality with the state's error carries the check above over to the stored line.
    EXPECT_EQ(storedTexts(config.id).back(), *state.error);
}

// An event line reaches devices on the live road as history reads it back: a reason drawn
// in box characters is plain text and runs on both, never laid out as art on one of them.
TEST_F(BouncerServiceConnectionTest, EventLineIsJournalledAsHistoryReadsItBack) {
    auto config = loopbackNetwork();
    const auto saved = channel("#velkin");
    config.channels = {saved};
    build({config});
    service->startEnabledNetworks();
    registerWith("message-tags server-time", {"#velkin"});
    ASSERT_TRUE(loop.runUntil([&] { return channelStatus(config.id, saved.id) == "joined"; }));

    std::string art;
    for (int i = 0; i < 60; ++i) art += "\u2550";
    // The reason is 62 characters long, 60 bars and two corners, which is 186 bytes in UTF-8 and
    // so fits well within one IRC line.
    server.send(":bob!b@host PART #velkin :\u2554" + art + "\u2557");
    // The client's own join is the first stored line and this PART the second.
    ASSERT_TRUE(loop.runUntil([&] { return stored(saved.id).size() == 2; }));

    auto page = service->history(saved.id, std::nullopt, 10);
    ASSERT_TRUE(page) << page.error().description;
    ASSERT_FALSE(page->messages.empty());
    const auto& read = page->messages.back();
    ASSERT_EQ(read.activity, "part");
    ASSERT_TRUE(read.formatting);
    EXPECT_FALSE(read.formatting->layout);
    std::optional<model::ChatMessage> journalled;
    // The journal holds several kinds of change; get_if yields null for the others, and the id
    // picks out the line that history returned.
    for (const auto& entry : service->syncJournal().entries())
        if (const auto* line = std::get_if<SyncJournal::Message>(&entry.change); line && line->message.id == read.id)
            journalled = line->message;
    ASSERT_TRUE(journalled);
    ASSERT_TRUE(journalled->formatting);
    // Comparing the written JSON covers every field that is serialised, without naming them one by
    // one.
    EXPECT_EQ(platform::json::written(*journalled->formatting), platform::json::written(*read.formatting));
}

TEST_F(BouncerServiceConnectionTest, SavedChannelIsJoinedAtTheWelcomeAndItsLinesAreStored) {
    auto config = loopbackNetwork();
    const auto saved = channel("#velkin");
    config.channels = {saved};
    build({config});
    service->startEnabledNetworks();
    // A saved channel counts as left until the server confirms the join.
    EXPECT_EQ(channelStatus(config.id, saved.id), "left");

    registerWith("message-tags server-time", {"#velkin"});
    ASSERT_TRUE(loop.runUntil([&] { return channelStatus(config.id, saved.id) == "joined"; }));

    // The two tagged lines differ on purpose: both carry a time, but only the first has a message
    // id and the client's nickname in its text.
    server.send("@time=2024-05-01T10:00:00.000Z;msgid=m1 :alice!a@host PRIVMSG #velkin :hello velkin");
    server.send("@time=2024-05-01T10:00:01.000Z :alice!a@host NOTICE #velkin :just chatting");
    server.send(":bob!b@host JOIN #velkin");
    server.send(":bob!b@host PART #velkin :bye");
    // Our own join comes first.
    ASSERT_TRUE(loop.runUntil([&] { return stored(saved.id).size() == 5; }));

    const auto lines = stored(saved.id);
    EXPECT_EQ(lines[0].sender, "velkin");
    EXPECT_EQ(lines[0].activity, "join");
    EXPECT_EQ(lines[1].sender, "alice");
    EXPECT_EQ(lines[1].text, "hello velkin");
    // The time comes from the server's tag, not from the loop's clock.
    EXPECT_EQ(lines[1].time, "2024-05-01T10:00:00.000Z");
    EXPECT_TRUE(lines[1].mention);
    EXPECT_FALSE(lines[1].outgoing);
    EXPECT_FALSE(lines[1].activity);
    EXPECT_EQ(lines[1].kind, model::MessageKind::plain);

    EXPECT_EQ(lines[2].sender, "alice");
    EXPECT_EQ(lines[2].time, "2024-05-01T10:00:01.000Z");
    EXPECT_FALSE(lines[2].mention);
    EXPECT_EQ(lines[2].kind, model::MessageKind::notice);

    EXPECT_EQ(lines[3].sender, "bob");
    EXPECT_EQ(lines[3].activity, "join");
    EXPECT_FALSE(lines[3].mention);
    EXPECT_EQ(lines[4].sender, "bob");
    EXPECT_EQ(lines[4].activity, "part");

    // The server's message id was kept, so later replies and edits can find the line.
    auto referenced = store->referencedMessage(saved.id, "m1");
    // Two checks: the first that the lookup itself worked, the second that it found a line.
    ASSERT_TRUE(referenced) << referenced.error().description;
    ASSERT_TRUE(*referenced);
    EXPECT_EQ((*referenced)->messageId, lines[1].id);

    auto readState = store->readState(saved.id);
    ASSERT_TRUE(readState);
    // The message and the notice count as unread; the joins and the part do not. Only "hello
    // velkin" names the user, hence one mention.
    EXPECT_EQ(readState->unreadCount, 2);
    EXPECT_EQ(readState->mentionCount, 1);
}

TEST_F(BouncerServiceConnectionTest, InvitationIsRecordedAndServerLinesReachTheStatusConversation) {
    auto config = loopbackNetwork();
    build({config});
    service->startEnabledNetworks();
    // With no channels to confirm, the helper ends after the MOTD.
    registerWith("server-time", {});
    ASSERT_TRUE(waitForStatus(config.id, "connected"));

    server.send(":alice!a@host INVITE velkin #elsewhere");
    ASSERT_TRUE(loop.runUntil([&] { return !stateOf(config.id).channelInvitations.empty(); }));
    const auto invitation = stateOf(config.id).channelInvitations.front();
    EXPECT_EQ(invitation.channel, "#elsewhere");
    EXPECT_EQ(invitation.invitedBy, "alice");

    server.send(":irc.test NOTICE velkin :Server going down soon");
    ASSERT_TRUE(loop.runUntil([&] {
        // Kept in a named variable because the iterator from find must not outlive the list it
        // points into.
        auto texts = storedTexts(config.id);
        return std::ranges::find(texts, "Server going down soon") != texts.end();
    }));
}

}  // namespace
}  // namespace velkin::service

// The client's channel joins and its send road against a real InspIRCd on loopback, with a
// scripted second user preparing channels and listening. The client's loop runs manual
// time: the server's replies come in real time, the client's own timers only move when a
// test advances them.

#include <algorithm>

#include <gtest/gtest.h>

#include "core/irc/IRCClient.h"
#include "core/model/ConnectCommand.h"
#include "core/platform/JSON.h"
#include "irc/IRCClientTestPeer.h"
#include "support/IRCClientRecorder.h"
#include "support/IRCTestUser.h"
#include "support/InspIRCd.h"

namespace velkin::irc {
namespace {

using namespace std::chrono_literals;
using velkin::testing::InspIRCd;
using velkin::testing::IRCTestUser;

// The ids stand for saved memberships; laterID is left out of the configuration and used for a
// channel joined while the client is already connected.
constexpr const char* keyedID = "11111111-1111-4111-8111-111111111111";
constexpr const char* openID = "22222222-2222-4222-8222-222222222222";
constexpr const char* laterID = "33333333-3333-4333-8333-333333333333";

// A default-made value stands for "no report yet" where a test needs a status or an error to
// compare or print.
struct ChannelReport {
    std::string id;
    std::string status;
    std::optional<std::string> error;
};

// Holds the server process, the scripted second user and the client under test, and records what
// the client reports. Call startServer before startClient, because both the peer and the client
// need the port of the running server.
class IRCClientInspIRCdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp keeps the test body from running, so a machine without the server
        // shows skipped tests and not failures.
        if (!InspIRCd::available()) GTEST_SKIP() << "inspircd is not installed";
    }

    // Declared first and so destroyed last: the peer and the client are built on this loop and
    // must not outlive it.
    platform::Loop loop{platform::Loop::Time::manual};
    std::unique_ptr<InspIRCd> server;
    std::unique_ptr<IRCTestUser> peer;
    std::unique_ptr<IRCClient> client;

    std::vector<ChannelReport> channelReports;
    std::vector<std::pair<std::string, std::optional<channels::ChannelJoinFailure>>> failures;
    std::vector<std::pair<std::string, std::optional<std::string>>> keyChanges;
    // One entry for each sent message that was given a server reference: the local row id, the
    // scope and the reference.
    std::vector<std::tuple<std::int64_t, std::string, model::IRCMessageReference>> identities;
    std::vector<std::string> reportedTexts;  // every chat text reported, own or not
    std::vector<std::string> connectCommands;
    // Holds the newest error and is not cleared by a later status without one. Still empty at the
    // end of a test, it shows that no status carried an error.
    std::optional<std::string> lastStatusError;

    // Starts the server and the peer (who takes the given capabilities).
    void startServer(InspIRCd::Options options = {}, std::string peerCapabilities = "") {
        server = std::make_unique<InspIRCd>(std::move(options));
        ASSERT_TRUE(server->start());
        // Connects after the server has started, as the port is known from then on. The
        // capabilities decide what the peer can see: without message-tags it gets no msgid to
        // compare.
        peer = std::make_unique<IRCTestUser>(loop, IRCTestUser::Options{.nick = "peer", .capabilities = peerCapabilities});
        ASSERT_TRUE(peer->connect(server->port()));
    }

    // Channels built here are enabled, so the client joins them by itself after registering.
    static model::ChannelConfiguration channel(std::string id, std::string name,
                                               std::optional<std::string> key = std::nullopt) {
        return {std::move(id), std::move(name), true, std::move(key)};
    }

    // Builds the recorder given to the client. Each handler copies its event into a field of the
    // fixture, and those that return a Status report success, so the client goes on as if the
    // service had stored the event.
    std::shared_ptr<velkin::testing::IRCClientRecorder> callbacks() {
        auto c = std::make_shared<velkin::testing::IRCClientRecorder>();
        c->onStatus = [this](const irc::StatusChange& event) {
            const auto& error = event.error;
            if (error) lastStatusError = error;
        };
        c->onMembership = [this](const irc::MembershipChange& event) {
            const auto& id = event.conversationId;
            const auto& status = event.status;
            const auto& error = event.error;
            channelReports.push_back({id, std::string(model::wireName(status)), error});
        };
        c->onJoinFailure = [this](const irc::JoinFailureChange& event) {
            const auto& id = event.conversationId;
            const auto& failure = event.failure;
            failures.emplace_back(id, failure);
        };
        c->onChannelKeyChanged = [this](const irc::ChannelKeyChange& event) {
            const auto& id = event.conversationId;
            const auto& key = event.key;
            keyChanges.emplace_back(id, key);
            // An error returned here would turn the client off instead of completing the join,
            // because an accepted key has to be stored for reconnecting.
            return Status{};
        };
        c->onOutgoingIdentity = [this](const irc::OutgoingIdentity& event) {
            const auto& id = event.localMessageId;
            const auto& scope = event.scope;
            const auto& r = event.reference;
            identities.emplace_back(id, scope, r);
            return Status{};
        };
        // Channel lines, direct lines and notices all go into the one list. A test can then show
        // that an echo was reported on none of the three ways by comparing the whole list.
        c->onChannelLine = [this](const irc::ChannelLine& event) {
            const auto& text = event.text;
            reportedTexts.push_back(text);
            return Status{};
        };
        c->onDirectLine = [this](const irc::DirectLine& event) {
            const auto& text = event.text;
            reportedTexts.push_back(text);
            return Status{};
        };
        c->onPrivateNotice = [this](const irc::PrivateNotice& event) {
            const auto& text = event.text;
            reportedTexts.push_back(text);
            return Status{};
        };
        // The service's way of carrying out a message command: its PRIVMSG is written.
        c->onConnectCommand = [this](const std::string& command, IRCClient& self) -> Future<void> {
            connectCommands.push_back(command);
            // "/msg peer first command" is written as "PRIVMSG peer :first command". A command
            // that holds no message is written as it stands.
            if (auto message = model::ConnectCommand::outgoingMessage(command))
                return self.write("PRIVMSG " + message->target + " :" + message->text);
            return self.write(command);
        };
        return c;
    }

    void startClient(std::vector<model::ChannelConfiguration> channels,
                     std::optional<std::vector<std::string>> commands = std::nullopt) {
        model::NetworkConfiguration config;
        config.id = "5b0e8b9c-1f7a-4c1e-9d55-0a8f3c2b7e61";
        config.host = "127.0.0.1";
        // Read from the running server, so startServer must have succeeded by now.
        config.port = server->port();
        config.tls = false;
        config.nick = "velkin";
        config.channels = std::move(channels);
        config.connectCommands = std::move(commands);
        client = std::make_unique<IRCClient>(config, loop, nullptr, std::nullopt, callbacks());
        // Registration and joins happen later, while the loop runs, so a test has to wait for a
        // report before it looks at the result.
        client->connect();
    }

    // Searches from the newest report backwards, so the first match is the current state of that
    // membership. The result is a copy and stays valid when more reports are added.
    std::optional<ChannelReport> lastReport(std::string_view id) const {
        for (auto it = channelReports.rbegin(); it != channelReports.rend(); ++it)
            if (it->id == id) return *it;
        return std::nullopt;
    }

    // Looks at the newest report only. It returns at once if the status is already there, and it
    // does not find a status that a later report has replaced.
    bool waitForChannel(std::string_view id, std::string_view status) {
        return loop.runUntil([&] {
            auto last = lastReport(id);
            return last && last->status == status;
        });
    }

    // Waits until the peer sees a line of ours satisfying `match`.
    std::optional<model::IRCMessage> peerSees(std::string_view command, std::function<bool(const model::IRCMessage&)> match = {}) {
        // The sender check leaves out the peer's own lines and those of the server. An empty match
        // accepts the first line with the right command.
        return peer->waitForMessage([&](const model::IRCMessage& m) {
            return m.sender() == "velkin" && m.command == command && (!match || match(m));
        });
    }

    // A round trip through the server: once the peer's private line reaches the client,
    // everything the server sent the client before it has been handled.
    void syncWithPeer(const std::string& marker) {
        // The marker must be a text not used before in the test. The whole list is searched, so a
        // repeated one would be found at once and nothing would have been waited for.
        peer->say("velkin", marker);
        ASSERT_TRUE(loop.runUntil([&] { return std::ranges::find(reportedTexts, marker) != reportedTexts.end(); }));
    }
};

TEST_F(IRCClientInspIRCdTest, JoinsSavedChannelsWithTheirKeysAndSavesAnAcceptedKey) {
    startServer();
    ASSERT_TRUE(peer->join("#keyed"));
    // The peer created the channel by joining it first and is its operator, which it must be to
    // set a key.
    peer->send("MODE #keyed +k sekrit");
    // The server's echo of the mode shows that the key is in force. A client started earlier could
    // get in without it, and the test would prove nothing.
    ASSERT_TRUE(peer->waitForLine([](std::string_view l) { return l.find("MODE #keyed +k") != l.npos; }));

    startClient({channel(keyedID, "#keyed", "sekrit"), channel(openID, "#open")});
    ASSERT_TRUE(waitForChannel(keyedID, "joined")) << lastReport(keyedID).value_or(ChannelReport{}).error.value_or("");
    ASSERT_TRUE(waitForChannel(openID, "joined"));
    // The peer sits in the channel and sees the client arrive, so the join is confirmed from
    // outside and not just by the client's own report.
    EXPECT_TRUE(peerSees("JOIN", [](const model::IRCMessage& m) { return m.parameters[0] == "#keyed"; }));
    // The key the join carried is the one saved: nothing to save again.
    EXPECT_TRUE(keyChanges.empty());


    // A key given for a join is saved for reconnecting once the server accepts it.
    ASSERT_TRUE(peer->join("#later"));
    peer->send("MODE #later +k fresh");
    ASSERT_TRUE(peer->waitForLine([](std::string_view l) { return l.find("MODE #later +k") != l.npos; }));
    // #later is not in the configuration, so the key reaches the client with this call alone. The
    // server's acceptance then causes the single key change checked below.
    ASSERT_TRUE(client->join(channel(laterID, "#later"), "fresh"));
    ASSERT_TRUE(waitForChannel(laterID, "joined"));
    EXPECT_EQ(keyChanges, (std::vector<std::pair<std::string, std::optional<std::string>>>{{laterID, "fresh"}}));
    EXPECT_EQ(client->configuration().channels.size(), 2u);  // a device join is saved by the service, not here
}

// One way to keep the client out, with the numeric and the failure code it must lead to. A key is
// needed just where the refusal is about a wrong one.
struct InspIRCdRefusalCase {
    const char* mode;                  // set by the peer on the channel before the client joins
    std::optional<std::string> key;    // the client's saved key
    const char* numeric;               // the server's refusal
    const char* code;
};

class IRCClientInspIRCdRefusalTest : public IRCClientInspIRCdTest,
                                     public ::testing::WithParamInterface<InspIRCdRefusalCase> {};

TEST_P(IRCClientInspIRCdRefusalTest, RefusedJoinReportsItsSentence) {
    const auto& c = GetParam();
    startServer();
    ASSERT_TRUE(peer->join("#guarded"));
    peer->send(std::string("MODE #guarded ") + c.mode);
    // The client must not try the channel before the mode is set, or it would be let in.
    ASSERT_TRUE(peer->waitForLine([](std::string_view l) { return l.find(" MODE #guarded ") != l.npos; }));

    startClient({channel(keyedID, "#guarded", c.key)});
    ASSERT_TRUE(waitForChannel(keyedID, "error"));
    // The expected failure and sentence come from the client's own table, looked up by the
    // numeric. The code is compared with the case's own value as well, so a wrong table entry
    // cannot agree with itself unnoticed.
    auto [failure, sentence] = channels::ChannelJoinFailure::refusal(c.numeric);
    EXPECT_EQ(failure.code, c.code);
    EXPECT_EQ(lastReport(keyedID)->error, sentence);
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.back().second, failure);
    // The refusal does not leave the join pending: the membership is free for a retry.
    EXPECT_TRUE(client->validateJoin("#guarded", std::nullopt));
    // Checked in addition to validateJoin: no attempt is left that a later answer from the server
    // could be matched to.
    EXPECT_EQ(client->pendingJoin("#guarded"), nullptr);
}

// Each mode shuts out the client in its own way: "+k right" against the saved key "wrong", a ban
// that matches the nickname velkin, and "+l 1", where the peer already takes the single place.
INSTANTIATE_TEST_SUITE_P(Modes, IRCClientInspIRCdRefusalTest,
                         ::testing::Values(InspIRCdRefusalCase{"+k right", "wrong", "475", "password"},
                                           InspIRCdRefusalCase{"+i", std::nullopt, "473", "inviteOnly"},
                                           InspIRCdRefusalCase{"+b velkin!*@*", std::nullopt, "474", "banned"},
                                           InspIRCdRefusalCase{"+l 1", std::nullopt, "471", "full"}),
                         [](const auto& info) { return std::string(info.param.code); });

class IRCClientInspIRCdEchoTest : public IRCClientInspIRCdTest, public ::testing::WithParamInterface<bool> {};

// With echo-message the server's echo binds the sent row to the server's msgid (the one
// the peer sees); without it the line is simply sent. Either way it is not reported back.
TEST_P(IRCClientInspIRCdEchoTest, SentMessageIsMatchedToItsEcho) {
    const bool echo = GetParam();
    InspIRCd::Options options;
    // Without this module the server does not offer echo-message, so the client registers without
    // it and must finish a send with no echo to wait for.
    if (!echo) options.withoutModules = {"ircv3_echomessage"};
    // message-tags lets the peer see the msgid of the line, the value that the client's reference
    // is compared with below.
    startServer(options, "message-tags");
    ASSERT_TRUE(peer->join("#room"));
    startClient({channel(openID, "#room")});
    ASSERT_TRUE(waitForChannel(openID, "joined"));
    // Makes sure the run really tests what its parameter says, whatever the server's build offers
    // by default.
    EXPECT_EQ(client->registration().enabledCapabilities().contains("echo-message"), echo);

    std::optional<Result<MessageWriteOutcome>> written;
    // 42 is the local id of the sent row. It has to come back with the identity, which ties the
    // server's msgid to that row.
    client->sendMessage("hello room", openID, std::nullopt, std::nullopt, 42, false, false)
        .onSettled([&](Result<MessageWriteOutcome> s) { written = std::move(s); });
    ASSERT_TRUE(loop.runUntil([&] { return written.has_value(); }));
    ASSERT_TRUE(*written);
    EXPECT_EQ(**written, MessageWriteOutcome::written);

    auto heard = peerSees("PRIVMSG");
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->parameters, (std::vector<std::string>{"#room", "hello room"}));
    ASSERT_TRUE(heard->tags.contains("msgid"));

    // The echo, if there is one, was sent to the client before this marker. Once the marker is
    // reported the echo has been handled too, and the checks that follow are not early.
    syncWithPeer("sync");
    EXPECT_EQ(reportedTexts, std::vector<std::string>{"sync"});
    // Without an echo the client learns no msgid, so there is nothing to bind to the row and the
    // remaining checks do not apply.
    if (!echo) {
        EXPECT_TRUE(identities.empty());
        return;
    }
    ASSERT_EQ(identities.size(), 1u);
    const auto& [rowId, scope, reference] = identities[0];
    EXPECT_EQ(rowId, 42);
    EXPECT_EQ(scope, openID);
    EXPECT_EQ(reference.serverId, heard->tags.at("msgid"));
    // The matched message has left the list of those waiting. If it stayed, a later line with the
    // same text could be taken for its echo.
    EXPECT_TRUE(IRCClientTestPeer::outgoingEchoes(*client).pending().empty());
}

INSTANTIATE_TEST_SUITE_P(EchoMessage, IRCClientInspIRCdEchoTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Enabled" : "Disabled"; });

TEST_F(IRCClientInspIRCdTest, ConnectCommandsRunThenChannelsAreJoinedAndEchoesSwallowed) {
    startServer();
    // One command in the slash form and one as a raw line; both must reach the peer as a PRIVMSG.
    startClient({channel(openID, "#after")}, std::vector<std::string>{"/msg peer first command", "PRIVMSG peer :second command"});
    ASSERT_TRUE(loop.runUntil([&] { return connectCommands.size() == 1; }));
    // The next command waits a second of the client's clock, and the channels wait for the last.
    ASSERT_TRUE(peer->waitForMessage([](const model::IRCMessage& m) { return m.command == "PRIVMSG"; }));
    // The peer already has the first message, and still no second command has run: the clock
    // stands still, so the pause between them cannot end by itself.
    EXPECT_EQ(connectCommands.size(), 1u);
    EXPECT_EQ(lastReport(openID).value_or(ChannelReport{}).status, "left");
    loop.advance(1s);
    ASSERT_TRUE(loop.runUntil([&] { return connectCommands.size() == 2; }));
    ASSERT_TRUE(peerSees("PRIVMSG", [](const model::IRCMessage& m) { return m.parameters[1] == "second command"; }));
    // The last command is followed by a pause as well, so the join needs this second step of the
    // clock.
    loop.advance(1s);
    ASSERT_TRUE(waitForChannel(openID, "joined"));

    ASSERT_TRUE(client->registration().enabledCapabilities().contains("echo-message"));
    // The echoes of both commands came before the marker. They must not show up as chat, which
    // leaves "sync" as the only reported text.
    syncWithPeer("sync");
    EXPECT_EQ(reportedTexts, std::vector<std::string>{"sync"});
    EXPECT_EQ(lastStatusError, std::nullopt);
}

}  // namespace
}  // namespace velkin::irc

namespace velkin::irc {
namespace {

// Adds channel management to the fixture and goes through the same JSON request that a device
// would send, so parsing is covered too.
class IRCClientInspIRCdManageTest : public IRCClientInspIRCdTest {
protected:
    // Turns the outcome into one string for comparison: "ok", the error's status followed by its
    // description, or "pending" if no answer came while the loop ran. The fields are put into the
    // body as they are, so they must already be valid JSON.
    std::string manage(std::string action, std::string fields) {
        auto body = R"({"networkId":"n","conversationId":")" + std::string(openID) + R"(","action":")" + action + "\"," +
                    fields + "}";
        auto request = model::ChannelManagementRequest::fromJSON(*platform::json::parse(body));
        EXPECT_TRUE(request) << body;
        std::optional<Status> result;
        client->manageChannel(*request).onSettled([&](Status s) { result = std::move(s); });
        if (!loop.runUntil([&] { return result.has_value(); })) return "pending";
        return *result ? "ok" : std::to_string(result->error().status) + " " + result->error().description;
    }
};

TEST_F(IRCClientInspIRCdManageTest, ActionsAreSeenByOthersAndConfirmedByTheServer) {
    startServer();
    ASSERT_TRUE(peer->join("#ops"));
    startClient({channel(openID, "#ops")});
    ASSERT_TRUE(waitForChannel(openID, "joined"));
    // The peer created the channel and is its operator, so it can pass that status on. The
    // client's own actions below depend on it.
    peer->send("MODE #ops +o velkin");
    // Reads the client's prefixes from its own member list. "?" stands for a missing row, so that
    // "not listed" is not mistaken for "listed without a prefix", which the last step waits for.
    auto ownPrefixes = [&] {
        for (const auto& row : client->members(openID).value_or(channels::ChannelMembers{}).items)
            if (row.nickname == "velkin") return row.prefixes;
        return std::string("?");
    };
    ASSERT_TRUE(loop.runUntil([&] { return ownPrefixes() == "@"; }));

    // Checks the end of the line and its sender, as the host part in between varies. A server may
    // write the last parameter with or without a colon, so callers try both forms.
    auto seen = [&](std::string_view line) {
        return peer->waitForLine([&](std::string_view l) { return l.ends_with(line) && l.starts_with(":velkin!"); }).has_value();
    };
    EXPECT_EQ(manage("moderated", R"("enabled":true)"), "ok");
    EXPECT_TRUE(seen("MODE #ops :+m") || seen("MODE #ops +m"));
    EXPECT_EQ(manage("voice", R"("nickname":"peer")"), "ok");
    EXPECT_TRUE(seen("MODE #ops +v :peer") || seen("MODE #ops +v peer"));

    // Texts past the server's limits are confirmed as the server cut them.
    const std::string topic(400, 't');
    // 400 characters are sent and the server keeps 307. The change is confirmed although the topic
    // that comes back differs from the one asked for; a strict comparison would leave the request
    // without an answer.
    EXPECT_EQ(manage("topic", R"("text":")" + topic + "\""), "ok");
    ASSERT_TRUE(client->membershipWithID(openID));
    EXPECT_EQ(client->membershipWithID(openID)->topic.value ? client->membershipWithID(openID)->topic.value->text : "",
              std::string(307, 't'));
    const std::string key(40, 'k');
    EXPECT_EQ(manage("key", R"("enabled":true,"text":")" + key + "\""), "ok");
    // Of 40 characters the server keeps 32. The client must remember this shortened key, since it
    // is the one in force on the channel.
    EXPECT_EQ(client->membershipWithID(openID)->joinKey, std::optional<std::string>(std::string(32, 'k')));
    EXPECT_EQ(manage("key", R"("enabled":false)"), "ok");

    // Without operator status the server refuses.
    peer->send("MODE #ops -o velkin");
    // Waits until the client has seen its operator status go. The request sent next then meets a
    // state both sides agree on.
    ASSERT_TRUE(loop.runUntil([&] { return ownPrefixes().empty(); }));
    EXPECT_EQ(manage("topic", R"("text":"nope")"), "403 You cannot edit this channel's topic with your current privileges.");
}

}  // namespace
}  // namespace velkin::irc

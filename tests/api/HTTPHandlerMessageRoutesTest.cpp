// The message and channel routes over a service whose network is connected to a scripted
// IRC server, so that what a route makes the bouncer write is seen on the wire.

#include "core/api/HTTPHandler.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "api/HTTPHandlerHarness.h"
#include "core/api/DeviceAccess.h"
#include "service/BouncerServiceLiveFixture.h"
#include "support/StateReference.h"

namespace velkin::api {
namespace {

using testing::HandlerHarness;
using velkin::testing::ParsedReply;

// The default id for sends. Sending it again with the same text is a repeat, and with other text a
// conflict, so a test that wants a second message must pass its own id.
constexpr std::string_view clientId = "6f1c2a34-9b7d-4e21-8a55-0c3d2e1f4a6b";

class HTTPHandlerMessageRoutesTest : public service::testing::BouncerServiceLiveFixture {
protected:
    HandlerHarness harness{loop, [this] { return service.get(); }};

    void TearDown() override {
        // Handlers are dropped while the service they point to is still there; the base class
        // takes down the rest afterwards.
        harness.connections.clear();
        BouncerServiceLiveFixture::TearDown();
    }

    // Leaving out the id reuses the shared clientId, which is how the repeat test builds an
    // identical request.
    std::string sendBody(std::string_view text, std::string_view id = clientId) const {
        boost::json::object body{{"clientId", id}, {"conversationId", channel.id}, {"text", text}};
        return boost::json::serialize(body);
    }

    // Waits for the reply of a route that answers later.
    ParsedReply waitForReply(testing::Connection& connection) {
        // Runs the loop until the first write. If none comes in time, the check fails without
        // ending the test and the caller receives a default reply.
        EXPECT_TRUE(loop.runUntil([&] { return connection.channel.writes > 0; }));
        return connection.reply().value_or(ParsedReply{});
    }

    // Turns the whole state into text so that two moments can be compared with one string
    // comparison. A state that cannot be read fails the check and yields an empty string.
    std::string snapshot() {
        auto state = service->state();
        EXPECT_TRUE(state);
        return state ? boost::json::serialize(velkin::testing::referenceJSON(*state)) : std::string();
    }

    // Makes the bouncer write a probe line and checks that no message, join or part went
    // out between `mark` (a transcript length) and the probe.
    void expectNothingWrittenSince(std::size_t mark) {
        // The connection carries lines in order, so once the server has the probe, anything the
        // bouncer wrote earlier is already in the transcript. The probe has its own client id, so
        // it is not taken for a repeat of a message under test. It also stores a row, so callers
        // compare row counts before calling this.
        auto probe = settle(sendMessage(model::SendRequest{"0d6c4f1e-2b3a-4c5d-8e9f-a0b1c2d3e4f5", channel.id, "probe"}));
        ASSERT_TRUE(probe) << probe.error().description;
        ASSERT_TRUE(server.expectLine("PRIVMSG #velkin :probe"));
        const auto& lines = server.transcript();
        for (auto i = mark; i + 1 < lines.size(); ++i)
            for (std::string_view command : {"PRIVMSG ", "JOIN ", "PART "})
                EXPECT_FALSE(lines[i].starts_with(command)) << lines[i];
    }
};

// MARK: refusals

struct Refusal {
    std::string name;
    std::string target;
    std::string body;  // "$CHANNEL" and "$NETWORK" stand for the live ids
    // No value leaves the choice to the harness, while an empty string sends the body without the
    // header.
    std::optional<std::string> contentType;
    int status;
    std::string sentence;

    // GoogleTest finds this function by argument lookup and prints the case name instead of the
    // raw bytes of the struct.
    friend void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }
};

class HTTPHandlerMessageRefusalTest : public HTTPHandlerMessageRoutesTest,
                                      public ::testing::WithParamInterface<Refusal> {
protected:
    // The table is written before the live ids are known, so the marks are replaced when the test
    // runs. Each pass replaces one occurrence and searches again from the start, which ends only
    // because the ids themselves do not contain the marks.
    std::string resolved(std::string text) const {
        for (auto [mark, value] : {std::pair{std::string("$CHANNEL"), channel.id}, std::pair{std::string("$NETWORK"), config.id}})
            for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
                text.replace(at, mark.size(), value);
        return text;
    }
};

TEST_P(HTTPHandlerMessageRefusalTest, AnswersTheSentenceAndChangesNothing) {
    connect();
    const auto& c = GetParam();
    // The baselines are taken after connect(), so the lines and state changes of connecting are
    // not blamed on the refused request.
    const auto mark = server.transcript().size();
    const auto before = snapshot();
    const auto rows = stored(channel.id).size();
    // Only ready work is run here, so each refusal in the table has to come without any line from
    // the server.
    auto reply = harness.answer("POST", c.target, resolved(c.body), c.contentType);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(HandlerHarness::error(reply), c.sentence);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(stored(channel.id).size(), rows);
    // Must stay last: the probe it sends adds a row and would upset the two comparisons above.
    expectNothingWrittenSince(mark);
}

// A well-formed UUID that names nothing, so a request gets past the format checks and fails on the
// lookup.
const std::string unknownId = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";
// The body is complete and valid once the mark is replaced, so the cases that use it can only be
// refused for their content type.
const std::string sendJSON = R"({"clientId":")" + std::string(clientId) + R"(","conversationId":"$CHANNEL","text":"hi"})";
const std::string invalidJSON = "Invalid JSON request or missing fields.";
const std::string contentTypeSentence = "Content-Type must be application/json.";
const std::string unknownConversation = "Unknown conversation. Refresh before using this conversation.";

// Malformed or disallowed requests expect 400, and well-formed ids that name nothing expect 409.
// Some rows also pin the order of checks: PrepareQueryBeforeBody sends the broken body "{" and
// still expects the query sentence, so the query is looked at before the JSON.
// SendUnknownConversation and JoinUnknownNetwork carry a query and expect the lookup sentence, so
// those routes do not object to one. SendToStatus uses the network's own id as the conversation,
// which names the read-only status view.
INSTANTIATE_TEST_SUITE_P(
    Routes, HTTPHandlerMessageRefusalTest,
    ::testing::Values(
        Refusal{"SendWithoutContentType", "/v2/messages", sendJSON, "", 400, contentTypeSentence},
        Refusal{"SendAsText", "/v2/messages", sendJSON, "text/plain", 400, contentTypeSentence},
        Refusal{"SendWithoutText", "/v2/messages", R"({"clientId":")" + std::string(clientId) +
                                                       R"(","conversationId":"$CHANNEL"})",
                std::nullopt, 400, invalidJSON},
        Refusal{"SendArray", "/v2/messages", "[]", std::nullopt, 400, invalidJSON},
        Refusal{"SendBadClientId", "/v2/messages", R"({"clientId":"x","conversationId":"$CHANNEL","text":"hi"})",
                std::nullopt, 400, "clientId must be a UUID."},
        Refusal{"SendUnknownConversation", "/v2/messages?ignored",
                R"({"clientId":")" + std::string(clientId) + R"(","conversationId":")" + unknownId +
                    R"(","text":"hi"})",
                std::nullopt, 409, unknownConversation},
        Refusal{"SendToStatus", "/v2/messages",
                R"({"clientId":")" + std::string(clientId) + R"(","conversationId":"$NETWORK","text":"hi"})",
                std::nullopt, 400, "Network status is read-only. Choose a channel or person to send a message."},
        Refusal{"PrepareWithQuery", "/v2/messages/prepare?x=1", R"({"conversationId":"$CHANNEL","text":"a\nb"})",
                std::nullopt, 400, "Message preparation does not accept query parameters."},
        Refusal{"PrepareQueryBeforeBody", "/v2/messages/prepare?x", "{", std::nullopt, 400,
                "Message preparation does not accept query parameters."},
        Refusal{"PrepareWithoutText", "/v2/messages/prepare", R"({"conversationId":"$CHANNEL"})", std::nullopt, 400,
                invalidJSON},
        Refusal{"PrepareUnknownConversation", "/v2/messages/prepare",
                R"({"conversationId":")" + unknownId + R"(","text":"a"})", std::nullopt, 409, unknownConversation},
        Refusal{"JoinWithoutChannel", "/v2/channels/join", R"({"networkId":"$NETWORK"})", std::nullopt, 400,
                invalidJSON},
        Refusal{"JoinUnknownNetwork", "/v2/channels/join?x=1", R"({"networkId":")" + unknownId + R"(","channel":"#a"})",
                std::nullopt, 409, "Unknown network."},
        Refusal{"JoinBadName", "/v2/channels/join", R"({"networkId":"$NETWORK","channel":"velkin"})", std::nullopt, 400,
                "Use one channel beginning with # or &, up to 50 bytes, without spaces, commas, or colons."},
        Refusal{"CommandWithoutText", "/v2/commands", R"({"networkId":"$NETWORK","clientId":")" + std::string(clientId) + R"("})",
                std::nullopt, 400, invalidJSON},
        Refusal{"CommandUnknownNetwork", "/v2/commands",
                R"({"networkId":")" + unknownId + R"(","clientId":")" + std::string(clientId) + R"(","text":"/help"})",
                std::nullopt, 409, "Unknown network."},
        // A typed account registration never goes out in the clear.
        Refusal{"CommandRegisterOnPlaintext", "/v2/commands",
                R"({"networkId":"$NETWORK","clientId":")" + std::string(clientId) +
                    R"(","text":"/register * * hunter2"})",
                std::nullopt, 400, "Account registration requires a secure TLS connection."},
        Refusal{"LeaveWithoutConversation", "/v2/channels/leave", "{}", std::nullopt, 400, invalidJSON},
        Refusal{"LeaveAsText", "/v2/channels/leave", R"({"conversationId":"$CHANNEL"})", "text/plain", 400,
                contentTypeSentence},
        Refusal{"LeaveUnknownConversation", "/v2/channels/leave", R"({"conversationId":")" + unknownId + R"("})",
                std::nullopt, 409, "Unknown conversation. Refresh before sending or changing this channel."}),
    [](const auto& info) { return info.param.name; });

// MARK: commands

TEST_F(HTTPHandlerMessageRoutesTest, CommandsAnswerTheirResult) {
    connect();
    boost::json::object body{{"networkId", config.id}, {"clientId", clientId}, {"text", "/help"}};
    // A command may be answered later than the first run of ready work, so the test waits for the
    // write.
    auto help = waitForReply(harness.send("POST", "/v2/commands", boost::json::serialize(body)));
    ASSERT_EQ(help.status, 200) << help.body;
    // Help is answered with a notice alone; the reply carries no state for the client to apply.
    EXPECT_TRUE(HandlerHarness::json(help).at("notice").is_string());
    EXPECT_FALSE(HandlerHarness::json(help).contains("state"));

    body["text"] = "/away :gone";
    // A new id makes this a separate request from the help command above.
    body["clientId"] = "5e1c2a34-9b7d-4e21-8a55-0c3d2e1f4a6b";
    auto raw = waitForReply(harness.send("POST", "/v2/commands", boost::json::serialize(body)));
    ASSERT_EQ(raw.status, 200) << raw.body;
    // A raw IRC command has nothing to report back, so success is an empty object and the effect
    // is looked for on the wire.
    EXPECT_TRUE(HandlerHarness::json(raw).empty());
    EXPECT_TRUE(server.expectLine("AWAY :gone"));
}

// MARK: sending

TEST_F(HTTPHandlerMessageRoutesTest, SendWritesOnceAndARepeatAnswersTheStoredRow) {
    connect();
    // The query is there to show that this route ignores it.
    auto& first = harness.send("POST", "/v2/messages?any=thing", sendBody("hello there"));
    ASSERT_TRUE(server.expectLine("PRIVMSG #velkin :hello there"));
    auto reply = waitForReply(first);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto message = HandlerHarness::json(reply);
    EXPECT_EQ(message.at("delivery"), "submitted");
    // The view covers a whole string literal, so data() ends in a null and can be compared as a C
    // string.
    EXPECT_EQ(message.at("clientId"), clientId.data());
    EXPECT_EQ(message.at("text"), "hello there");
    EXPECT_EQ(message.at("outgoing"), true);

    // Taken after the first send, so only what the repeat causes is examined.
    const auto mark = server.transcript().size();
    // Same client id and same text: the answer is the row already stored, with the same message
    // id, and no second PRIVMSG goes out.
    auto again = waitForReply(harness.send("POST", "/v2/messages", sendBody("hello there")));
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(HandlerHarness::json(again).at("id"), message.at("id"));
    EXPECT_EQ(HandlerHarness::json(again).at("delivery"), "submitted");
    // Checked before the probe, which would add a second row.
    EXPECT_EQ(storedChat(channel.id).size(), 1u);
    expectNothingWrittenSince(mark);

    // The client id is already bound to "hello there", so using it for another text is a conflict
    // and not a new message.
    auto changed = waitForReply(harness.send("POST", "/v2/messages", sendBody("something else")));
    EXPECT_EQ(changed.status, 409);
}

TEST_F(HTTPHandlerMessageRoutesTest, SendCarriesOnWhenTheClientLeavesAndWritesNoReply) {
    connect();
    // start() leaves the loop alone, so the client is gone before the loop gets a turn to carry
    // the send further.
    auto& closed = harness.start("POST", "/v2/messages", sendBody("still sent"));
    // The first client leaves by closing: the handler hears of it and stays alive.
    closed.handler->channelInactive();
    // Needs its own client id, or the two sends would clash as one id with two texts.
    auto& dropped = harness.start("POST", "/v2/messages",
                                  sendBody("sent too", "1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d"));
    // The second client's handler is destroyed outright without being told of a close, so the
    // pending send must not depend on it.
    dropped.handler.reset();

    ASSERT_TRUE(server.expectLine("PRIVMSG #velkin :still sent"));
    ASSERT_TRUE(server.expectLine("PRIVMSG #velkin :sent too"));
    // Waiting for both rows to reach submitted shows that the sends ran to their end, not merely
    // that the lines were written.
    ASSERT_TRUE(loop.runUntil([&] {
        auto rows = storedChat(channel.id);
        return rows.size() == 2 && rows[0].delivery == model::Delivery::submitted && rows[1].delivery == model::Delivery::submitted;
    }));
    // Gives a late completion its chance to write, so the zero counts below mean that no reply was
    // attempted.
    loop.runReady();
    EXPECT_EQ(closed.channel.writes, 0);
    EXPECT_EQ(dropped.channel.writes, 0);
}

TEST_F(HTTPHandlerMessageRoutesTest, SendOnADisconnectedNetworkIsRefusedAfterTheTurn) {
    connect();
    // Disconnecting before the request leaves the conversation known but with no server behind it,
    // hence 503 and not the 409 of an unknown id.
    ASSERT_TRUE(service->disconnect(config.id));
    auto reply = waitForReply(harness.send("POST", "/v2/messages", sendBody("nobody hears")));
    EXPECT_EQ(reply.status, 503) << reply.body;
    // A refused send must leave no row behind, or the history would show a message nobody
    // received.
    EXPECT_TRUE(storedChat(channel.id).empty());
}

// MARK: channels

TEST_F(HTTPHandlerMessageRoutesTest, JoinSavesTheChannelAndAsksTheServer) {
    connect();
    // The reply does not wait for the server to confirm the join: answer() runs only ready work,
    // and the JOIN line is looked for afterwards.
    auto reply = harness.answer("POST", "/v2/channels/join?ignored=1",
                                R"({"networkId":")" + config.id + R"(","channel":"#fresh"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto state = HandlerHarness::json(reply);
    const auto& channels = state.at("networks").as_array()[0].at("channels").as_array();
    // The fixture's own channel comes first, so the new one is found at index 1.
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[1].at("name"), "#fresh");
    EXPECT_TRUE(server.expectLine("JOIN #fresh"));
}

TEST_F(HTTPHandlerMessageRoutesTest, LeaveDisablesTheChannelAndPartsIt) {
    connect();
    // Leaving keeps the channel in the list and only switches it off, which is why the reply is
    // still expected to show it at index 0.
    auto reply = harness.answer("POST", "/v2/channels/leave?ignored", R"({"conversationId":")" + channel.id + R"("})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto state = HandlerHarness::json(reply);
    const auto& shown = state.at("networks").as_array()[0].at("channels").as_array()[0];
    EXPECT_EQ(shown.at("enabled"), false);
    EXPECT_EQ(shown.at("status"), "left");
    // Only the start is compared, because a PART line may carry a reason after the channel.
    EXPECT_TRUE(server.expectPrefix("PART #velkin"));
}

// A paired device whose access can be taken away while its request waits on the server.
class RevocableDeviceAccess final : public DeviceAccess {
public:
    explicit RevocableDeviceAccess(platform::Loop& loop) : loop(loop) {}

    // Read at the moment of each check, so a test can flip it while a request is waiting.
    bool revoked = false;

    // The check made when a request arrives. The tests keep revoked false at this point so that
    // the request is let in.
    std::expected<void, DeviceRefusal> authorize(const std::vector<std::string>&, const HTTPChannel&,
                                                 DeviceRequestKind) override {
        if (revoked) return std::unexpected(DeviceRefusal::tokenRequired);
        return {};
    }
    Result<std::string> authenticatedDeviceID(const HTTPChannel&) const override { return std::string("device"); }
    // The returned function captures this object and reads the flag when it is called, not when it
    // is made. That lets it notice a revocation that happened in between, and it means this object
    // must outlive the handlers using it.
    std::function<Status()> reauthorizer(const std::vector<std::string>&, const HTTPChannel&) override {
        return [this]() -> Status {
            if (revoked) return APIError{401, "A paired device token is required."};
            return {};
        };
    }
    // From here on the overrides exist to satisfy the interface. The plain values are JSON null,
    // and the fallible ones give an internal error, so a test that reached one by mistake would
    // not see a success.
    Status admitPairingAttempt(const HTTPChannel&, const velkin::api::LocalNetworkPairRequest*) override { return {}; }
    Result<boost::json::value> pair(const LocalNetworkPairRequest&, const HTTPChannel&) override { return unused(); }
    Result<boost::json::value> renameDevice(const PairedDeviceNameRequest&, const HTTPChannel&) override {
        return unused();
    }
    boost::json::value status() const override { return {}; }
    Result<boost::json::value> revoke(const std::string&) override { return unused(); }
    Result<boost::json::value> disable() override { return unused(); }
    Future<boost::json::value> invitation(const std::string&) override { return unusedLater(); }
    boost::json::value connectionsStatus() override { return {}; }
    Future<boost::json::value> configureAway(const ConnectionsAwayRequest&) override { return unusedLater(); }
    Future<boost::json::value> connectionInvitation(const ConnectionsInvitationRequest&) override { return unusedLater(); }
    Result<boost::json::value> connectionRoutes(int) override { return unused(); }
    boost::json::value directStatus() const override { return {}; }
    Result<boost::json::value> directInvitation() override { return unused(); }
    boost::json::value accountStatus() override { return {}; }
    boost::json::value pairedAccountStatus() override { return {}; }
    Result<boost::json::value> prepareAccount() override { return unused(); }
    Future<boost::json::value> activateAccount() override { return unusedLater(); }
    Future<boost::json::value> refreshAccount() override { return unusedLater(); }
    Result<boost::json::value> prepareHostedAccount() override { return unused(); }
    Future<boost::json::value> activateHostedAccount() override { return unusedLater(); }
    boost::json::value managedDNSStatus() override { return {}; }
    Result<boost::json::value> configureManagedDNS(const ManagedDNSRequest&) override { return unused(); }
    Result<boost::json::value> pushSettings(const HTTPChannel&) override { return unused(); }
    Future<boost::json::value> configurePush(const push::PushSettingsRequest&, const HTTPChannel&) override {
        return unusedLater();
    }
    Future<boost::json::value> configureDirect(const DirectAccessRequest&) override { return unusedLater(); }
    boost::json::value relayStatus() const override { return {}; }
    Future<boost::json::value> configureRelay(const RelayAccessRequest&) override { return unusedLater(); }
    Result<boost::json::value> relayInvitation() override { return unused(); }

private:
    static Result<boost::json::value> unused() { return APIError::internal(); }
    // Wraps the same error in a future that is already complete, for the members whose interface
    // answers later.
    Future<boost::json::value> unusedLater() { return makeReadyFuture<boost::json::value>(loop, unused()); }

    platform::Loop& loop;
};

// The server's refusal reaches the device only while the device still has access.
TEST_F(HTTPHandlerMessageRoutesTest, ChannelActionReplyIsAuthorizedAgainWhenTheServerAnswers) {
    connect();
    // The @ before velkin tells the bouncer that it is a channel operator, and 366 ends the list.
    server.send(":irc.test 353 velkin = #velkin :@velkin alice");
    server.send(":irc.test 366 velkin #velkin :End of NAMES");
    // Lines are handled in order, so the matching PONG proves that the names were taken in before
    // the request is made.
    server.send("PING :names");
    ASSERT_TRUE(server.expectLine("PONG :names"));

    // Declared outside the loop, so it outlives the connection created in each pass.
    RevocableDeviceAccess access(loop);
    // Both passes send the same request and get the same server refusal; only the access at the
    // time of the answer differs.
    for (bool revokedMeanwhile : {false, true}) {
        SCOPED_TRACE(revokedMeanwhile ? "revoked" : "kept");
        // Restored first, since the request has to be admitted in either case.
        access.revoked = false;
        testing::Connection connection;
        // Built by hand because the harness makes administrator handlers, and only a device
        // handler consults the access object.
        connection.handler =
            std::make_unique<HTTPHandler>(loop, connection.channel, HTTPHandler::Device{service.get(), &access});
        HTTPRequestHead head;
        head.method = "POST";
        head.target = "/v2/channels/manage";
        head.headers = {{"Authorization", "Bearer device-token"}, {"Content-Type", "application/json"}};
        connection.handler->channelReadHead(std::move(head));
        connection.handler->channelReadBody(R"({"networkId":")" + config.id + R"(","conversationId":")" + channel.id +
                                            R"(","action":"topic","text":"fresh"})");
        connection.handler->channelReadEnd();
        ASSERT_TRUE(server.expectLine("TOPIC #velkin :fresh"));
        // The TOPIC line is out but the reply is still held back, so the request is now waiting on
        // the server.
        EXPECT_EQ(connection.channel.writes, 0);

        // Changed between the request and the server's answer, which is the window under test.
        access.revoked = revokedMeanwhile;
        // 482 is the IRC numeric for lacking channel operator rights. A device that kept its
        // access sees this refusal as 409; a revoked one gets 401 and learns nothing of what the
        // server said.
        server.send(":irc.test 482 velkin #velkin :You're not channel operator");
        auto reply = waitForReply(connection);
        EXPECT_EQ(reply.status, revokedMeanwhile ? 401 : 409) << reply.body;
        EXPECT_EQ(HandlerHarness::error(reply),
                  revokedMeanwhile ? "A paired device token is required."
                                   : "The IRC server refused this channel action (482). Check your privileges and the "
                                     "channel settings.");
    }
}

// A parked poll's answer goes only to a device that still has access when a line wakes it.
TEST_F(HTTPHandlerMessageRoutesTest, ParkedSyncIsAuthorizedAgainWhenALineWakesIt) {
    connect();
    RevocableDeviceAccess access(loop);
    // Declared after the access object, so the handlers are destroyed before it. The pointers keep
    // each connection in place while the list grows.
    std::vector<std::unique_ptr<testing::Connection>> connections;
    // Sends one sync request as a device. With an empty query it is a first sync; with a cursor it
    // may park.
    auto poll = [&](const std::string& query) -> testing::Connection& {
        auto& connection = *connections.emplace_back(std::make_unique<testing::Connection>());
        connection.handler =
            std::make_unique<HTTPHandler>(loop, connection.channel, HTTPHandler::Device{service.get(), &access});
        HTTPRequestHead head;
        head.method = "GET";
        head.target = "/v2/sync?conversationId=" + channel.id + query;
        head.headers = {{"Authorization", "Bearer device-token"}};
        connection.handler->channelReadHead(std::move(head));
        connection.handler->channelReadEnd();
        return connection;
    };
    for (bool revokedMeanwhile : {false, true}) {
        SCOPED_TRACE(revokedMeanwhile ? "revoked" : "kept");
        access.revoked = false;
        // A sync without a cursor is answered at once. Taking a new cursor in each pass also keeps
        // the message of the pass before out of the next reply.
        auto first = waitForReply(poll(""));
        ASSERT_EQ(first.status, 200) << first.body;
        auto cursor = std::string(HandlerHarness::json(first).at("cursor").as_string());
        auto& parked = poll("&cursor=" + cursor);
        // The condition is never true, so the loop runs for the full 20 ms. A poll that wrongly
        // answered at once would have written by then.
        loop.runUntil([] { return false; }, std::chrono::milliseconds(20));
        ASSERT_EQ(parked.channel.writes, 0);

        // Set before the line is sent, so the poll is already revoked when the message wakes it.
        access.revoked = revokedMeanwhile;
        const std::string text = revokedMeanwhile ? "after the revocation" : "while paired";
        server.send(":alice!a@host PRIVMSG #velkin :" + text);
        auto reply = waitForReply(parked);
        ASSERT_EQ(reply.status, revokedMeanwhile ? 401 : 200) << reply.body;
        if (revokedMeanwhile) {
            EXPECT_EQ(HandlerHarness::error(reply), "A paired device token is required.");
        } else {
            auto body = HandlerHarness::json(reply);
            const auto& messages = body.at("messages").as_array();
            // Only the message that arrived after the cursor is returned, not the history before
            // it.
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].at("text").as_string(), text);
        }
    }
}

}  // namespace
}  // namespace velkin::api

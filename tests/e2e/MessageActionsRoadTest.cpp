// Edits, reactions and deletions through the real daemon against the scripted IRC server:
// the server and the administrator API share the test's loop, so a request stays open
// while the test reads the line the daemon wrote for it and answers with the echo.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/platform/ASCII.h"
#include "core/platform/Loop.h"
#include "e2e/DaemonHarness.h"
#include "store/StoreTestSupport.h"
#include "support/FakeIRCServer.h"
#include "support/HTTPTestClient.h"
#include "support/InspIRCd.h"  // freeLoopbackPort
#include "support/Patterns.h"
#include "support/TempDirectory.h"

namespace {

using namespace velkin::e2e;

// Each kind of action has its own id, since a clientId belongs to the first action that reserves
// it. The hex letters are in lower case, so sending the same id in capitals changes its spelling
// but not its value.
constexpr const char* editClient = "3b1f0c2a-6d4e-4f5a-8b7c-9d0e1f2a3b01";
constexpr const char* reactionClient = "3b1f0c2a-6d4e-4f5a-8b7c-9d0e1f2a3b02";
constexpr const char* deletionClient = "3b1f0c2a-6d4e-4f5a-8b7c-9d0e1f2a3b03";
constexpr const char* sendClient = "3b1f0c2a-6d4e-4f5a-8b7c-9d0e1f2a3b04";

// Declared ahead of its definition because syncAcross, inside the fixture, calls it.
const bj::object* withId(const bj::array& messages, std::int64_t id);

// Holds a scripted server, a data directory and a daemon process for one test. A test begins with
// startOnTheRoad, puts lines into the channel with relay or sendOwn, then opens API requests with
// begin, reads the daemon's line with wireLine, sends the echo and calls finish. Calling settle
// between steps makes sure earlier lines were handled before a result is read.
class MessageActionsRoadTest : public ::testing::Test {
protected:
    // The daemon is stopped first, so its error output is complete when it is read, and a bad exit
    // status from stopDaemon still counts as a failure here. The output is printed only for failed
    // tests.
    void TearDown() override {
        if (daemon) stopDaemon();
        if (!HasFailure()) return;
        std::ifstream file(errors);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::cout << "velkin's standard error:\n" << text << "\n";
    }

    // Also serves for a restart: data directory, port and error path are fixture members, so a
    // second call brings up a daemon on the same history and replaces the API client. The ASSERT
    // only leaves this method, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    void startDaemon() {
        daemon = std::make_unique<Daemon>(data, adminPort, std::vector<std::string>{}, errors);
        ASSERT_TRUE(daemon->listeningLine());
        // The token comes from the data directory, where nothing in this fixture puts it, so it is
        // read only after the daemon has reported that it is listening.
        api.emplace(loop, adminPort, readToken(data));
    }
    // Needs a running daemon. Resetting the pointer afterwards tells TearDown that there is
    // nothing left to stop.
    void stopDaemon() {
        daemon->signal(SIGTERM);
        EXPECT_EQ(daemon->waitForExit(), 0);
        daemon.reset();
    }

    // The daemon's registration on the scripted server: every capability it asks for is
    // granted, and the user is logged in to the account "velkin" (so, under "account-tag",
    // every line of the user's carries that account).
    void registerWithServer() {
        ASSERT_TRUE(server.waitForClient());
        ASSERT_TRUE(server.expectLine("CAP LS 302"));
        server.send("CAP * LS :message-tags batch echo-message labeled-response account-tag draft/message-redaction");
        auto request = server.expectPrefix("CAP REQ :");
        ASSERT_TRUE(request);
        // Returns the requested list word for word: "CAP REQ :batch echo-message" is answered with
        // "CAP velkin ACK :batch echo-message".
        server.send("CAP velkin ACK :" + request->substr(std::string_view("CAP REQ :").size()));
        // A client ends capability negotiation before the server completes registration, so the
        // welcome must wait for this line.
        ASSERT_TRUE(server.expectLine("CAP END"));
        server.send(":irc.test 001 velkin :Welcome");
        // The login is simply announced, with no authentication exchange before it. The edits of
        // the user's own lines depend on it, because the daemon refuses an edit without an
        // authenticated account.
        server.send(":irc.test 900 velkin velkin!me@host velkin :You are now logged in as velkin");
    }
    // Used for a join asked for through the API and for the one the daemon makes by itself after a
    // restart. The JOIN sent back is what tells the daemon that it is in the channel.
    void confirmJoin() {
        ASSERT_TRUE(server.expectLine("JOIN #road"));
        server.send("@account=velkin :velkin!me@host JOIN #road");
    }

    // A running daemon with one network on the scripted server and #road joined.
    void startOnTheRoad(std::optional<std::string> serverPassword = std::nullopt) {
        // Stops at the first failed step, since each later one needs the ids or the connection
        // made before it. With a serverPassword the daemon also has a secret to hide in the lines
        // it stores.
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        bj::object network{{"host", "127.0.0.1"}, {"port", server.port()}, {"nick", "velkin"}, {"tls", false}};
        if (serverPassword) network["serverPassword"] = *serverPassword;
        // A plain post will do here: the request finishes before the test plays the server's side
        // of the registration.
        auto added = api->post("/v2/networks", network);
        ASSERT_TRUE(added);
        ASSERT_EQ(added->status, 200) << bj::serialize(added->body);
        networkId = added->body.at("networks").at(0).at("id").as_string();
        ASSERT_NO_FATAL_FAILURE(registerWithServer());

        // Left open with begin, because the test itself must answer the JOIN on the shared loop
        // before it collects the reply.
        auto joining = api->begin("/v2/channels/join", bj::object{{"networkId", networkId}, {"channel", "#road"}});
        ASSERT_NO_FATAL_FAILURE(confirmJoin());
        auto joined = joining->finish();
        ASSERT_TRUE(joined);
        ASSERT_EQ(joined->status, 200) << bj::serialize(joined->body);
        for (const auto& channel : joined->body.at("networks").at(0).at("channels").as_array())
            if (channel.at("name") == "#road") channelId = channel.at("id").as_string();
        ASSERT_FALSE(channelId.empty()) << bj::serialize(joined->body);
        // Takes whatever the daemon wrote after joining out of the queue, so the next wireLine
        // reads the line of the test's own action.
        settle();
    }

    // The daemon handles its lines in order: once it answered this PING, everything sent
    // before was handled. Gives what the daemon wrote in between.
    std::vector<std::string> settle() {
        server.send("PING :settled");
        std::vector<std::string> written;
        // A missing line ends the loop and is reported as a failure. The lines gathered so far are
        // still returned, so a caller that expects an empty list also shows what was written.
        while (auto line = server.nextLine()) {
            if (*line == "PONG :settled") return written;
            written.push_back(*line);
        }
        ADD_FAILURE() << "the daemon never answered the PING";
        return written;
    }

    // The next line the daemon writes and the label it carries.
    std::pair<std::string, std::string> wireLine() {
        // If no line comes, both parts are empty and the caller's comparison fails, not this
        // method. The pattern stops at the first character that is not a hex digit or hyphen:
        // "label=ab-12 TAGMSG" gives "ab-12".
        auto line = server.nextLine().value_or("");
        std::string label;
        if (auto match = velkin::testing::searchFirst(line, "label=([0-9a-f-]+)")) label = (*match)[1];
        return {line, label};
    }

    // A line relayed into #road; its stored id.
    std::int64_t relay(const std::string& tags, const std::string& from, const std::string& text) {
        // The stored line is found by its text, so the text must be unique in the channel. The
        // settle before the history request is needed, or the line might not be stored yet. A line
        // that isn't found gives 0, which the daemon does not accept as a message id.
        server.send("@" + tags + " :" + from + " PRIVMSG #road :" + text);
        settle();
        const auto page = history();
        const auto* stored = messageWithText(page, text);
        EXPECT_TRUE(stored) << text;
        return stored ? stored->at("id").as_int64() : 0;
    }

    // A device's line, confirmed by the server's echo; its stored id.
    std::int64_t sendOwn(const std::string& text, const std::string& msgid) {
        // The request stays open while the test takes the label from the daemon's line and returns
        // it in the echo, which ties the echo to this request. The msgid given there is the name
        // later actions use for the line on IRC. The fixed sendClient allows one successful call
        // per test.
        auto sending = api->begin("/v2/messages", bj::object{{"clientId", sendClient}, {"conversationId", channelId},
                                                             {"text", text}});
        auto [line, label] = wireLine();
        EXPECT_TRUE(line.ends_with(" PRIVMSG #road :" + text)) << line;
        server.send("@label=" + label + ";msgid=" + msgid + ";account=velkin :velkin!me@host PRIVMSG #road :" + text);
        auto sent = sending->finish();
        EXPECT_TRUE(sent && sent->status == 200) << (sent ? bj::serialize(sent->body) : "no reply");
        settle();
        return sent && sent->status == 200 ? sent->body.at("id").as_int64() : 0;
    }

    // A failed request is recorded and gives an empty array, so callers can go on without checking
    // the reply. The lines are returned as a copy that does not depend on the reply.
    bj::array history() {
        auto page = api->get("/v2/history?conversationId=" + channelId);
        EXPECT_TRUE(page && page->status == 200) << (page ? bj::serialize(page->body) : "no reply");
        return page && page->status == 200 ? page->body.at("messages").as_array() : bj::array{};
    }
    // Fetches the history anew on each call, so it shows the line as it is now. If the line is
    // missing the object is empty, and reading a key from it with at() throws, which ends the test
    // as a failure.
    bj::object stored(std::int64_t id) {
        const auto page = history();
        for (const auto& message : page)
            if (message.at("id").as_int64() == id) return message.as_object();
        ADD_FAILURE() << "no line " << id << " in the history";
        return {};
    }
    // The ids of the lines a search finds.
    std::vector<std::int64_t> search(const std::string& words) {
        // The words go into the address unescaped, so pass a single plain word. A failed request
        // also gives an empty list, but the expectation below marks it as a failure and not as a
        // search without hits.
        auto page = api->get("/v2/search?q=" + words + "&conversationId=" + channelId);
        EXPECT_TRUE(page && page->status == 200) << (page ? bj::serialize(page->body) : "no reply");
        std::vector<std::int64_t> found;
        if (page && page->status == 200)
            for (const auto& result : page->body.at("results").as_array())
                found.push_back(result.at("message").at("id").as_int64());
        return found;
    }

    // Polls parked on the newest cursor while `event` happens, followed until a reply holds the
    // line `id` as `arrived` accepts it; gives that reply's lines. A change from before the
    // event may wake the first poll: a line group's changes reach a sync once its commit is on
    // disk, which can come after the daemon answered a PING of the lines that follow it.
    bj::array syncAcross(std::int64_t id, const std::function<bool(const bj::object&)>& arrived,
                         const std::function<void()>& event) {
        // Asking without a cursor gives the newest position; the first poll continues from there,
        // so it can only be answered by something later.
        auto first = api->get("/v2/sync?conversationId=" + channelId);
        EXPECT_TRUE(first && first->status == 200);
        if (!first || first->status != 200) return {};
        std::string cursor(first->body.at("cursor").as_string());
        bj::array messages;
        // The limit is checked between polls; it does not cut short a poll that is already
        // waiting.
        const auto giveUp = std::chrono::steady_clock::now() + velkin::platform::Loop::stuckRunLimit;
        for (bool happened = false; std::chrono::steady_clock::now() < giveUp;) {
            // The poll must be opened before the event, as the test is about waking a request that
            // is already waiting.
            auto parked = api->begin("/v2/sync?conversationId=" + channelId + "&cursor=" + cursor);
            // One answered request after it: the poll's request went out first and is parked
            // by the time the event arrives, in every likelihood; if not, its cursor still
            // predates the event and the answer is the same.
            if (!std::exchange(happened, true)) {
                // The exchange lets this block run in the first round only: it returns the old
                // false once and true from then on. A later round just follows the cursor, and the
                // event is not sent twice.
                history();
                event();
            }
            auto woken = parked->finish();
            EXPECT_TRUE(woken && woken->status == 200) << (woken ? bj::serialize(woken->body) : "no reply");
            if (!woken || woken->status != 200) return {};
            messages = woken->body.at("messages").as_array();
            const auto* line = withId(messages, id);
            if (line && arrived(*line)) return messages;
            // Moves past the reply that did not yet hold the change, so the next poll asks only
            // for what came after it.
            cursor = std::string(woken->body.at("cursor").as_string());
        }
        ADD_FAILURE() << "no sync brought the event's change of line " << id;
        // After a timeout the last reply's lines are returned, perhaps without the wanted one, so
        // callers look the line up again and check for null.
        return messages;
    }

    // A request body in #road, unless it names its own conversation.
    bj::object withConversation(bj::object body) const {
        // Works on its own copy, so the shared test cases stay as written. A body that already
        // names a conversation, such as the unknown "gone", keeps it.
        if (!body.contains("conversationId")) body["conversationId"] = channelId;
        return body;
    }

    // The order of these members matters. The server holds on to the loop, and both paths are
    // built from the temporary directory. Destruction runs backwards, so the API client and the
    // daemon go before the directory and the loop they use.
    velkin::platform::Loop loop;
    velkin::testing::FakeIRCServer server{loop};
    velkin::testing::TempDirectory temporary;
    fs::path data = temporary / "data";
    fs::path errors = temporary / "velkin.err";
    // Chosen once per test, so a restarted daemon listens on the same port.
    std::uint16_t adminPort = velkin::testing::freeLoopbackPort();
    std::unique_ptr<Daemon> daemon;
    std::optional<LoopAdministratorAPI> api;
    std::string networkId;
    // Still used after a restart, so the daemon must give the channel the same id when it comes
    // back on the same data.
    std::string channelId;
};

// The pointer leads into the given array, so the caller must keep that array in a variable for as
// long as it uses the result. An unknown id gives null.
const bj::object* withId(const bj::array& messages, std::int64_t id) {
    for (const auto& message : messages)
        if (message.at("id").as_int64() == id) return &message.as_object();
    return nullptr;
}

// Puts a reply into one string, so a failed comparison shows status and sentence together, as in
// "409 This clientId already belongs to another action." Without an error text the result ends in
// a space, as in "200 ".
std::string statusAndError(const std::optional<APIReply>& reply) {
    if (!reply) return "no reply";
    const auto* error = reply->body.is_object() ? reply->body.as_object().if_contains("error") : nullptr;
    return std::to_string(reply->status) + " " + (error && error->is_string() ? std::string(error->as_string()) : "");
}

TEST_F(MessageActionsRoadTest, EachActionGoesOutOnceAndRepeatsAreAnsweredFromItsReceipt) {
    ASSERT_NO_FATAL_FAILURE(startOnTheRoad());
    const auto bobs = relay("msgid=m1;account=bob", "bob!b@h", "nice road");
    const auto own = sendOwn("helo everyone", "own1");
    const auto doomed = relay("msgid=m2;account=bob", "bob!b@h", "buy cheap watches");

    struct Case {
        const char* path;
        bj::object body;
        std::string line;  // with L for the label
        std::string echo;  // the same
    };
    // Each action has a line of its own. If they shared one, a later action would change what an
    // earlier repeat should return. In tag values a space is written as \s, so "hello everyone"
    // travels as hello\severyone, while the REDACT reason is an ordinary parameter and keeps its
    // spaces.
    const std::vector<Case> cases = {
        {"/v2/messages/edit",
         {{"messageId", own}, {"clientId", editClient}, {"text", "hello everyone"}},
         "@+draft/edit=own1;+draft/edit-text=hello\\severyone;label=L TAGMSG #road",
         "@label=L;account=velkin;msgid=e1;+draft/edit=own1;+draft/edit-text=hello\\severyone :velkin!me@host TAGMSG "
         "#road"},
        {"/v2/messages/reaction",
         {{"messageId", bobs}, {"clientId", reactionClient}, {"value", "👍"}, {"active", true}},
         "@+draft/react=👍;+reply=m1;label=L TAGMSG #road",
         "@label=L;account=velkin;msgid=r1;+draft/react=👍;+reply=m1 :velkin!me@host TAGMSG #road"},
        {"/v2/messages/redact",
         {{"messageId", doomed}, {"clientId", deletionClient}, {"reason", "spam"}},
         "@label=L REDACT #road m2 :spam",
         "@label=L;account=velkin :velkin!me@host REDACT #road m2 :spam"},
    };
    auto withLabel = [](std::string text, const std::string& label) {
        // Replaces the seven characters of "label=L" with the real label. The text must contain
        // that placeholder, because replace throws when the search finds nothing.
        text.replace(text.find("label=L"), 7, "label=" + label);
        return text;
    };
    std::vector<bj::object> answers;
    for (const auto& [path, body, expectedLine, echo] : cases) {
        auto pending = api->begin(path, withConversation(body));
        auto [line, label] = wireLine();
        EXPECT_EQ(line, withLabel(expectedLine, label)) << path;
        server.send(withLabel(echo, label));
        auto reply = pending->finish();
        // Fatal on purpose: answers must hold one entry per case in the same order, since
        // repeatAll compares them by index.
        ASSERT_TRUE(reply && reply->status == 200) << path << ": " << statusAndError(reply);
        EXPECT_EQ(reply->body.at("id"), body.at("messageId")) << path;
        answers.push_back(reply->body.as_object());
    }
    EXPECT_EQ(answers[0].at("text"), "hello everyone");
    EXPECT_TRUE(answers[0].contains("editedAt"));
    EXPECT_EQ(answers[1].at("reactions"),
              bj::parse(R"([{"value":"👍","count":1,"reacted":true,"senders":["velkin"]}])"));
    EXPECT_EQ(answers[2].at("text"), "Message deleted");
    EXPECT_EQ(answers[2].at("redaction").at("sender"), "velkin");
    EXPECT_EQ(answers[2].at("redaction").at("reason"), "spam");

    // The same client ids in capitals, then the same ones after a restart on the same data:
    // each is answered from its receipt, and nothing reaches IRC.
    auto repeatAll = [&](const char* when) {
        // Uses post and not begin: nobody plays the server here, so a repeat can only succeed if
        // the daemon answers it without waiting for IRC. The whole body must equal the first
        // answer, not just its id.
        for (std::size_t i = 0; i < cases.size(); ++i) {
            auto body = withConversation(cases[i].body);
            body["clientId"] = velkin::platform::ascii::uppercased(std::string(body.at("clientId").as_string()));
            auto reply = api->post(cases[i].path, body);
            ASSERT_TRUE(reply && reply->status == 200) << when << " " << cases[i].path << ": " << statusAndError(reply);
            EXPECT_EQ(reply->body, answers[i]) << when << " " << cases[i].path;
        }
        EXPECT_EQ(settle(), std::vector<std::string>{}) << "a repeat " << when << " wrote to IRC";
    };
    repeatAll("in capitals");

    stopDaemon();
    // The test makes no API request for the network or the channel after the restart. The daemon
    // must connect and join again from its stored data, and the test only plays the server's part.
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    ASSERT_NO_FATAL_FAILURE(registerWithServer());
    ASSERT_NO_FATAL_FAILURE(confirmJoin());
    // Clears what the daemon wrote while joining again, as repeatAll expects an empty list from
    // its own settle.
    settle();
    repeatAll("after a restart");

    auto lines = [&](const std::string& needle) {
        return std::ranges::count_if(server.transcript(),
                                     [&](const std::string& line) { return line.find(needle) != std::string::npos; });
    };
    // Each action was requested three times: once at first, once in capitals and once after the
    // restart. One line apiece shows that both repeats stayed off the wire.
    EXPECT_EQ(lines("+draft/edit=own1;"), 1);
    EXPECT_EQ(lines("+draft/react=👍;+reply=m1;"), 1);
    EXPECT_EQ(lines(" REDACT #road m2 "), 1);
}

// A representative few of the refusals, over the real binary; none of them reaches IRC
// until a request passes its checks.
TEST_F(MessageActionsRoadTest, RefusalsCarryTheirSentencesAndOnlyAReservationIsFinal) {
    ASSERT_NO_FATAL_FAILURE(startOnTheRoad());
    const auto bobs = relay("msgid=m1;account=bob", "bob!b@h", "nice road");
    const auto own = sendOwn("helo everyone", "own1");
    const std::string tooLong(4001, 'x');

    struct Case {
        std::string path;
        bj::object body;
        int status;
        std::string sentence;
    };
    // The cases reuse the client ids freely because a refused request reserves nothing. The last
    // one is different: sendOwn already used sendClient for a message, which shows that sends and
    // edits draw on the same set of ids. The reaction that is too long has 23 characters but fewer
    // than 64 bytes, so it breaks only the character limit.
    const std::vector<Case> cases = {
        {"/v2/messages/edit?x=1", {}, 400, "Message edits do not accept query parameters."},
        {"/v2/messages/reaction?x", {}, 400, "Message reactions do not accept query parameters."},
        {"/v2/messages/edit",
         {{"messageId", own}, {"clientId", editClient}, {"text", "two\nlines"}},
         400,
         "Message must contain text without NUL or line breaks."},
        {"/v2/messages/edit",
         {{"messageId", own}, {"clientId", editClient}, {"text", tooLong}},
         400,
         "The edited message is too long."},
        {"/v2/messages/edit",
         {{"conversationId", "gone"}, {"messageId", own}, {"clientId", editClient}, {"text", "x"}},
         409,
         "Unknown conversation. Refresh before using this conversation."},
        {"/v2/messages/edit",
         {{"messageId", 0}, {"clientId", editClient}, {"text", "x"}},
         400,
         "Message IDs must be positive."},
        {"/v2/messages/edit",
         {{"messageId", bobs}, {"clientId", editClient}, {"text", "not yours"}},
         409,
         "Editing requires your authenticated IRC account and server support in a joined channel."},
        {"/v2/messages/reaction",
         {{"messageId", bobs}, {"clientId", reactionClient}, {"value", "far too long a reaction"}, {"active", true}},
         400,
         "Choose a reaction of up to 16 characters and 64 bytes without control characters."},
        {"/v2/messages/redact",
         {{"messageId", bobs}, {"clientId", deletionClient}, {"reason", std::string(301, 'r')}},
         400,
         "Use a deletion reason of up to 300 bytes without control characters."},
        {"/v2/messages/reaction",
         {{"messageId", bobs}, {"clientId", "not-a-uuid"}, {"value", "ok"}, {"active", true}},
         400,
         "Interaction requests require a UUID clientId and positive message ID."},
        {"/v2/messages/edit",
         {{"messageId", own}, {"clientId", sendClient}, {"text", "hello everyone"}},
         409,
         "This clientId already belongs to another action."},
    };
    for (const auto& [path, body, status, sentence] : cases) {
        auto reply = api->post(path, withConversation(body));
        EXPECT_EQ(statusAndError(reply), std::to_string(status) + " " + sentence) << path << " " << bj::serialize(body);
    }
    // One check after the loop covers all the cases, since settle gathers everything written since
    // the last one.
    EXPECT_EQ(settle(), std::vector<std::string>{}) << "a refused action reached IRC";

    // Refusals before the reservation leave the client id free for the corrected request.
    auto reacting = api->begin("/v2/messages/reaction", withConversation({{"messageId", bobs},
                                                                          {"clientId", reactionClient},
                                                                          {"value", "ok"},
                                                                          {"active", true}}));
    auto [line, label] = wireLine();
    EXPECT_EQ(line, "@+draft/react=ok;+reply=m1;label=" + label + " TAGMSG #road");
    server.send("@label=" + label + ";account=velkin;msgid=r1;+draft/react=ok;+reply=m1 :velkin!me@host TAGMSG #road");
    auto reacted = reacting->finish();
    ASSERT_TRUE(reacted && reacted->status == 200) << statusAndError(reacted);
    // The id now belongs to the "ok" reaction. The same id with another value is neither a repeat
    // nor a new action, so it is refused without a line to the server.
    auto other = api->post("/v2/messages/reaction", withConversation({{"messageId", bobs},
                                                                      {"clientId", reactionClient},
                                                                      {"value", "no"},
                                                                      {"active", true}}));
    EXPECT_EQ(statusAndError(other), "409 This clientId already belongs to a different message action.");

    // The server refuses an action: its receipt fails, and a retry is not sent again.
    const bj::object withdrawal{{"messageId", bobs}, {"clientId", editClient}, {"value", "ok"}, {"active", false}};
    auto withdrawing = api->begin("/v2/messages/reaction", withConversation(withdrawal));
    auto [refusedLine, refusedLabel] = wireLine();
    EXPECT_EQ(refusedLine, "@+draft/unreact=ok;+reply=m1;label=" + refusedLabel + " TAGMSG #road");
    // The label ties the FAIL to the open request, which is then answered with a refusal.
    server.send("@label=" + refusedLabel + " :irc.test FAIL TAGMSG INVALID_TARGET #road :Reactions are closed");
    EXPECT_EQ(statusAndError(withdrawing->finish()), "409 The IRC server rejected this message action.");
    // The same request gets another sentence the second time: the id stays reserved after the
    // failure, so a new attempt needs a new clientId.
    EXPECT_EQ(statusAndError(api->post("/v2/messages/reaction", withConversation(withdrawal))),
              "409 This message action was already attempted and will not be sent again. Refresh to check its "
              "outcome.");
    EXPECT_EQ(settle(), std::vector<std::string>{}) << "a failed action was sent again";
    EXPECT_EQ(stored(bobs).at("reactions").at(0).at("reacted"), true) << "the refused withdrawal was applied";
}

// Actions of other users reach history, search and a parked sync; a deletion leaves the
// deleted words in neither the database file nor its log once the purge is through.
TEST_F(MessageActionsRoadTest, IncomingActionsReachHistorySearchAndSyncAndADeletionLeavesNoBytes) {
    ASSERT_NO_FATAL_FAILURE(startOnTheRoad());
    // The made-up word appears in no other line, so a hit in the search or in the database files
    // can only come from this one.
    const auto id = relay("msgid=m1;account=bob", "bob!b@h", "meet at xylophonewombat");

    // Only the account that wrote the line may edit it.
    server.send("@account=eve;msgid=x1;+draft/edit=m1;+draft/edit-text=meet\\sat\\sthehijackers :eve!e@h TAGMSG #road");
    settle();
    EXPECT_EQ(stored(id).at("text"), "meet at xylophonewombat");
    // The editedAt key is what sets the edited line apart from the same line before the edit.
    auto synced = syncAcross(id, [](const bj::object& line) { return line.contains("editedAt"); }, [&] {
        server.send("@account=bob;msgid=x2;+draft/edit=m1;+draft/edit-text=meet\\sat\\squillfeatherbarn :bob!b@h "
                    "TAGMSG #road");
    });
    const auto* edited = withId(synced, id);
    ASSERT_TRUE(edited) << bj::serialize(synced);
    EXPECT_EQ(edited->at("text"), "meet at quillfeatherbarn");
    EXPECT_TRUE(edited->contains("editedAt"));
    EXPECT_EQ(stored(id).at("text"), "meet at quillfeatherbarn");
    EXPECT_EQ(search("quillfeatherbarn"), std::vector<std::int64_t>{id});
    // The index must follow the edit: the replaced word is no longer found, and the words of the
    // refused edit never got in.
    EXPECT_EQ(search("xylophonewombat"), std::vector<std::int64_t>{});
    EXPECT_EQ(search("thehijackers"), std::vector<std::int64_t>{});

    // Carol's line has no account tag, yet her reaction counts under her nick; unlike an edit, it
    // needs no account. It is not the user's own, so reacted stays false.
    synced = syncAcross(
        id, [](const bj::object& line) { return !line.at("reactions").as_array().empty(); },
        [&] { server.send("@msgid=x3;+draft/react=🎉;+reply=m1 :carol!c@h TAGMSG #road"); });
    const auto* reacted = withId(synced, id);
    ASSERT_TRUE(reacted) << bj::serialize(synced);
    const auto carols = bj::parse(R"([{"value":"🎉","count":1,"reacted":false,"senders":["carol"]}])");
    EXPECT_EQ(reacted->at("reactions"), carols);
    EXPECT_EQ(stored(id).at("reactions"), carols);

    // The reply quotes the line in its edited form. That gives the text a second place to show up,
    // which the deletion must clear as well.
    const auto quoting = relay("msgid=m3;account=dave;+reply=m1", "dave!d@h", "me too");
    EXPECT_EQ(stored(quoting).at("reply").at("text"), "meet at quillfeatherbarn");
    const auto database = (data / "history.sqlite3").string();
    const std::vector<std::string> words{"xylophonewombat", "quillfeatherbarn"};
    // Without this check, finding no words after the purge would prove nothing. The replaced word
    // is still on file too, although the search no longer finds it.
    for (const auto& word : words)
        EXPECT_TRUE(velkin::store::testing::databaseFilesHold(database, word)) << "not on file before: " << word;

    // The deletion comes from a nick other than the author's and carries no account, and it is
    // applied all the same, unlike the edit by eve.
    synced = syncAcross(
        id, [](const bj::object& line) { return line.contains("redaction"); },
        [&] { server.send(":op!o@h REDACT #road m1 :spam"); });
    const auto* deleted = withId(synced, id);
    ASSERT_TRUE(deleted) << bj::serialize(synced);
    EXPECT_EQ(deleted->at("text"), "Message deleted");
    EXPECT_EQ(deleted->at("redaction").at("sender"), "op");
    const auto after = stored(id);
    EXPECT_EQ(after.at("text"), "Message deleted");
    EXPECT_EQ(after.at("kind"), "redacted");
    EXPECT_EQ(search("quillfeatherbarn"), std::vector<std::int64_t>{});

    // The purge runs in the background on the daemon's own clock.
    auto purged = eventually([&] {
        return std::ranges::none_of(
            words, [&](const std::string& word) { return velkin::store::testing::databaseFilesHold(database, word); });
    });
    // The wait above yields a single yes or no for both words; checking them one by one names the
    // word that remained.
    for (const auto& word : words)
        EXPECT_FALSE(velkin::store::testing::databaseFilesHold(database, word)) << "still on file: " << word;
    EXPECT_TRUE(purged);
    // The reply keeps its reference to the deleted line but must have no text key at all, not even
    // an empty one.
    const auto reply = stored(quoting).at("reply").as_object();
    EXPECT_FALSE(reply.contains("text")) << bj::serialize(reply);
}

// Hiding the server password in an edit can push it past the length a line may have; the
// store then refuses the edit, and that is all: the connection stays up.
TEST_F(MessageActionsRoadTest, AnEditThatOutgrowsTheLimitOnceSecretsAreHiddenLeavesTheConnectionUp) {
    ASSERT_NO_FATAL_FAILURE(startOnTheRoad("pw"));
    const auto id = relay("msgid=m1;account=bob", "bob!b@h", "short");
    // 3960 characters and 20 times "pw" make 4000, one fewer than the length the edit request
    // refuses in the test of refusals. Hiding the 20 passwords is what makes the text longer.
    std::string text(3960, 'x');
    for (int i = 0; i < 20; ++i) text += "pw";
    server.send("@account=bob;msgid=x1;+draft/edit=m1;+draft/edit-text=" + text + " :bob!b@h TAGMSG #road");
    EXPECT_EQ(settle(), std::vector<std::string>{});
    EXPECT_TRUE(server.clientConnected());
    // A daemon that dropped the connection and came back would also count as connected, so the
    // number of connections is checked as well.
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_EQ(stored(id).at("text"), "short");

    // Later actions still apply.
    server.send("@account=bob;msgid=x2;+draft/edit=m1;+draft/edit-text=longer :bob!b@h TAGMSG #road");
    settle();
    // Shows that the refused edit did not block its target: the same line still takes an edit that
    // fits.
    EXPECT_EQ(stored(id).at("text"), "longer");
    auto state = api->get("/v2/state");
    ASSERT_TRUE(state && state->status == 200);
    EXPECT_EQ(state->body.at("networks").at(0).at("status"), "connected") << bj::serialize(state->body.at("networks"));
}

}  // namespace

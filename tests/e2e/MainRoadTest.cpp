// The main road through the real daemon: a real InspIRCd on loopback, the velkin executable
// in a temporary data directory, a second IRC user scripted here, and every check made
// through the administrator API the way a device would see it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/model/IRCMessage.h"
#include "core/platform/Loop.h"
#include "core/store/Store.h"
#include "support/HTTPTestClient.h"
#include "support/IRCTestUser.h"
#include "support/InspIRCd.h"
#include "support/TempDirectory.h"
#include "e2e/DaemonHarness.h"

namespace {

using namespace velkin::e2e;

struct Road {
    const char* name;
    bool tls;
};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

class MainRoadTest : public ::testing::TestWithParam<Road> {
protected:
    void SetUp() override {
        if (!velkin::testing::InspIRCd::available()) GTEST_SKIP() << "inspircd is not installed";
    }

    // The daemon's own account of a failed run; its folder goes with the test.
    void TearDown() override {
        if (!HasFailure()) return;
        std::ifstream file(errors);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::cout << "velkin's standard error:\n" << text << "\n";
    }

    std::vector<std::string> daemonEnvironment(const velkin::testing::InspIRCd& ircd) const {
        // The daemon verifies the server like any other: it has to trust the throw-away CA.
        if (GetParam().tls) return {"SSL_CERT_FILE=" + ircd.caFile().string()};
        return {};
    }

    velkin::testing::TempDirectory temporary;
    fs::path data = temporary / "data";
    fs::path errors = temporary / "velkin.err";
    std::uint16_t adminPort = velkin::testing::freeLoopbackPort();
};

// The lines the second user sends, and what a device must read back for each.
const std::string formattedText = "\x02" "bold" "\x02" " and " "\x03" "04red" "\x03" " text";
const std::string mentionText = "velkin: are you there?";
const std::string actionText = "\x01" "ACTION waves " "\x1d" "slowly" "\x1d" "\x01";

TEST_P(MainRoadTest, LinesAreRecordedSyncedSentOnceAndSurviveARestart) {
    velkin::testing::InspIRCd ircd({.tls = GetParam().tls});
    ASSERT_TRUE(ircd.start()) << "inspircd did not start; see " << ircd.logFile();

    auto daemon = std::make_unique<Daemon>(data, adminPort, daemonEnvironment(ircd), errors);
    ASSERT_TRUE(daemon->listeningLine());
    AdministratorAPI api(adminPort, readToken(data));

    // The network and its channel, through the API.
    bj::object network{{"host", "127.0.0.1"},
                       {"port", GetParam().tls ? ircd.tlsPort() : ircd.port()},
                       {"nick", "velkin"},
                       {"tls", GetParam().tls}};
    auto added = api.post("/v2/networks", network);
    ASSERT_TRUE(added);
    ASSERT_EQ(added->status, 200) << bj::serialize(added->body);
    auto networkId = std::string(added->body.at("networks").at(0).at("id").as_string());

    // Message tags show alice the msgid the server gives each line.
    velkin::platform::Loop loop;
    velkin::testing::IRCTestUser alice(loop, {.nick = "alice", .capabilities = "message-tags"});
    ASSERT_TRUE(alice.connect(ircd.port(), patience));
    ASSERT_TRUE(alice.join("#road", std::nullopt, patience));

    auto joined = api.post("/v2/channels/join", bj::object{{"networkId", networkId}, {"channel", "#road"}});
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->status, 200) << bj::serialize(joined->body);
    std::string channelId;
    for (const auto& channel : joined->body.at("networks").at(0).at("channels").as_array())
        if (channel.at("name").as_string() == "#road") channelId = channel.at("id").as_string();
    ASSERT_FALSE(channelId.empty()) << bj::serialize(joined->body);
    ASSERT_TRUE(alice.waitForMessage(from("velkin", "JOIN"), patience)) << "velkin never joined";

    // A device's first sync gives the cursor; the next one parks until something happens.
    auto first = api.get("/v2/sync?conversationId=" + channelId);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << bj::serialize(first->body);
    auto cursor = std::string(first->body.at("cursor").as_string());
    auto parked = std::async(std::launch::async, [&api, channelId, cursor] {
        return api.get("/v2/sync?conversationId=" + channelId + "&cursor=" + cursor);
    });

    alice.say("#road", formattedText);
    alice.say("#road", mentionText);
    alice.say("#road", actionText);

    // The parked poll returns with the new lines; an idle answer in between only moves the
    // cursor on, so polls continue until all three arrived or the patience runs out.
    bj::array synced;
    auto syncDeadline = Clock::now() + patience;
    auto reply = parked.get();
    while (true) {
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200) << bj::serialize(reply->body);
        for (const auto& message : reply->body.at("messages").as_array()) synced.push_back(message);
        bool all = messageWithText(synced, formattedText) && messageWithText(synced, mentionText) &&
                   messageWithText(synced, actionText);
        if (all || Clock::now() > syncDeadline) break;
        reply = api.get("/v2/sync?conversationId=" + channelId + "&cursor=" +
                        std::string(reply->body.at("cursor").as_string()));
    }

    // The last answer carries the channel's counters: three unread lines, one a mention.
    const bj::value* counters = nullptr;
    if (const auto* states = reply->body.as_object().if_contains("readStates"))
        for (const auto& state : states->as_array())
            if (state.at("conversationId") == bj::value(channelId)) counters = &state;
    ASSERT_TRUE(counters) << bj::serialize(reply->body);
    EXPECT_EQ(counters->at("unreadCount"), 3);
    EXPECT_EQ(counters->at("mentionCount"), 1);

    auto history = api.get("/v2/history?conversationId=" + channelId);
    ASSERT_TRUE(history);
    ASSERT_EQ(history->status, 200) << bj::serialize(history->body);
    const auto& page = history->body.at("messages").as_array();
    for (const auto* text : {&formattedText, &mentionText, &actionText}) {
        const auto* stored = messageWithText(page, *text);
        ASSERT_TRUE(stored) << "not in history: " << *text << "\n" << bj::serialize(page);
        const auto* seen = messageWithText(synced, *text);
        ASSERT_TRUE(seen) << "not synced: " << *text;
        EXPECT_EQ(*seen, *stored) << "the sync and the history disagree";
        EXPECT_EQ(stored->at("sender"), "alice");
        EXPECT_EQ(stored->at("outgoing"), false);
        EXPECT_EQ(stored->at("delivery"), "received");
        EXPECT_EQ(stored->at("mention"), text == &mentionText) << *text;
    }
    auto runs = [&](const std::string& text) { return messageWithText(page, text)->at("formatting").at("runs"); };
    EXPECT_EQ(messageWithText(page, formattedText)->at("formatting").at("plainText"), "bold and red text");
    EXPECT_EQ(runs(formattedText),
              bj::parse(R"([{"text":"bold","bold":true},{"text":" and "},{"text":"red","foreground":"#FF0000"},)"
                        R"({"text":" text"}])"));
    EXPECT_EQ(messageWithText(page, actionText)->at("formatting").at("plainText"), "waves slowly");
    EXPECT_EQ(runs(actionText), bj::parse(R"([{"text":"waves "},{"text":"slowly","italic":true}])"));
    EXPECT_FALSE(messageWithText(page, mentionText)->contains("formatting"));
    EXPECT_FALSE(messageWithText(page, actionText)->contains("activity"));

    // A send from the device reaches alice with the server's msgid.
    const std::string clientId = "6f1c2a4e-3b5d-4c7e-8f90-a1b2c3d4e5f6";
    bj::object send{{"clientId", clientId}, {"conversationId", channelId}, {"text", "hello alice"}};
    auto sent = api.post("/v2/messages", send);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->status, 200) << bj::serialize(sent->body);
    auto sentId = sent->body.at("id").as_int64();
    EXPECT_EQ(sent->body.at("clientId"), bj::value(clientId));
    EXPECT_EQ(sent->body.at("outgoing"), true);
    auto heard = alice.waitForMessage(from("velkin", "PRIVMSG"), patience);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->parameters, (std::vector<std::string>{"#road", "hello alice"}));
    auto msgid = heard->tags.find("msgid");
    ASSERT_NE(msgid, heard->tags.end());

    // The same client id again answers the stored row and writes nothing: the next line
    // alice hears from velkin is the following send, not a second copy.
    auto repeated = api.post("/v2/messages", send);
    ASSERT_TRUE(repeated);
    ASSERT_EQ(repeated->status, 200) << bj::serialize(repeated->body);
    EXPECT_EQ(repeated->body.at("id").as_int64(), sentId);
    bj::object next{
        {"clientId", "7a2d3b5f-4c6e-4d8f-9a01-b2c3d4e5f607"}, {"conversationId", channelId}, {"text", "second"}};
    auto nextSent = api.post("/v2/messages", next);
    ASSERT_TRUE(nextSent);
    ASSERT_EQ(nextSent->status, 200) << bj::serialize(nextSent->body);
    auto following = alice.waitForMessage(from("velkin", "PRIVMSG"), patience);
    ASSERT_TRUE(following);
    EXPECT_EQ(following->parameters, (std::vector<std::string>{"#road", "second"}));

    // The server sends velkin the echo of its line before alice's answer; once the answer
    // is stored, the echo has been handled too.
    alice.say("#road", "got it");
    auto finalPage = eventually([&]() -> std::optional<bj::array> {
        auto current = api.get("/v2/history?conversationId=" + channelId);
        if (!current || current->status != 200) return std::nullopt;
        auto messages = current->body.at("messages").as_array();
        if (!messageWithText(messages, "got it")) return std::nullopt;
        return messages;
    });
    ASSERT_TRUE(finalPage) << "alice's answer never reached the history";
    const auto* own = messageWithText(*finalPage, "hello alice");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->at("id").as_int64(), sentId);
    EXPECT_EQ(own->at("delivery"), "submitted");
    int copies = 0;
    for (const auto& message : *finalPage) copies += message.at("text") == "hello alice";
    EXPECT_EQ(copies, 1) << "the echo or the repeat made a second row";

    // SIGTERM ends the daemon cleanly, and its connection with it.
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->waitForExit(), 0);
    EXPECT_TRUE(alice.waitForMessage(from("velkin", "QUIT"), patience));
    daemon.reset();

    {
        auto store = velkin::store::Store::open((data / "history.sqlite3").string());
        ASSERT_TRUE(store) << store.error().description;
        auto target = (*store)->replyTarget(channelId, sentId);
        ASSERT_TRUE(target) << target.error().description;
        EXPECT_EQ(target->serverId, msgid->second) << "the row lacks the msgid the server gave its line";
    }

    // A restarted daemon serves the same history.
    Daemon restarted(data, adminPort, daemonEnvironment(ircd), errors);
    ASSERT_TRUE(restarted.listeningLine());
    auto again = api.get("/v2/history?conversationId=" + channelId);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->status, 200) << bj::serialize(again->body);
    const auto& restored = again->body.at("messages").as_array();
    for (const auto& before : *finalPage) {
        const auto* after = messageWithText(restored, std::string(before.at("text").as_string()));
        ASSERT_TRUE(after) << "lost after restart: " << bj::serialize(before);
        // What may be done with a line follows the live connection, not the stored history.
        auto stored = [](bj::object line) {
            for (const char* permission : {"canEdit", "canReact", "canUnreact", "canRedact"}) line.erase(permission);
            return line;
        };
        EXPECT_EQ(stored(*after), stored(before.as_object())) << bj::serialize(*after) << "\n" << bj::serialize(before);
    }
    restarted.signal(SIGTERM);
    EXPECT_EQ(restarted.waitForExit(), 0);
}

// SIGKILL in the middle of a flood: every line a parked sync handed out before the kill is
// in the history afterwards, exactly once, and the file is sound.
TEST(CrashDurabilityTest, LinesADeviceSawSurviveAKillMidFlood) {
    if (!velkin::testing::InspIRCd::available()) GTEST_SKIP() << "inspircd is not installed";
    velkin::testing::InspIRCd ircd({.loadGenerator = true});
    ASSERT_TRUE(ircd.start()) << "inspircd did not start; see " << ircd.logFile();
    velkin::testing::TempDirectory temporary;
    const fs::path data = temporary / "data";
    const fs::path errors = temporary / "velkin.err";
    const std::uint16_t adminPort = velkin::testing::freeLoopbackPort();

    velkin::platform::Loop loop;
    velkin::testing::IRCTestUser flooder(loop, {.nick = "flooder"});
    ASSERT_TRUE(flooder.connect(ircd.port(), patience));
    ASSERT_TRUE(flooder.join("#flood", std::nullopt, patience));
    auto daemon = std::make_unique<Daemon>(data, adminPort, std::vector<std::string>{}, errors);
    ASSERT_TRUE(daemon->listeningLine());
    AdministratorAPI api(adminPort, readToken(data));
    auto added = api.post("/v2/networks", bj::object{{"host", "127.0.0.1"}, {"port", ircd.port()}, {"nick", "velkin"}, {"tls", false}});
    ASSERT_TRUE(added && added->status == 200);
    auto networkId = std::string(added->body.at("networks").at(0).at("id").as_string());
    auto joined = api.post("/v2/channels/join", bj::object{{"networkId", networkId}, {"channel", "#flood"}});
    ASSERT_TRUE(joined && joined->status == 200);
    std::string channelId;
    for (const auto& channel : joined->body.at("networks").at(0).at("channels").as_array())
        if (channel.at("name").as_string() == "#flood") channelId = channel.at("id").as_string();
    ASSERT_FALSE(channelId.empty());

    ASSERT_TRUE(flooder.waitForMessage(from("velkin", "JOIN"), patience)) << "velkin never joined";

    auto first = api.get("/v2/sync?conversationId=" + channelId);
    ASSERT_TRUE(first && first->status == 200);
    std::string cursor(first->body.at("cursor").as_string());

    // The flood goes out in one burst; the loop writes it while the flooder waits below.
    constexpr int floodLines = 1000;
    for (int i = 0; i < floodLines; ++i) flooder.say("#flood", "flood line " + std::to_string(i));
    auto writing = std::async(std::launch::async, [&] {
        flooder.send("PING :flood-sent");
        return flooder.waitForLine([](std::string_view line) { return line.find("flood-sent") != line.npos; },
                                   patience);
    });

    // Parked polls collect lines until some have been handed out, then the daemon dies.
    std::vector<std::string> seen;
    std::int64_t newestSeen = 0;
    auto deadline = Clock::now() + patience;
    while (seen.size() < 100 && Clock::now() < deadline) {
        auto reply = api.get("/v2/sync?conversationId=" + channelId + "&cursor=" + cursor);
        ASSERT_TRUE(reply && reply->status == 200);
        cursor = std::string(reply->body.at("cursor").as_string());
        for (const auto& message : reply->body.at("messages").as_array()) {
            seen.emplace_back(message.at("text").as_string());
            newestSeen = std::max(newestSeen, message.at("id").as_int64());
        }
    }
    daemon->signal(SIGKILL);
    daemon.reset();
    ASSERT_GE(seen.size(), 100u) << "the flood never reached a device";
    EXPECT_TRUE(writing.get());

    // Read straight from the file the daemon left, before anything opens it again.
    std::vector<std::string> stored;
    std::string integrity;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2((data / "history.sqlite3").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr), SQLITE_OK);
        while (sqlite3_step(statement) == SQLITE_ROW)
            integrity += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT text FROM messages WHERE scope = ?", -1, &statement, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(statement, 1, channelId.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(statement) == SQLITE_ROW)
            stored.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
        sqlite3_close_v2(db);
    }
    EXPECT_EQ(integrity, "ok");
    for (const auto& text : seen)
        EXPECT_EQ(std::ranges::count(stored, text), 1) << "a line a device saw is lost or doubled: " << text;

    // A restarted daemon serves the newest line a device saw.
    Daemon restarted(data, adminPort, {}, errors);
    ASSERT_TRUE(restarted.listeningLine());
    auto history = api.get("/v2/history?conversationId=" + channelId + "&around=" + std::to_string(newestSeen));
    ASSERT_TRUE(history && history->status == 200) << (history ? bj::serialize(history->body) : "");
    EXPECT_TRUE(messageWithText(history->body.at("messages").as_array(), seen.back())) << seen.back();
    restarted.signal(SIGTERM);
    EXPECT_EQ(restarted.waitForExit(), 0);
}

// The channel's entry in the daemon's state.
std::optional<bj::object> channelEntry(const AdministratorAPI& api, const std::string& channelId) {
    auto state = api.get("/v2/state");
    if (!state || state->status != 200) return std::nullopt;
    for (const auto& channel : state->body.at("networks").at(0).at("channels").as_array())
        if (channel.at("id") == bj::value(channelId)) return channel.as_object();
    return std::nullopt;
}

// A line the server refuses in a channel we are in fails, and the channel goes on: its
// other users' lines are stored and synced as before. +M lets only users logged in to an
// account speak: InspIRCd refuses velkin's line with 477.
TEST_P(MainRoadTest, LineRefusedInARegisteredOnlyChannelFailsAndTheChannelGoesOn) {
    velkin::testing::InspIRCd ircd({.tls = GetParam().tls, .withModules = {"services_account"}});
    ASSERT_TRUE(ircd.start()) << "inspircd did not start; see " << ircd.logFile();
    Daemon daemon(data, adminPort, daemonEnvironment(ircd), errors);
    ASSERT_TRUE(daemon.listeningLine());
    AdministratorAPI api(adminPort, readToken(data));

    auto added = api.post("/v2/networks", bj::object{{"host", "127.0.0.1"},
                                                     {"port", GetParam().tls ? ircd.tlsPort() : ircd.port()},
                                                     {"nick", "velkin"},
                                                     {"tls", GetParam().tls}});
    ASSERT_TRUE(added);
    ASSERT_EQ(added->status, 200) << bj::serialize(added->body);
    auto networkId = std::string(added->body.at("networks").at(0).at("id").as_string());

    // alice opens the channel, so she is its operator, and lets only account holders speak.
    velkin::platform::Loop loop;
    velkin::testing::IRCTestUser alice(loop, {.nick = "alice"});
    ASSERT_TRUE(alice.connect(ircd.port(), patience));
    ASSERT_TRUE(alice.join("#quiet", std::nullopt, patience));
    alice.send("MODE #quiet +M");
    ASSERT_TRUE(alice.waitForMessage(from("alice", "MODE"), patience));

    auto joined = api.post("/v2/channels/join", bj::object{{"networkId", networkId}, {"channel", "#quiet"}});
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->status, 200) << bj::serialize(joined->body);
    std::string channelId;
    for (const auto& channel : joined->body.at("networks").at(0).at("channels").as_array())
        if (channel.at("name").as_string() == "#quiet") channelId = channel.at("id").as_string();
    ASSERT_FALSE(channelId.empty()) << bj::serialize(joined->body);
    ASSERT_TRUE(alice.waitForMessage(from("velkin", "JOIN"), patience)) << "velkin never joined";
    ASSERT_TRUE(eventually([&] {
        auto channel = channelEntry(api, channelId);
        return channel && channel->at("status") == "joined";
    }));

    auto first = api.get("/v2/sync?conversationId=" + channelId);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << bj::serialize(first->body);
    auto cursor = std::string(first->body.at("cursor").as_string());

    // The device's line goes out and the server refuses it.
    auto sent = api.post("/v2/messages", bj::object{{"clientId", "0b5e7c1a-2d3f-4a5b-8c6d-7e8f9a0b1c2d"},
                                                    {"conversationId", channelId},
                                                    {"text", "may I speak"}});
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->status, 200) << bj::serialize(sent->body);
    const auto sentId = sent->body.at("id").as_int64();
    auto delivery = [&]() -> std::string {
        auto history = api.get("/v2/history?conversationId=" + channelId);
        if (!history || history->status != 200) return "";
        for (const auto& message : history->body.at("messages").as_array())
            if (message.at("id").as_int64() == sentId) return std::string(message.at("delivery").as_string());
        return "";
    };
    // Once the refusal has been handled, whatever it did.
    ASSERT_TRUE(eventually([&] {
        auto channel = channelEntry(api, channelId);
        return delivery() == "failed" || (channel && channel->at("status") != "joined");
    })) << "the refusal never arrived";

    // alice lets everyone speak again (+M holds her back too), and her next line is stored
    // and synced: the channel is still joined.
    alice.send("MODE #quiet -M");
    ASSERT_TRUE(alice.waitForMessage(from("alice", "MODE"), patience));
    alice.say("#quiet", "still listening?");
    bj::array synced;
    auto reply = api.get("/v2/sync?conversationId=" + channelId + "&cursor=" + cursor);
    auto syncDeadline = Clock::now() + patience;
    while (true) {
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200) << bj::serialize(reply->body);
        for (const auto& message : reply->body.at("messages").as_array()) synced.push_back(message);
        if (messageWithText(synced, "still listening?") || Clock::now() > syncDeadline) break;
        reply = api.get("/v2/sync?conversationId=" + channelId + "&cursor=" +
                        std::string(reply->body.at("cursor").as_string()));
    }
    ASSERT_TRUE(messageWithText(synced, "still listening?")) << "alice's line never reached the sync";
    auto history = api.get("/v2/history?conversationId=" + channelId);
    ASSERT_TRUE(history);
    ASSERT_TRUE(messageWithText(history->body.at("messages").as_array(), "still listening?"));

    auto channel = channelEntry(api, channelId);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->at("status"), "joined") << bj::serialize(*channel);
    EXPECT_TRUE(channel->at("error").is_null()) << bj::serialize(*channel);
    EXPECT_EQ(delivery(), "failed");
    // alice never heard the refused line.
    for (const auto& line : alice.lines()) EXPECT_EQ(line.find("may I speak"), std::string::npos) << line;

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, MainRoadTest, ::testing::Values(Road{"TLS", true}, Road{"Plain", false}),
                         [](const ::testing::TestParamInfo<Road>& info) { return info.param.name; });

}  // namespace

// The real daemon started on a history file that an older version wrote (built here with
// the sqlite3 command-line tool): it starts, lists the upgraded networks and serves each
// channel's history under the channel's new id.

#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "e2e/DaemonHarness.h"
#include "support/InspIRCd.h"
#include "support/TempDirectory.h"

namespace {

using namespace velkin::e2e;

// Builds a version 2 history file with the sqlite3 tool, starts the daemon on it and checks the
// upgrade through the API and on disk. A message's scope is host, port, TLS flag and channel
// joined by bars. The first line's scope matches the saved network; the second belongs to a
// network missing from the settings, so the upgrade has to rebuild that network from the scope,
// and its nick from the sender of the outgoing line.
constexpr const char* legacyHistorySQL = R"(
CREATE TABLE settings (id INTEGER PRIMARY KEY CHECK (id = 1), value TEXT NOT NULL);
CREATE TABLE settings_v2 (id INTEGER PRIMARY KEY CHECK (id = 1), value TEXT NOT NULL);
CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, scope TEXT NOT NULL, client_id TEXT UNIQUE, sender TEXT NOT NULL, text TEXT NOT NULL, time TEXT NOT NULL, outgoing INTEGER NOT NULL, delivery TEXT NOT NULL CHECK (delivery IN ('received', 'submitted', 'uncertain', 'failed')));
CREATE INDEX messages_scope_id ON messages(scope, id);
INSERT INTO settings_v2 VALUES(1, '[{"id":"net","host":"irc.example.org","port":6697,"nick":"me","tls":true,"enabled":false,"channels":[{"name":"#chat","enabled":true}]}]');
INSERT INTO messages(scope, sender, text, time, outgoing, delivery) VALUES('irc.example.org|6697|true|#chat', 'bob', 'kept from before', '2024-01-02T03:04:05.000Z', 0, 'received');
INSERT INTO messages(scope, sender, text, time, outgoing, delivery) VALUES('old.example.net|6667|false|#gone', 'formerme', 'from a network since removed', '2024-01-02T03:04:06.000Z', 1, 'submitted');
PRAGMA user_version = 2;
)";

// The result points into the given JSON, so it is valid only as long as that value lives; null
// means no channel has the name.
const bj::object* channelNamed(const bj::value& network, const std::string& name) {
    for (const auto& channel : network.at("channels").as_array())
        if (channel.at("name") == bj::value(name)) return &channel.as_object();
    return nullptr;
}

std::vector<std::string> historyTexts(const AdministratorAPI& api, const bj::object& channel) {
    auto history = api.get("/v2/history?conversationId=" + std::string(channel.at("id").as_string()));
    std::vector<std::string> texts;
    // A failed request gives an empty list, which then fails the caller's comparison with the
    // expected text.
    if (!history || history->status != 200) return texts;
    for (const auto& message : history->body.at("messages").as_array())
        texts.emplace_back(message.at("text").as_string());
    return texts;
}

TEST(LegacyHistoryDaemonTest, StartsOnAnOlderFileAndServesItsHistoryUnderTheNewIds) {
    velkin::testing::TempDirectory temporary;
    const fs::path data = temporary / "data";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    {
        // -bail makes the tool stop at the first SQL error, so a half-built file shows in the exit
        // status. The quotes keep the path one word for the shell.
        const std::string command = "sqlite3 -bail '" + (data / "history.sqlite3").string() + "'";
        FILE* pipe = popen(command.c_str(), "w");
        ASSERT_NE(pipe, nullptr);
        std::fputs(legacyHistorySQL, pipe);
        // pclose flushes the script and waits for the tool to end, so the file is complete before
        // the daemon opens it.
        const int status = pclose(pipe);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::uint16_t adminPort = velkin::testing::freeLoopbackPort();
    Daemon daemon(data, adminPort, {}, temporary / "velkin.err");
    ASSERT_TRUE(daemon.listeningLine()) << "the daemon did not start; see " << (temporary / "velkin.err");
    AdministratorAPI api(adminPort, readToken(data));

    auto state = api.get("/v2/state");
    ASSERT_TRUE(state);
    ASSERT_EQ(state->status, 200) << bj::serialize(state->body);
    const auto& networks = state->body.at("networks").as_array();
    // The settings list one network; the second comes from the stray message's scope.
    ASSERT_EQ(networks.size(), 2u) << bj::serialize(state->body);
    EXPECT_EQ(networks[0].at("id"), "net");
    EXPECT_EQ(networks[1].at("host"), "old.example.net");
    EXPECT_EQ(networks[1].at("nick"), "formerme");
    const auto* chat = channelNamed(networks[0], "#chat");
    const auto* gone = channelNamed(networks[1], "#gone");
    ASSERT_TRUE(chat && gone) << bj::serialize(state->body);
    EXPECT_EQ(historyTexts(api, *chat), std::vector<std::string>{"kept from before"});
    EXPECT_EQ(historyTexts(api, *gone), std::vector<std::string>{"from a network since removed"});

    const fs::path backup = data / "history.sqlite3.pre-v3.sqlite3";
    ASSERT_TRUE(fs::exists(backup));
    // The mask keeps the owner, group and other bits, so the backup must be exactly 0600: readable
    // and writable by its owner and closed to everyone else.
    EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
}

}  // namespace

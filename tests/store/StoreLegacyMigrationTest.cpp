// Files written by older versions are built here with the sqlite3 command-line tool from
// the layouts those versions wrote, so that nothing of the store's own code shapes them.

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/NetworkConfiguration.h"
#include "core/platform/Crypto.h"
#include "core/store/Store.h"
#include "store/StoreTestSupport.h"

namespace velkin::store {
namespace {

using testing::RawDatabase;
using testing::TemporaryFolder;

// The tables every older layout had.
constexpr const char* legacyBaseSQL = R"(
CREATE TABLE settings (id INTEGER PRIMARY KEY CHECK (id = 1), value TEXT NOT NULL);
CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, scope TEXT NOT NULL, client_id TEXT UNIQUE, sender TEXT NOT NULL, text TEXT NOT NULL, time TEXT NOT NULL, outgoing INTEGER NOT NULL, delivery TEXT NOT NULL CHECK (delivery IN ('received', 'submitted', 'uncertain', 'failed')));
CREATE INDEX messages_scope_id ON messages(scope, id);
)";

// Has the same single-row shape as settings, but its value is a JSON array of networks instead of
// one network object. Files of this layout are built on top of legacyBaseSQL, so they contain both
// tables.
constexpr const char* layout2SQL = R"(
CREATE TABLE settings_v2 (id INTEGER PRIMARY KEY CHECK (id = 1), value TEXT NOT NULL);
)";

// The features a version-2 file could already have: the columns of activity and kind, the
// references with accounts, message actions with deletions, and read state.
constexpr const char* version2FeaturesSQL = R"(
ALTER TABLE messages ADD COLUMN activity TEXT;
ALTER TABLE messages ADD COLUMN kind TEXT;
CREATE TABLE message_references (message_id INTEGER PRIMARY KEY, scope TEXT NOT NULL, server_id TEXT, reply_to_id INTEGER, reply_server_id TEXT);
CREATE INDEX message_references_server_id ON message_references(scope, server_id) WHERE server_id IS NOT NULL;
CREATE TRIGGER messages_references_delete AFTER DELETE ON messages BEGIN
    DELETE FROM message_references WHERE message_id=OLD.id;
END;
CREATE TABLE message_edits (message_id INTEGER PRIMARY KEY, original_text TEXT NOT NULL, edited_at TEXT NOT NULL, edited_time REAL NOT NULL);
CREATE TABLE message_reactions (message_id INTEGER NOT NULL, actor_key TEXT NOT NULL, value TEXT NOT NULL, nickname TEXT NOT NULL, active INTEGER NOT NULL, event_time REAL NOT NULL, PRIMARY KEY(message_id,actor_key,value));
CREATE TABLE message_interaction_events (message_id INTEGER NOT NULL, event_id TEXT NOT NULL, kind TEXT NOT NULL, PRIMARY KEY(message_id,event_id));
CREATE TABLE message_interaction_receipts (client_id TEXT PRIMARY KEY, scope TEXT NOT NULL, message_id INTEGER NOT NULL, fingerprint TEXT, state TEXT NOT NULL);
CREATE INDEX message_interaction_receipts_message ON message_interaction_receipts(message_id);
CREATE TABLE message_code_rebuilds (scope TEXT PRIMARY KEY, after_id INTEGER NOT NULL DEFAULT 0);
CREATE TRIGGER messages_interactions_delete AFTER DELETE ON messages BEGIN
    DELETE FROM message_edits WHERE message_id=OLD.id;
    DELETE FROM message_reactions WHERE message_id=OLD.id;
    DELETE FROM message_interaction_events WHERE message_id=OLD.id;
    UPDATE message_interaction_receipts SET fingerprint=NULL,state='removed' WHERE message_id=OLD.id;
END;
ALTER TABLE message_references ADD COLUMN server_account TEXT;
CREATE INDEX message_references_pending_reply ON message_references(scope,reply_server_id) WHERE reply_to_id IS NULL AND reply_server_id IS NOT NULL;
ALTER TABLE message_references ADD COLUMN wire_target TEXT;
CREATE TABLE message_redactions(message_id INTEGER PRIMARY KEY, sender TEXT NOT NULL, time TEXT NOT NULL, reason TEXT);
CREATE TABLE message_reaction_ids (scope TEXT NOT NULL, server_id TEXT NOT NULL, message_id INTEGER NOT NULL, actor_key TEXT NOT NULL, value TEXT NOT NULL, event_time REAL NOT NULL, redacted INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(scope,server_id));
CREATE INDEX message_reaction_ids_message ON message_reaction_ids(message_id);
CREATE TRIGGER messages_redactions_delete AFTER DELETE ON messages BEGIN
    DELETE FROM message_redactions WHERE message_id=OLD.id;
    DELETE FROM message_reaction_ids WHERE message_id=OLD.id;
END;
CREATE TABLE read_positions (scope TEXT PRIMARY KEY, read_through INTEGER NOT NULL DEFAULT 0 CHECK(read_through >= 0), revision INTEGER NOT NULL DEFAULT 0 CHECK(revision >= 0));
CREATE TABLE message_flags (message_id INTEGER PRIMARY KEY, mention INTEGER NOT NULL DEFAULT 0, counts_unread INTEGER NOT NULL DEFAULT 1);
CREATE TRIGGER messages_read_revision AFTER INSERT ON messages BEGIN
    INSERT INTO read_positions(scope, read_through, revision) VALUES(NEW.scope, 0, 1) ON CONFLICT(scope) DO UPDATE SET revision = revision + 1;
END;
)";

// Makes an SQL string literal by doubling single quotes: it's becomes 'it''s'. Backslashes and
// double quotes pass through unchanged, which keeps JSON values intact.
std::string quoted(const std::string& text) {
    std::string result = "'";
    for (char c : text) {
        if (c == '\'') result += '\'';
        result += c;
    }
    return result + "'";
}

// The id is fixed at 1 because the CHECK in both settings tables admits no other row. The table
// name goes in unquoted, so it has to be a plain identifier.
std::string settingSQL(std::string_view table, const std::string& json) {
    return "INSERT INTO " + std::string(table) + "(id, value) VALUES(1, " + quoted(json) + ");\n";
}

// The client id is left out and stays NULL, which the UNIQUE column accepts many times. Row ids
// count up from 1 in the order of the inserts, and tests that refer to message 1, 2 or 3 depend on
// that order.
std::string messageSQL(const std::string& scope, const std::string& sender, const std::string& text,
                       bool outgoing = false) {
    return "INSERT INTO messages(scope, sender, text, time, outgoing, delivery) VALUES(" + quoted(scope) + ", " +
           quoted(sender) + ", " + quoted(text) + ", '2024-01-02T03:04:05Z', " + (outgoing ? "1" : "0") +
           ", 'received');\n";
}

// The version in the file header tells the store which layout it is opening. The tool does not set
// it by itself, so each script states it.
std::string versionSQL(int version) { return "PRAGMA user_version = " + std::to_string(version) + ";\n"; }

// -bail: the first failing statement fails the build of the file.
void buildWithSQLiteTool(const std::string& path, const std::string& script) {
    // The shell sees the path in single quotes, so the path must not contain one itself.
    const std::string command = "sqlite3 -bail '" + path + "'";
    FILE* pipe = popen(command.c_str(), "w");
    ASSERT_NE(pipe, nullptr) << command;
    std::fwrite(script.data(), 1, script.size(), pipe);
    // Closing the pipe ends the tool's input, and pclose then waits for it to exit. Only after
    // that is the file complete and free for the store to open.
    const int status = pclose(pipe);
    // A failed ASSERT leaves only this function, not the test that called it. Callers therefore
    // wrap the call in ASSERT_NO_FATAL_FAILURE, which keeps them from going on with a half-built
    // file.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << script;
}

// Reads in binary mode so that the comparison sees the exact bytes. A file that cannot be opened
// gives an empty string.
std::string fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A directory iterator promises no order, so the names are sorted before anyone compares them.
std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Parsing alone is not enough: the text is also compared with its lower-case form, so an id with
// upper-case digits is rejected.
bool isLowerCaseUUID(const std::string& text) {
    auto parsed = platform::UUID::parse(text);
    return parsed && parsed->lowercase() == text;
}

// Reads at most 100 lines, more than any test here puts in one conversation. A store error is
// recorded as a failure and gives an empty list, which keeps the caller's comparison meaningful.
std::vector<std::string> texts(Store& store, const std::string& scope) {
    auto lines = store.messages(scope, 100);
    EXPECT_TRUE(lines) << lines.error().description;
    std::vector<std::string> result;
    if (lines)
        for (const auto& line : *lines) result.push_back(line.text);
    return result;
}

class StoreLegacyMigration : public ::testing::Test {
protected:
    // Has to stay declared before path, whose initialiser uses it; members are initialised in the
    // order of their declaration.
    TemporaryFolder folder;
    const std::string path = folder.file("history.sqlite3");

    // Opening the store is what runs the migration, so there is no separate upgrade call. On an
    // error this returns null, and callers must check for that before using the store.
    std::unique_ptr<Store> upgrade() {
        auto store = Store::open(path);
        EXPECT_TRUE(store) << store.error().description;
        return store ? std::move(*store) : nullptr;
    }

    // Every backup the upgrade left: the expected names, each private to the owner and a
    // single self-contained file. The file's own "-wal" and "-shm" come and go with its
    // connections and are left out.
    void expectBackups(const std::vector<std::string>& suffixes) {
        // The database itself is part of the list, and the comparison covers the whole folder. A
        // missing backup fails it, and so does a file nobody expected.
        std::vector<std::string> expected = {"history.sqlite3"};
        for (const auto& suffix : suffixes) expected.push_back("history.sqlite3" + suffix);
        std::sort(expected.begin(), expected.end());
        auto entries = folderEntries(folder.path());
        // Only the side files of the database itself are dropped. A "-wal" or "-shm" beside a
        // backup stays in the list and fails the comparison, because a backup has to be complete
        // in one file.
        std::erase_if(entries, [](const std::string& name) {
            return name == "history.sqlite3-wal" || name == "history.sqlite3-shm";
        });
        EXPECT_EQ(entries, expected);
        for (const auto& suffix : suffixes) {
            const std::string backup = path + suffix;
            // The mask drops bits outside the usual permissions; what is left must be exactly read
            // and write for the owner, or 0600.
            EXPECT_EQ(std::filesystem::status(backup).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
                << suffix;
            // The upgraded database uses "wal", so this also shows that a backup does not simply
            // take over that mode.
            EXPECT_EQ(RawDatabase(backup).value("PRAGMA journal_mode"), "delete") << suffix;
        }
    }
};

TEST_F(StoreLegacyMigration, LayoutOneBecomesOneNetworkWithItsHistoryOnTheChannelId) {
    // The old scope is made of host, port, TLS flag and channel, with the names in lower case. The
    // settings say "IRC.Example.org" and "#Home" while the rows say
    // "irc.example.org|6697|true|#home", so the history is found only if the migration lowers the
    // configured names first.
    ASSERT_NO_FATAL_FAILURE(buildWithSQLiteTool(
        path, legacyBaseSQL +
                  settingSQL("settings", R"({"host":"IRC.Example.org","port":6697,"nick":"me","channel":"#Home",)"
                                         R"("tls":true,"enabled":false})") +
                  messageSQL("irc.example.org|6697|true|#home", "bob", "first") +
                  messageSQL("irc.example.org|6697|true|#home", "me", "second", true) + versionSQL(1)));
    auto store = upgrade();
    ASSERT_TRUE(store);

    auto networks = store->networks();
    ASSERT_TRUE(networks) << networks.error().description;
    ASSERT_EQ(networks->size(), 1u);
    const auto& network = networks->front();
    ASSERT_EQ(network.channels.size(), 1u);
    EXPECT_TRUE(isLowerCaseUUID(network.id)) << network.id;
    EXPECT_TRUE(isLowerCaseUUID(network.channels[0].id)) << network.channels[0].id;
    // Network and channel ids are generated separately and must not be the same value used twice.
    EXPECT_NE(network.id, network.channels[0].id);
    // The two ids are new on each run, so they are copied from the result; the other fields must
    // follow from the old JSON. Its "enabled":false goes to the network, while the channel itself
    // comes out enabled.
    model::NetworkConfiguration expected{.id = network.id,
                                         .host = "IRC.Example.org",
                                         .port = 6697,
                                         .nick = "me",
                                         .tls = true,
                                         .enabled = false,
                                         .channels = {{network.channels[0].id, "#Home", true, std::nullopt}}};
    EXPECT_EQ(network, expected);
    EXPECT_EQ(texts(*store, network.channels[0].id), (std::vector<std::string>{"first", "second"}));
    // Closes the store so that the checks below read what is in the file, with no open store
    // behind it.
    store.reset();

    RawDatabase raw(path);
    EXPECT_EQ(raw.value("PRAGMA user_version"), "3");
    EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
    // New ids contain no bar, so a scope that still has one was left behind by the move.
    EXPECT_EQ(raw.value("SELECT COUNT(*) FROM messages WHERE scope LIKE '%|%'"), "0");
    // A version-1 file has none of the later features, so each step runs and leaves its own
    // backup. There is no ".pre-v3" among them: the file goes from version 1 to 3 without a stop
    // at 2.
    expectBackups({".pre-v2.sqlite3", ".pre-activity.sqlite3", ".pre-kind.sqlite3", ".pre-message-replies.sqlite3",
                   ".pre-message-interactions.sqlite3", ".pre-message-accounts.sqlite3",
                   ".pre-message-redactions.sqlite3", ".pre-read-state.sqlite3", ".pre-notification-state.sqlite3",
                   ".pre-direct-messages.sqlite3", ".pre-channel-close.sqlite3", ".pre-search.sqlite3",
                   ".pre-code-formatting.sqlite3", ".pre-history-storage.sqlite3"});
    // The first backup is the file exactly as the older version left it.
    RawDatabase before(path + ".pre-v2.sqlite3");
    EXPECT_EQ(before.value("PRAGMA user_version"), "1");
    EXPECT_EQ(before.rows("SELECT DISTINCT scope FROM messages"),
              (std::vector<std::vector<std::string>>{{"irc.example.org|6697|true|#home"}}));
    // The backup lacks even the new settings table, so it was taken before the first change to the
    // layout.
    EXPECT_EQ(before.value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'settings_v2'"), "0");
}

TEST_F(StoreLegacyMigration, LayoutTwoKeepsItsNetworksAndRecoversOnlyExactScopes) {
    // Each entry misses the old scope format, for example by a leading zero in the port, an
    // upper-case letter, a port of 0 or 65536, a host label that starts with a hyphen, a channel
    // without "#", or too few pieces. Reading them loosely would attach lines to a conversation
    // they may not belong to.
    const std::vector<std::string> unrecoverable = {
        "irc.example.org|06667|true|#x",  "irc.example.org|6697|TRUE|#x", "bad_host.example|6667|false|#x",
        "Irc.Example.org|6697|true|#x",   "irc.example.org|6697|true|#X", "irc.example.org|0|true|#x",
        "irc.example.org|65536|true|#x",  "-bad.example|6667|false|#x",   "irc.example.org|6697|true|x",
        "irc.example.org|6697|true|#a b", "irc.example.org|6697",        "plain",
    };
    const std::string legacy = R"([{"id":"net-a","host":"Irc.Example.org","port":6697,"nick":"me","tls":true,)"
                               R"("enabled":true,"channels":[{"name":"#Chat","enabled":true},)"
                               R"({"name":"#quiet","enabled":false}]}])";
    // Covers the possible fates of a valid scope. "#chat" is already configured, "#archive" is on
    // a known server but not configured, and old.example.net belongs to no network at all. For
    // that last one the newest own line is from "9bad", which starts with a digit and is no valid
    // nickname, so the search has to go back to "formerme".
    std::string script = std::string(legacyBaseSQL) + layout2SQL + settingSQL("settings_v2", legacy) +
                         messageSQL("irc.example.org|6697|true|#chat", "bob", "hello") +
                         messageSQL("irc.example.org|6697|true|#archive", "me", "old line", true) +
                         messageSQL("old.example.net|6667|false|#gone", "formerme", "gone line", true) +
                         messageSQL("old.example.net|6667|false|#gone", "9bad", "newest own line", true) +
                         messageSQL("old.example.net|6667|false|#a|b", "carol", "barred");
    // These are own lines with a valid nickname, so nothing but the form of the scope can keep
    // them from being recovered.
    for (const auto& scope : unrecoverable) script += messageSQL(scope, "me", "kept as it was", true);
    ASSERT_NO_FATAL_FAILURE(buildWithSQLiteTool(path, script + versionSQL(2)));
    auto store = upgrade();
    ASSERT_TRUE(store);

    auto networks = store->networks();
    ASSERT_TRUE(networks) << networks.error().description;
    // One configured network and one recovered; none of the malformed scopes may add a third.
    ASSERT_EQ(networks->size(), 2u);
    const auto& kept = (*networks)[0];
    const auto& recovered = (*networks)[1];
    // Two configured channels plus the recovered "#archive".
    ASSERT_EQ(kept.channels.size(), 3u);
    ASSERT_EQ(recovered.channels.size(), 2u);
    // Collects the generated ids to show that none repeats: one network, three channels and two
    // channels make 6. The id "net-a" is left out because it comes from the old settings.
    std::set<std::string> ids = {recovered.id};
    for (const auto* network : {&kept, &recovered})
        for (const auto& channel : network->channels) {
            EXPECT_TRUE(isLowerCaseUUID(channel.id)) << channel.id;
            ids.insert(channel.id);
        }
    EXPECT_EQ(ids.size(), 6u);
    EXPECT_TRUE(isLowerCaseUUID(recovered.id)) << recovered.id;

    // "#chat" was configured as "#Chat": matched, not added again.
    EXPECT_EQ(kept, (model::NetworkConfiguration{.id = "net-a",
                                                 .host = "Irc.Example.org",
                                                 .port = 6697,
                                                 .nick = "me",
                                                 .tls = true,
                                                 .enabled = true,
                                                 .channels = {{kept.channels[0].id, "#Chat", true, std::nullopt},
                                                              {kept.channels[1].id, "#quiet", false, std::nullopt},
                                                              {kept.channels[2].id, "#archive", false, std::nullopt}}}));
    // The newest own nickname that is a valid nickname; channels in scope order, the last
    // piece taking every further "|".
    EXPECT_EQ(recovered,
              (model::NetworkConfiguration{.id = recovered.id,
                                           .host = "old.example.net",
                                           .port = 6667,
                                           .nick = "formerme",
                                           .tls = false,
                                           .enabled = false,
                                           .channels = {{recovered.channels[0].id, "#a|b", false, std::nullopt},
                                                        {recovered.channels[1].id, "#gone", false, std::nullopt}}}));

    EXPECT_EQ(texts(*store, kept.channels[0].id), std::vector<std::string>{"hello"});
    // "#quiet" never had a line. It must come out empty and not pick up history from a
    // neighbouring channel.
    EXPECT_TRUE(texts(*store, kept.channels[1].id).empty());
    EXPECT_EQ(texts(*store, kept.channels[2].id), std::vector<std::string>{"old line"});
    // The first three bars separate host, port and TLS flag; the rest, "#a|b", is the channel name
    // with its own bar.
    EXPECT_EQ(texts(*store, recovered.channels[0].id), std::vector<std::string>{"barred"});
    EXPECT_EQ(texts(*store, recovered.channels[1].id), (std::vector<std::string>{"gone line", "newest own line"}));
    // Lines that cannot be assigned are not dropped; they can still be read under their old scope.
    for (const auto& scope : unrecoverable)
        EXPECT_EQ(texts(*store, scope), std::vector<std::string>{"kept as it was"}) << scope;
    store.reset();

    EXPECT_EQ(RawDatabase(path).value("PRAGMA user_version"), "3");
    RawDatabase before(path + ".pre-v3.sqlite3");
    EXPECT_EQ(before.value("PRAGMA user_version"), "2");
    // The backup holds the old JSON character for character, so the configuration can be read as
    // it was before channels had ids.
    EXPECT_EQ(before.value("SELECT value FROM settings_v2"), legacy);
    // The list starts with ".pre-v3" in place of ".pre-v2", as this file was already at layout
    // two. The later steps leave the same backups as for layout one, since the file has the plain
    // tables only.
    expectBackups({".pre-v3.sqlite3", ".pre-activity.sqlite3", ".pre-kind.sqlite3", ".pre-message-replies.sqlite3",
                   ".pre-message-interactions.sqlite3", ".pre-message-accounts.sqlite3",
                   ".pre-message-redactions.sqlite3", ".pre-read-state.sqlite3", ".pre-notification-state.sqlite3",
                   ".pre-direct-messages.sqlite3", ".pre-channel-close.sqlite3", ".pre-search.sqlite3",
                   ".pre-code-formatting.sqlite3", ".pre-history-storage.sqlite3"});
}

// A channel configured on the second of two networks on one server keeps its history: the
// first network gets no disabled copy of it.
TEST_F(StoreLegacyMigration, ChannelOfASecondNetworkOnTheSameServerKeepsItsHistory) {
    // Both networks have the same host, port and TLS flag, so the server part of the scope fits
    // either. Only the channel list shows that "#two" belongs to the second. A search that stopped
    // at the first matching server would add the channel there.
    ASSERT_NO_FATAL_FAILURE(buildWithSQLiteTool(
        path, std::string(legacyBaseSQL) + layout2SQL +
                  settingSQL("settings_v2",
                             R"([{"id":"first","host":"irc.example.org","port":6697,"nick":"one","tls":true,)"
                             R"("enabled":true,"channels":[{"name":"#one","enabled":true}]},)"
                             R"({"id":"second","host":"irc.example.org","port":6697,"nick":"two","tls":true,)"
                             R"("enabled":true,"channels":[{"name":"#two","enabled":true}]}])") +
                  messageSQL("irc.example.org|6697|true|#two", "bob", "on two") + versionSQL(2)));
    auto store = upgrade();
    ASSERT_TRUE(store);
    auto networks = store->networks();
    ASSERT_TRUE(networks) << networks.error().description;
    ASSERT_EQ(networks->size(), 2u);
    // Still one channel: a recovered "#two" on this network would make it two.
    ASSERT_EQ((*networks)[0].channels.size(), 1u);
    ASSERT_EQ((*networks)[1].channels.size(), 1u);
    EXPECT_EQ((*networks)[0].channels[0].name, "#one");
    EXPECT_EQ(texts(*store, (*networks)[1].channels[0].id), std::vector<std::string>{"on two"});
}

// Read positions, reply links, action receipts, reaction ids and pending rebuilds of a
// conversation move with its lines: the channel is not all unread and keeps its replies.
TEST_F(StoreLegacyMigration, VersionTwoFileMovesTheRowsKeyedByTheConversation) {
    const std::string scope = "irc.example.org|6697|true|#chat";
    // The three lines get ids 1, 2 and 3, and the rows below refer to them by number.
    // read_positions needs only an UPDATE, because the insert trigger has already made the row for
    // this scope along with the first message.
    ASSERT_NO_FATAL_FAILURE(buildWithSQLiteTool(
        path,
        std::string(legacyBaseSQL) + layout2SQL + version2FeaturesSQL +
            settingSQL("settings_v2", R"([{"id":"net","host":"irc.example.org","port":6697,"nick":"me","tls":true,)"
                                      R"("enabled":true,"channels":[{"name":"#chat","enabled":true}]}])") +
            messageSQL(scope, "bob", "question") + messageSQL(scope, "me", "answer", true) +
            messageSQL(scope, "bob", "later") +
            "INSERT INTO message_references(message_id, scope, server_id, reply_to_id, reply_server_id) VALUES"
            "(1, " + quoted(scope) + ", 'msg-1', NULL, NULL), (2, " + quoted(scope) + ", 'msg-2', 1, 'msg-1');\n"
            "UPDATE read_positions SET read_through = 2 WHERE scope = " + quoted(scope) + ";\n"
            "INSERT INTO message_interaction_receipts VALUES('4d0a6f5e-0000-4000-8000-000000000001', " +
            quoted(scope) + ", 1, 'fingerprint', 'applied');\n"
            "INSERT INTO message_reaction_ids VALUES(" + quoted(scope) + ", 'react-1', 1, 'account:bob', '+1', 1.5, 0);\n"
            "INSERT INTO message_code_rebuilds VALUES(" + quoted(scope) + ", 0);\n" + versionSQL(2)));
    auto store = upgrade();
    ASSERT_TRUE(store);
    auto networks = store->networks();
    ASSERT_TRUE(networks) << networks.error().description;
    ASSERT_EQ(networks->size(), 1u);
    ASSERT_EQ(networks->front().channels.size(), 1u);
    const std::string channel = networks->front().channels[0].id;

    auto state = store->readState(channel);
    ASSERT_TRUE(state) << state.error().description;
    EXPECT_EQ(state->readThroughMessageId, 2);
    EXPECT_EQ(state->unreadCount, 1);
    EXPECT_EQ(state->latestMessageId, 3);

    auto lines = store->messages(channel, 10);
    ASSERT_TRUE(lines) << lines.error().description;
    ASSERT_EQ(lines->size(), 3u);
    ASSERT_TRUE((*lines)[1].reply);
    EXPECT_EQ((*lines)[1].reply->messageId, 1);
    // Looks up by server id within the new scope, which works only if the reference rows moved
    // together with the lines.
    auto referenced = store->referencedMessage(channel, "msg-1");
    ASSERT_TRUE(referenced && *referenced);
    EXPECT_EQ((*referenced)->messageId, 1);
    // A rebuild still waiting under the old scope would never reach these lines, so the pending
    // entry has to move too.
    EXPECT_EQ(store->pendingInteractionFormattingScopes().value_or(std::vector<std::string>{}),
              std::vector<std::string>{channel});
    store.reset();

    RawDatabase raw(path);
    EXPECT_EQ(raw.value("PRAGMA user_version"), "3");
    // Each table must give exactly one scope, the new id. Rows left behind would add a second one,
    // and lost rows would leave the result empty, so both mistakes fail. history_scope_usage is
    // not in the script above; the upgrade itself creates and fills it.
    for (std::string table : {"messages", "read_positions", "message_references", "message_interaction_receipts",
                              "message_reaction_ids", "message_code_rebuilds", "history_scope_usage"})
        EXPECT_EQ(raw.rows("SELECT DISTINCT scope FROM " + table), std::vector<std::vector<std::string>>{{channel}})
            << table;
    // No backups for activity, kind, replies, interactions, accounts, redactions or read state:
    // those features are in the file already. Which steps run thus depends on what the file
    // contains, not on its version number alone.
    expectBackups({".pre-v3.sqlite3", ".pre-notification-state.sqlite3", ".pre-direct-messages.sqlite3",
                   ".pre-channel-close.sqlite3", ".pre-search.sqlite3", ".pre-code-formatting.sqlite3",
                   ".pre-history-storage.sqlite3"});
    EXPECT_EQ(RawDatabase(path + ".pre-v3.sqlite3").value("SELECT scope FROM read_positions"), scope);
}

TEST_F(StoreLegacyMigration, FailedSaveLeavesVersionConfigurationAndScopes) {
    const std::string legacy = R"([{"id":"net","host":"irc.example.org","port":6697,"nick":"me","tls":true,)"
                               R"("enabled":true,"channels":[{"name":"#chat","enabled":true}]}])";
    // The trigger refuses the update that would save the converted networks. ABORT undoes just
    // that one statement, so putting back whatever else the upgrade changed is up to the store's
    // own rollback.
    ASSERT_NO_FATAL_FAILURE(buildWithSQLiteTool(
        path, std::string(legacyBaseSQL) + layout2SQL + settingSQL("settings_v2", legacy) +
                  messageSQL("irc.example.org|6697|true|#chat", "bob", "hello") +
                  messageSQL("old.example.net|6667|false|#gone", "me", "gone", true) +
                  "CREATE TRIGGER settings_v2_refused BEFORE UPDATE ON settings_v2 BEGIN "
                  "SELECT RAISE(ABORT, 'saving refused'); END;\n" +
                  versionSQL(2)));
    auto store = Store::open(path);
    // A failed upgrade gives no store at all, so nobody can work with a half-converted file.
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().status, 500);
    // The trigger's own text comes through in the error, which proves that the open failed at this
    // save and not somewhere else.
    EXPECT_EQ(store.error().description, "History storage failed: saving refused");

    RawDatabase raw(path);
    // Version, configuration and scopes belong together. If the version alone had moved to 3, the
    // next open would take the old scopes for converted ones.
    EXPECT_EQ(raw.value("PRAGMA user_version"), "2");
    EXPECT_EQ(raw.value("SELECT value FROM settings_v2"), legacy);
    // Includes the scope of a server that is not configured, so recovery left no trace either.
    EXPECT_EQ(raw.rows("SELECT DISTINCT scope FROM messages ORDER BY scope"),
              (std::vector<std::vector<std::string>>{{"irc.example.org|6697|true|#chat"},
                                                     {"old.example.net|6667|false|#gone"}}));
}

// One settings value that cannot be decoded, with the error expected for it. The table has to fit
// the version: "settings" for 0 and 1, "settings_v2" for 2.
struct UndecodableCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // or underscores.
    std::string name;
    int version;
    std::string table;
    std::string value;
    // Left empty where the exact wording is not checked; the test then looks at the status alone.
    std::string description;
};

class StoreLegacyUndecodable : public ::testing::TestWithParam<UndecodableCase> {};

// The open fails with the decoder's error and the file stays byte for byte as it was; only
// the backup taken before any change lies beside it.
TEST_P(StoreLegacyUndecodable, RefusesTheFileUnchanged) {
    const auto& c = GetParam();
    TemporaryFolder folder;
    const std::string path = folder.file("history.sqlite3");
    // Both settings tables exist in each case, but only the one named by the case has a row.
    ASSERT_NO_FATAL_FAILURE(buildWithSQLiteTool(
        path, std::string(legacyBaseSQL) + layout2SQL + settingSQL(c.table, c.value) +
                  messageSQL("irc.example.org|6697|true|#chat", "bob", "hello") + versionSQL(c.version)));
    // Taken after the tool has closed the file and before the store first touches it.
    const std::string before = fileBytes(path);

    auto store = Store::open(path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().status, 500);
    if (!c.description.empty()) {
        EXPECT_EQ(store.error().description, c.description);
    }

    // Compares inside EXPECT_TRUE so that a failure does not print two whole binary files.
    EXPECT_TRUE(fileBytes(path) == before);
    // Version 0 is handled like version 1, so both leave the ".pre-v2" backup.
    const std::string backup = c.version == 2 ? "history.sqlite3.pre-v3.sqlite3" : "history.sqlite3.pre-v2.sqlite3";
    // Nothing is filtered out here, unlike in expectBackups(): a "-wal" or "-shm" left by the
    // refused open would fail the test as well.
    EXPECT_EQ(folderEntries(folder.path()), (std::vector<std::string>{"history.sqlite3", backup}));
}

// The cases cover a missing key, a wrong type, broken JSON, a wrong outer shape, a key missing
// inside a channel and a number out of range. The port 4294967296 is 2 to the power of 32; cut
// down to 32 bits it would turn into 0 unnoticed, so the range has to be checked before the value
// is narrowed.
INSTANTIATE_TEST_SUITE_P(
    Settings, StoreLegacyUndecodable,
    ::testing::Values(
        UndecodableCase{"LayoutOneMissingKey", 1, "settings",
                        R"({"host":"irc.example.org","port":6697,"nick":"me","channel":"#a","tls":true})",
                        "The JSON data could not be read: \"enabled\" is missing."},
        UndecodableCase{"LayoutOnePortAsText", 1, "settings",
                        R"({"host":"irc.example.org","port":"6697","nick":"me","channel":"#a","tls":true,)"
                        R"("enabled":true})",
                        "The JSON data could not be read: \"port\" is a string, not an integer."},
        UndecodableCase{"LayoutOneNotJSON", 0, "settings", "{\"host\":", ""},
        UndecodableCase{"LayoutTwoNotAnArray", 2, "settings_v2",
                        R"({"id":"net","host":"h","port":1,"nick":"n","tls":true,"enabled":true,"channels":[]})",
                        "The JSON data could not be read: \"networks\" is not an array."},
        UndecodableCase{"LayoutTwoChannelWithoutEnabled", 2, "settings_v2",
                        R"([{"id":"net","host":"h","port":1,"nick":"n","tls":true,"enabled":true,)"
                        R"("channels":[{"name":"#a"}]}])",
                        "The JSON data could not be read: \"enabled\" is missing."},
        UndecodableCase{"LayoutTwoPortOutOfRange", 2, "settings_v2",
                        R"([{"id":"net","host":"h","port":4294967296,"nick":"n","tls":true,"enabled":true,)"
                        R"("channels":[]}])",
                        "The JSON data could not be read: \"port\" is out of range."}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkin::store

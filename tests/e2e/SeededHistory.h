#pragma once
// A history written into a data folder before the daemon starts: one disabled network with
// one channel, and lines in it as an append leaves them (flags, search index). The network
// stays disabled, so no IRC server takes part.

#include <filesystem>
#include <string>

#include <sqlite3.h>

#include "core/model/NetworkConfiguration.h"
#include "core/store/Store.h"

namespace velkin::e2e {

// The network and its channel, saved through the store as the daemon saves them.
inline bool saveDisabledNetwork(const std::filesystem::path& database, const std::string& networkId,
                                const std::string& channelId, const std::string& channelName) {
    auto store = velkin::store::Store::open(database.string());
    if (!store) return false;
    velkin::model::NetworkConfiguration config;
    config.id = networkId;
    config.host = "irc.example.net";
    config.port = 6697;
    config.nick = "velkin";
    config.enabled = false;
    config.channels = {velkin::model::ChannelConfiguration{channelId, channelName, true, std::nullopt}};
    return static_cast<bool>((*store)->saveNetworks({config}));
}

// `lines` lines of `channelId` in one transaction; every 1,000th says "needle in the
// haystack", the others are chatter.
inline bool seedHistory(const std::filesystem::path& database, const std::string& channelId, int lines) {
    sqlite3* db = nullptr;
    bool written = sqlite3_open(database.c_str(), &db) == SQLITE_OK;
    sqlite3_stmt* message = nullptr;
    sqlite3_stmt* flags = nullptr;
    sqlite3_stmt* search = nullptr;
    written = written && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db,
                                 "INSERT INTO messages(scope, sender, text, time, outgoing, delivery) "
                                 "VALUES(?, ?, ?, '2026-03-01T10:00:00.000Z', 0, 'received')",
                                 -1, &message, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "INSERT INTO message_flags VALUES(?, 0, 1, 1)", -1, &flags, nullptr) ==
                  SQLITE_OK &&
              sqlite3_prepare_v2(db, "INSERT INTO message_search(rowid, plain_text) VALUES(?, ?)", -1, &search,
                                 nullptr) == SQLITE_OK;
    for (int line = 0; written && line < lines; ++line) {
        const std::string text = line % 1000 == 999 ? "needle in the haystack " + std::to_string(line)
                                                    : "chatter about the build " + std::to_string(line);
        sqlite3_bind_text(message, 1, channelId.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(message, 2, line % 2 ? "alice" : "Bob", -1, SQLITE_STATIC);
        sqlite3_bind_text(message, 3, text.c_str(), -1, SQLITE_TRANSIENT);
        written = sqlite3_step(message) == SQLITE_DONE;
        sqlite3_reset(message);
        const auto id = sqlite3_last_insert_rowid(db);
        sqlite3_bind_int64(flags, 1, id);
        written = written && sqlite3_step(flags) == SQLITE_DONE;
        sqlite3_reset(flags);
        sqlite3_bind_int64(search, 1, id);
        sqlite3_bind_text(search, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        written = written && sqlite3_step(search) == SQLITE_DONE;
        sqlite3_reset(search);
    }
    sqlite3_finalize(message);
    sqlite3_finalize(flags);
    sqlite3_finalize(search);
    written = written && sqlite3_exec(db,
                                      "DELETE FROM message_search_pending; DELETE FROM message_code_pending; COMMIT; "
                                      "PRAGMA wal_checkpoint(TRUNCATE)",
                                      nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return written;
}

}  // namespace velkin::e2e

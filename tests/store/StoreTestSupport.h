#pragma once
// What the store tests share: a temporary folder per test and a second, independent
// connection for looking at the file the store wrote.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/store/Store.h"
#include "core/store/StoreMessageRecords.h"

namespace velkin::store::testing {

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velkin-store-XXXXXX").string();
        if (char* made = mkdtemp(pattern.data())) folder = made;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    const std::filesystem::path& path() const { return folder; }
    std::string file(const std::string& name) const { return (folder / name).string(); }

private:
    std::filesystem::path folder;
};

// Rows as texts (NULL as "NULL"), read through a connection of its own.
class RawDatabase {
public:
    explicit RawDatabase(const std::string& path) { sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr); }
    ~RawDatabase() { sqlite3_close_v2(db); }
    RawDatabase(const RawDatabase&) = delete;

    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> result;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
            return result;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
                row.push_back(text ? std::string(text, sqlite3_column_bytes(statement, i)) : "NULL");
            }
            result.push_back(std::move(row));
        }
        sqlite3_finalize(statement);
        return result;
    }
    std::string value(const std::string& sql) {
        auto found = rows(sql);
        return found.empty() || found[0].empty() ? "<none>" : found[0][0];
    }
    // SQLite's message when the statement fails, empty when it succeeds.
    std::string failure(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
        std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return text;
    }
    void execute(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            ADD_FAILURE() << (message ? message : "?") << " in " << sql;
            sqlite3_free(message);
        }
    }

private:
    sqlite3* db = nullptr;
};

inline std::string fileBytes(const std::string& name) {
    std::ifstream file(name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The database file and its two companions, the write-ahead log and its shared-memory index.
inline std::vector<std::string> databaseFiles(const std::string& path) { return {path, path + "-wal", path + "-shm"}; }

// Whether the word appears anywhere in the database file or its companions: what a deletion
// must leave behind is a question of bytes, not of what queries answer.
inline bool databaseFilesHold(const std::string& path, const std::string& word) {
    for (const auto& name : databaseFiles(path)) {
        if (fileBytes(name).find(word) != std::string::npos) return true;
    }
    return false;
}

// A word no other line holds, for line `i` (below 26^7): "zq" and seven letters, spread
// over the alphabet so that neighbours in the index share short prefixes only, as real
// words do.
constexpr std::string_view uniqueWordPrefix = "zq";
constexpr std::size_t uniqueWordLength = 9;
inline std::string uniqueWord(std::int64_t i) {
    constexpr std::int64_t space = 8'031'810'176;  // 26^7, each code a word
    std::int64_t code = (i * 1'000'003 + 12'345) % space;
    std::string word(uniqueWordPrefix);
    while (word.size() < uniqueWordLength) {
        word += static_cast<char>('a' + code % 26);
        code /= 26;
    }
    return word;
}

// Bob's line "line <number>" in `scope`, as received, all at one time: the tests of the disk
// count lines by their numbers.
inline MessageAppend numberedLine(const std::string& scope, int number) {
    MessageAppend append;
    append.scope = scope;
    append.sender = "bob";
    append.text = "line " + std::to_string(number);
    append.time = "2026-03-01T10:00:00.000Z";
    append.delivery = model::Delivery::received;
    return append;
}

// Lines with a word of their own each (line i holds uniqueWord(i)), stored through the store
// a hundred to a commit as a busy connection stores them, line i in `scopeOf(i)`. Returns
// each scope's words.
inline std::map<std::string, std::set<std::string>> storeWordLines(Store& store, int count,
                                                                   const std::function<std::string(int)>& scopeOf) {
    std::map<std::string, std::set<std::string>> words;
    for (int i = 0; i < count; ++i) {
        if (i % 100 == 0) {
            EXPECT_TRUE(store.beginGroup());
        }
        MessageAppend line;
        line.scope = scopeOf(i);
        line.sender = "alice";
        line.text = "about " + uniqueWord(i) + " and more";
        line.time = "2026-01-01T00:00:00.000Z";
        line.delivery = model::Delivery::received;
        EXPECT_TRUE(store.appendMessage(line));
        words[line.scope].insert(uniqueWord(i));
        if (i % 100 == 99 || i == count - 1) {
            EXPECT_TRUE(store.commitGroup());
        }
    }
    return words;
}

// Which of the words (uniqueWord's) appear anywhere in the database file or its companions.
// One thing in the bytes only looks like a word: a key of the full-text index's page
// directory ("0" and the shortest prefix of a page's first term that sorts after the
// previous page's last term) is followed by the page's number, and a key a letter shorter
// than a word, before a number that reads as a letter, spells a word that is not stored (a
// kept word's page may start with a removed word's first letters). The live keys tell.
inline std::set<std::string> wordsInDatabaseFiles(const std::string& path, const std::set<std::string>& words) {
    std::set<std::string> found;
    std::optional<std::set<std::string>> keysWithPages;
    auto isKeyWithPage = [&](const std::string& word) {
        if (!keysWithPages) {
            keysWithPages.emplace();
            RawDatabase db(path);
            for (const auto& row : db.rows("SELECT substr(term, 2), pgno FROM message_search_idx WHERE pgno < 128 "
                                           "AND length(term) = " + std::to_string(uniqueWordLength)))
                keysWithPages->insert(row[0] + static_cast<char>(std::stoi(row[1])));
        }
        return keysWithPages->contains(word);
    };
    for (const auto& name : databaseFiles(path)) {
        const auto bytes = fileBytes(name);
        for (auto at = bytes.find(uniqueWordPrefix); at != std::string::npos;
             at = bytes.find(uniqueWordPrefix, at + 1)) {
            auto word = bytes.substr(at, uniqueWordLength);
            if (!words.contains(word)) continue;
            if (at > 0 && bytes[at - 1] == '0' && isKeyWithPage(word)) continue;
            found.insert(std::move(word));
        }
    }
    return found;
}

// Which of the words have their last `tail` letters anywhere in the database file or its
// companions, every page of them, free and interior ones too. The full-text index stores a
// term after the prefix it shares with the term before it, so a removed word may be on disk
// without its first letters; its tail, of random letters, is on disk only if the word is.
inline std::set<std::string> wordTailsInDatabaseFiles(const std::string& path, const std::set<std::string>& words,
                                                      std::size_t tail = 10) {
    std::unordered_map<std::string_view, const std::string*> tails;
    for (const auto& word : words) {
        if (word.size() >= tail) tails.emplace(std::string_view(word).substr(word.size() - tail), &word);
    }
    std::set<std::string> found;
    if (tails.empty()) return found;
    for (const auto& name : databaseFiles(path)) {
        const auto bytes = fileBytes(name);
        for (std::size_t at = 0; at + tail <= bytes.size(); ++at) {
            if (bytes[at] < 'a' || bytes[at] > 'z') continue;
            if (auto hit = tails.find(std::string_view(bytes).substr(at, tail)); hit != tails.end())
                found.insert(*hit->second);
        }
    }
    return found;
}

// What fails of SQLite's two integrity checks, the file's and the full-text index's (which
// compares the index with the stored texts); empty when both hold.
inline std::string integrityFailures(const std::string& path) {
    RawDatabase db(path);
    std::string failures;
    if (auto file = db.value("PRAGMA integrity_check"); file != "ok") failures += "integrity_check: " + file + "; ";
    if (auto index = db.failure("INSERT INTO message_search(message_search, rank) VALUES('integrity-check', 1)");
        !index.empty())
        failures += "index integrity-check: " + index;
    return failures;
}

// Runs `work` in a child process that kills itself with SIGKILL when `work` returns true, as
// a `kill -9` would end the daemon there; a child whose work fails (false) or that ends
// otherwise fails the test. The caller closes its connections first: a child opens its own.
inline void runKilledChild(const std::function<bool()>& work) {
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!work()) _exit(2);
        ::kill(::getpid(), SIGKILL);
        _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child ended on its own (status " << status << ") before it was killed";
}

// The counters as one statement over the whole conversation gives them, read through a
// connection of its own.
inline ReadState countedInOneStatement(RawDatabase& raw, const std::string& scope) {
    ReadState state;
    state.conversationId = scope;
    auto position = raw.rows("SELECT read_through, revision FROM read_positions WHERE scope = '" + scope + "'");
    if (!position.empty()) {
        state.readThroughMessageId = std::stoll(position[0][0]);
        state.revision = std::stoll(position[0][1]);
    }
    auto counts = raw.rows(
        "SELECT (SELECT MAX(id) FROM messages WHERE scope = '" + scope +
        "'), COUNT(*), COALESCE(SUM(f.mention), 0),\n"
        "    COALESCE(SUM(CASE WHEN COALESCE(f.notification_eligible, 1) = 1 THEN 1 ELSE 0 END), 0),\n"
        "    COALESCE(SUM(CASE WHEN COALESCE(f.notification_eligible, 1) = 1 THEN f.mention ELSE 0 END), 0)\n"
        "FROM messages m LEFT JOIN message_flags f ON f.message_id = m.id\n"
        "WHERE scope = '" + scope + "' AND m.id > " + std::to_string(state.readThroughMessageId) +
        " AND outgoing = 0 AND COALESCE(f.counts_unread, 1) = 1");
    if (counts.empty()) return state;
    if (counts[0][0] != "NULL") state.latestMessageId = std::stoll(counts[0][0]);
    state.unreadCount = std::stoll(counts[0][1]);
    state.mentionCount = std::stoll(counts[0][2]);
    state.notificationCount = std::stoll(counts[0][3]);
    state.notificationMentionCount = std::stoll(counts[0][4]);
    return state;
}

}  // namespace velkin::store::testing

#pragma once
// What the store tests share: a temporary folder per test and a second, independent
// connection for looking at the file the store wrote.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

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

// Whether the word appears anywhere in the database file or its write-ahead log: what a
// deletion must leave behind is a question of bytes, not of what queries answer.
inline bool databaseFilesHold(const std::string& path, const std::string& word) {
    for (const auto& name : {path, path + "-wal"}) {
        std::ifstream file(name, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (bytes.find(word) != std::string::npos) return true;
    }
    return false;
}

}  // namespace velkin::store::testing

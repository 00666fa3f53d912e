#pragma once
// A history file reached through a connection of its own, beside the store a test runs: what it
// reads is only what is committed, and what it writes (a trigger that refuses a row) the store
// meets as a fault from outside.

#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

namespace velkin::testing {

// Runs `sql` on the file at `path`, failing the test when it does not run.
inline void executeOnFile(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close_v2(db);
}

}  // namespace velkin::testing

// Long histories for the benchmarks, written straight into a new history file: far faster
// than appending line by line, with the rows an append leaves (the line, its flags, its
// search entry; the schema's triggers add the rest).

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct sqlite3;

namespace velkin::store {
class Store;
}
namespace velkin::platform {
class Loop;
}

namespace velkin::bench {

struct SeedLine {
    std::string scope;
    std::string sender;
    std::string text;
    bool mention = false;
};

// Creates the file's layout through the store, then writes `lines` lines, `next()` giving
// each in order, 20,000 a transaction without syncing. A new file numbers its lines from 1,
// so line n (from 0) gets id n + 1. `finishSQL`, if given, runs last, before the write-ahead
// log is folded in and the file synced once.
void seedHistory(const std::string& path, std::int64_t lines, const std::function<SeedLine()>& next,
                 const std::string& finishSQL = {});

// The benchmarks have nothing to measure without these: both exit on failure. The store is
// opened as the daemon opens it, its commits synced behind `loop` by the store's own thread.
std::unique_ptr<store::Store> openStore(const std::string& path, platform::Loop& loop);
void checkSQLite(int result, sqlite3* db);

}  // namespace velkin::bench

/*
 * Fills a history database with raw SQL instead of store appends. The store first creates the file
 * and is closed again; then one SQLite connection runs three prepared inserts per line, tied
 * together by the message's row id. Syncing is off throughout, so the order at the end matters:
 * finish the statements, fold the log in, close, then sync the file once.
 */
#include "bench/support/HistorySeed.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "core/store/Store.h"

namespace velkin::bench {

// SQLITE_OK comes from prepare, exec and open, SQLITE_ROW and SQLITE_DONE from a step, so one
// check serves every kind of call here.
void checkSQLite(int result, sqlite3* db) {
    if (result != SQLITE_OK && result != SQLITE_DONE && result != SQLITE_ROW) {
        std::fprintf(stderr, "bench database: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

namespace {

std::unique_ptr<store::Store> opened(Result<std::unique_ptr<store::Store>> store) {
    if (!store) {
        std::fprintf(stderr, "open failed: %s\n", store.error().description.c_str());
        std::exit(1);
    }
    return std::move(*store);
}

}  // namespace

std::unique_ptr<store::Store> openStore(const std::string& path, platform::Loop& loop) {
    return opened(store::Store::openBehindLoop(path, loop));
}

void seedHistory(const std::string& path, std::int64_t lines, const std::function<SeedLine()>& next,
                 const std::string& finishSQL) {
    constexpr std::int64_t linesPerTransaction = 20000;
    // The temporary store is destroyed by reset() before the raw connection opens, so the two do
    // not hold the file together.
    opened(store::Store::open(path)).reset();  // creates the layout
    sqlite3* db = nullptr;
    checkSQLite(sqlite3_open(path.c_str(), &db), db);
    auto execute = [db](const char* sql) { checkSQLite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db); };
    auto prepare = [db](const char* sql) {
        sqlite3_stmt* statement = nullptr;
        checkSQLite(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), db);
        return statement;
    };
    // Commits do not wait for the disk; the single fsync at the end takes their place.
    execute("PRAGMA synchronous = OFF");
    sqlite3_stmt* message = prepare(
        "INSERT INTO messages(scope, sender, text, time, outgoing, delivery) "
        "VALUES(?, ?, ?, '2026-03-01T10:00:00.000Z', 0, 'received')");
    sqlite3_stmt* flags = prepare("INSERT INTO message_flags VALUES(?, ?, 1, 1)");
    sqlite3_stmt* search = prepare("INSERT INTO message_search(rowid, plain_text) VALUES(?, ?)");
    // Without the reset a finished statement could not take new bindings for the next line.
    auto step = [db](sqlite3_stmt* statement) {
        checkSQLite(sqlite3_step(statement), db);
        sqlite3_reset(statement);
    };
    for (std::int64_t line = 0; line < lines; ++line) {
        if (line % linesPerTransaction == 0) execute("BEGIN");
        const SeedLine seeded = next();
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so `seeded` has to outlive
        // the steps below; each text is bound again before its next use.
        sqlite3_bind_text(message, 1, seeded.scope.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(message, 2, seeded.sender.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(message, 3, seeded.text.c_str(), -1, SQLITE_STATIC);
        step(message);
        // Has to be read before the next insert on this connection, which may change it.
        const auto id = sqlite3_last_insert_rowid(db);
        sqlite3_bind_int64(flags, 1, id);
        sqlite3_bind_int(flags, 2, seeded.mention ? 1 : 0);
        step(flags);
        sqlite3_bind_int64(search, 1, id);
        sqlite3_bind_text(search, 2, seeded.text.c_str(), -1, SQLITE_STATIC);
        step(search);
        // The search entries are written here, so the queues the triggers filled are done.
        if (line % linesPerTransaction == linesPerTransaction - 1 || line == lines - 1)
            execute("DELETE FROM message_search_pending; DELETE FROM message_code_pending; COMMIT");
    }
    // sqlite3_close refuses a connection that still has unfinalized statements.
    sqlite3_finalize(message);
    sqlite3_finalize(flags);
    sqlite3_finalize(search);
    if (!finishSQL.empty()) execute(finishSQL.c_str());
    // Moves the log's content into the main file, so that syncing that one file covers all rows.
    execute("PRAGMA wal_checkpoint(TRUNCATE)");
    sqlite3_close(db);
    // Written without syncing: a daemon's first sync would otherwise pay for the whole file
    // and show as a stall that no running daemon has.
    const int file = ::open(path.c_str(), O_RDONLY);
    if (file < 0 || ::fsync(file) != 0) std::exit(1);
    ::close(file);
}

}  // namespace velkin::bench

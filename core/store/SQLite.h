#pragma once
// A thin owner of one SQLite connection: prepared statements cached by their SQL text,
// typed binding and column reading, scripts, and write transactions that roll back whole.
//
// Every SQLite failure is turned into one APIError here, at the edge: status 500 and
// "History storage failed: " followed by SQLite's own message. Callers never look at
// SQLite result codes except where a code has a meaning of its own (SQLITE_INTERRUPT of a
// search), which `Statement::lastCode` exposes.
//
// Texts are bound with their byte length and copied by SQLite, so a text holding NUL is
// stored whole; column texts are read with their byte length for the same reason.
//
// Used from one thread only (the store's event loop); nothing here locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <sqlite3.h>

#include "core/platform/APIError.h"

// The bundled SQLite (third_party/sqlite). An older header here means the system's copy was
// found first; its library lacks the search index's secure deletion the store relies on.
static_assert(SQLITE_VERSION_NUMBER >= 3054001, "velkin builds against the bundled SQLite 3.54.1 or later");

namespace velkin::store {

struct SQLiteClose {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StatementFinalize {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using SQLiteHandle = std::unique_ptr<sqlite3, SQLiteClose>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

// "History storage failed: " + SQLite's message for the connection, or
// "could not open database" when there is no connection; `Recurrence::lasting` when the file
// is no database, is damaged or is refused by the system.
APIError databaseError(sqlite3* db);

class Database;

// One use of a prepared statement. A cached statement is lent for the life of this object
// and reset with its bindings cleared when it is returned, so the next user starts clean.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    // Parameters count from 1. A binding that SQLite refuses is remembered and reported by
    // the next step, so a statement never runs with a parameter silently left NULL.
    void bindText(int index, std::string_view text);
    void bindOptionalText(int index, const std::optional<std::string>& text);  // NULL when absent
    void bindInt64(int index, std::int64_t value);
    void bindOptionalInt64(int index, std::optional<std::int64_t> value);  // NULL when absent
    void bindDouble(int index, double value);
    void bindNull(int index);
    // Binds `values` at 1, 2, ... in order: integers (and Booleans) as integers, doubles,
    // optional texts and integers (NULL when absent), anything else as a text.
    template <class... Values>
    void bindAll(const Values&... values) {
        int index = 0;
        (bindAt(++index, values), ...);
    }

    // One step: true with a row, false when done; any other outcome is the storage error.
    Result<bool> step();
    // Steps once and requires SQLITE_DONE (statements that change rows).
    Status run();
    // Makes the statement ready to run again; bindings are cleared.
    void reset();

    // Result code of the latest step (SQLITE_ROW, SQLITE_DONE, SQLITE_INTERRUPT, ...).
    int lastCode() const { return code; }

    // Columns count from 0. A NULL text reads as the empty text unless asked as optional.
    std::int64_t columnInt64(int column) const;
    double columnDouble(int column) const;
    bool columnIsNull(int column) const;
    std::string columnText(int column) const;
    std::optional<std::string> columnOptionalText(int column) const;
    std::optional<std::int64_t> columnOptionalInt64(int column) const;

    sqlite3_stmt* handle() const { return statement; }

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* statement, bool* inUse, StatementHandle owned);
    template <class T>
    void bindAt(int index, const T& value) {
        if constexpr (std::is_floating_point_v<T>)
            bindDouble(index, value);
        else if constexpr (std::is_integral_v<T>)
            bindInt64(index, value);
        else if constexpr (std::is_same_v<T, std::optional<std::string>>)
            bindOptionalText(index, value);
        else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>)
            bindOptionalInt64(index, value);
        else
            bindText(index, std::string_view(value));
    }
    void noteBinding(int result);

    sqlite3* db;
    sqlite3_stmt* statement;
    bool* inUse;             // flag of the cache entry lent out; nullptr for an uncached statement
    StatementHandle owned;   // set when the cached copy was busy and this one is private
    int bindFailure = SQLITE_OK;
    int code = SQLITE_OK;
};

// The connection. Move-only; closing it finalizes every cached statement first.
class Database {
public:
    // Opens with sqlite3_open_v2 through the platform's VFS with WAL writes gathered
    // (WALWriteBuffer.h). On failure the handle SQLite gave (if any) is closed and the
    // storage error is returned.
    static Result<Database> open(const std::string& path, int flags);

    Database() = default;
    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept;
    ~Database();

    bool isOpen() const { return db != nullptr; }
    sqlite3* handle() const { return db.get(); }
    APIError error() const { return databaseError(db.get()); }

    // The statement for this SQL text, prepared once per connection and reused.
    Result<Statement> prepare(std::string_view sql);
    // A statement prepared for this use only (SQL that runs once per connection).
    Result<Statement> prepareOnce(std::string_view sql);
    // Whether `sql` returns at least one row, with `text` bound at 1 when given.
    Result<bool> exists(std::string_view sql, std::optional<std::string_view> text = std::nullopt);

    // Runs a constant script of one or more statements (sqlite3_exec), discarding rows.
    Status execute(const char* script);
    // Runs one constant statement through the cache: for statements that run often (the
    // BEGIN and COMMIT of every write, the savepoints of every grouped one), which
    // sqlite3_exec would compile each time.
    Status run(std::string_view sql);

    // Finalizes the cached statements and closes the connection.
    void close();

    // Group commit: one outer write transaction that the following `Transaction`s join as
    // savepoints, so that each still fails and rolls back alone while only the outer
    // COMMIT reaches the disk. `endGroup` commits; on failure everything since
    // `beginGroup` is rolled back and the COMMIT's error is returned.
    //
    // A full disk or an I/O error may make SQLite roll back the outer transaction itself.
    // The group has then failed: until `endGroup` reports it, every write is refused
    // rather than run in a transaction of its own that would commit alone.
    Status beginGroup();
    Status endGroup();
    bool groupOpen() const { return grouped; }
    bool groupLost() const;

    // A read transaction around a series of reads, so that they see one snapshot and take
    // SQLite's locks once instead of once per statement. True when it began one; false when
    // a transaction is already open (the reads join it) or none could begin (each read then
    // runs alone, as without). Only reads may run until `endRead`.
    bool beginRead();
    void endRead();

private:
    explicit Database(SQLiteHandle db) : db(std::move(db)) {}

    struct CachedStatement {
        StatementHandle handle;
        bool inUse = false;
    };
    // Looked up by a view of the SQL text, so that finding a cached statement allocates
    // nothing.
    struct SQLHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view sql) const noexcept { return std::hash<std::string_view>{}(sql); }
    };

    // Declared before the cache so that the statements are finalized first.
    SQLiteHandle db;
    std::unordered_map<std::string, std::unique_ptr<CachedStatement>, SQLHash, std::equal_to<>> cache;
    bool grouped = false;
};

// A write transaction: "BEGIN IMMEDIATE" on creation, "COMMIT" on `commit()`, and
// "ROLLBACK" (its own failure ignored) when it goes away without a successful commit. A
// failed COMMIT therefore also ends in a rollback, with the COMMIT's error reported.
// Inside a group (`Database::beginGroup`) it is a savepoint instead: released on
// `commit()`, rolled back to when it goes away, and durable only with the group.
class Transaction {
public:
    static Result<Transaction> begin(Database& database);

    Transaction(Transaction&& other) noexcept
        : database(std::exchange(other.database, nullptr)), savepoint(other.savepoint) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    Status commit();

private:
    Transaction(Database& database, bool savepoint) : database(&database), savepoint(savepoint) {}
    Database* database;  // nullptr once committed or rolled back
    bool savepoint = false;
};

// Runs `body` (returning a Result or Status) inside one write transaction: its error, or
// the error of BEGIN or COMMIT, is returned after the rollback; its value after the commit.
template <class Body>
auto inTransaction(Database& database, Body&& body) -> decltype(body()) {
    auto transaction = Transaction::begin(database);
    if (!transaction) return transaction.error();
    auto result = body();
    if (!result) return result;
    if (auto committed = transaction->commit(); !committed) return committed.error();
    return result;
}

}  // namespace velkin::store

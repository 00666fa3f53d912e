#include "core/store/SQLite.h"

#include "core/store/WALWriteBuffer.h"

namespace velkin::store {

namespace {

// What the file holds (not a database, a damaged one) or what the system refuses of it comes
// back at every retry; a full disk, a lock, an input/output error or memory may pass.
Recurrence recurrenceOf(sqlite3* db) {
    if (!db) return Recurrence::mayPass;
    switch (sqlite3_extended_errcode(db) & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_READONLY:
        return Recurrence::lasting;
    case SQLITE_CANTOPEN:
        return platform::recurrenceOfSystemError(sqlite3_system_errno(db));
    default:
        return Recurrence::mayPass;
    }
}

}  // namespace

APIError databaseError(sqlite3* db) {
    const char* message = db ? sqlite3_errmsg(db) : "could not open database";
    return APIError{500, std::string("History storage failed: ") + message, recurrenceOf(db)};
}

// Statement ------------------------------------------------------------------------------

Statement::Statement(sqlite3* db, sqlite3_stmt* statement, bool* inUse, StatementHandle owned)
    : db(db), statement(statement), inUse(inUse), owned(std::move(owned)) {}

Statement::Statement(Statement&& other) noexcept
    : db(other.db),
      statement(std::exchange(other.statement, nullptr)),
      inUse(std::exchange(other.inUse, nullptr)),
      owned(std::move(other.owned)),
      bindFailure(other.bindFailure),
      code(other.code) {}

Statement::~Statement() {
    if (!statement) return;
    if (owned) return;  // finalized by its handle
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (inUse) *inUse = false;
}

void Statement::noteBinding(int result) {
    if (result != SQLITE_OK && bindFailure == SQLITE_OK) bindFailure = result;
}

void Statement::bindText(int index, std::string_view text) {
    // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go away. An
    // empty view may have no data pointer, which SQLite would bind as NULL, not as "".
    const char* bytes = text.data() ? text.data() : "";
    noteBinding(sqlite3_bind_text64(statement, index, bytes, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

void Statement::bindOptionalText(int index, const std::optional<std::string>& text) {
    if (text)
        bindText(index, *text);
    else
        bindNull(index);
}

void Statement::bindInt64(int index, std::int64_t value) {
    noteBinding(sqlite3_bind_int64(statement, index, value));
}

void Statement::bindOptionalInt64(int index, std::optional<std::int64_t> value) {
    if (value)
        bindInt64(index, *value);
    else
        bindNull(index);
}

void Statement::bindDouble(int index, double value) {
    noteBinding(sqlite3_bind_double(statement, index, value));
}

void Statement::bindNull(int index) {
    noteBinding(sqlite3_bind_null(statement, index));
}

Result<bool> Statement::step() {
    if (bindFailure != SQLITE_OK) {
        code = bindFailure;
        return APIError{500, std::string("History storage failed: ") + sqlite3_errstr(bindFailure)};
    }
    code = sqlite3_step(statement);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    return databaseError(db);
}

Status Statement::run() {
    auto row = TRY(step());
    if (row) {
        // A statement that changes rows must not yield any: that would be a programming
        // error in its SQL, and stopping here would leave its work half done.
        code = SQLITE_MISUSE;
        return APIError{500, "History storage failed: a change statement returned rows"};
    }
    return {};
}

void Statement::reset() {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    bindFailure = SQLITE_OK;
    code = SQLITE_OK;
}

std::int64_t Statement::columnInt64(int column) const {
    return sqlite3_column_int64(statement, column);
}

double Statement::columnDouble(int column) const {
    return sqlite3_column_double(statement, column);
}

bool Statement::columnIsNull(int column) const {
    return sqlite3_column_type(statement, column) == SQLITE_NULL;
}

std::string Statement::columnText(int column) const {
    // Ask for the text before its length, as SQLite's documentation prescribes.
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (!text) return {};
    return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

std::optional<std::string> Statement::columnOptionalText(int column) const {
    if (columnIsNull(column)) return std::nullopt;
    return columnText(column);
}

std::optional<std::int64_t> Statement::columnOptionalInt64(int column) const {
    if (columnIsNull(column)) return std::nullopt;
    return columnInt64(column);
}

// Database -------------------------------------------------------------------------------

Result<Database> Database::open(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    int result = sqlite3_open_v2(path.c_str(), &raw, flags, walWriteBufferVFS());
    SQLiteHandle handle(raw);
    if (result != SQLITE_OK) return databaseError(handle.get());
    // Plans never depend on bound values: otherwise SQLite may mark a cached statement to be
    // compiled again whenever a parameter is rebound, which on the append path cost a third
    // of the CPU per line. No query here gains from a value-specific plan (no LIKE, no STAT4).
    if (sqlite3_db_config(handle.get(), SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr) != SQLITE_OK)
        return databaseError(handle.get());
    return Database(std::move(handle));
}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        close();
        db = std::move(other.db);
        cache = std::move(other.cache);
        grouped = std::exchange(other.grouped, false);
    }
    return *this;
}

Database::~Database() {
    close();
}

void Database::close() {
    cache.clear();
    db.reset();  // an open group is rolled back by SQLite as the connection closes
    grouped = false;
}

namespace {

APIError groupLostError() {
    return APIError{500, "History storage failed: the group of writes was rolled back"};
}

}  // namespace

Result<Statement> Database::prepare(std::string_view sql) {
    if (!db) return databaseError(nullptr);
    auto found = cache.find(sql);
    if (found != cache.end()) {
        CachedStatement& entry = *found->second;
        if (groupLost() && !sqlite3_stmt_readonly(entry.handle.get())) return groupLostError();
        // A statement still lent out (a nested use of the same SQL) is not disturbed: the
        // nested use gets a private copy.
        if (entry.inUse) return prepareOnce(sql);
        entry.inUse = true;
        return Statement(db.get(), entry.handle.get(), &entry.inUse, nullptr);
    }
    sqlite3_stmt* raw = nullptr;
    int result = sqlite3_prepare_v3(db.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &raw, nullptr);
    StatementHandle handle(raw);
    if (result != SQLITE_OK || !handle) return databaseError(db.get());
    if (groupLost() && !sqlite3_stmt_readonly(handle.get())) return groupLostError();
    auto entry = std::make_unique<CachedStatement>();
    entry->handle = std::move(handle);
    entry->inUse = true;
    sqlite3_stmt* statement = entry->handle.get();
    bool* inUse = &entry->inUse;
    cache.emplace(std::string(sql), std::move(entry));
    return Statement(db.get(), statement, inUse, nullptr);
}

Result<Statement> Database::prepareOnce(std::string_view sql) {
    if (!db) return databaseError(nullptr);
    sqlite3_stmt* raw = nullptr;
    int result = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    StatementHandle handle(raw);
    if (result != SQLITE_OK || !handle) return databaseError(db.get());
    if (groupLost() && !sqlite3_stmt_readonly(handle.get())) return groupLostError();
    sqlite3_stmt* statement = handle.get();
    return Statement(db.get(), statement, nullptr, std::move(handle));
}

Status Database::execute(const char* script) {
    if (!db) return databaseError(nullptr);
    if (sqlite3_exec(db.get(), script, nullptr, nullptr, nullptr) != SQLITE_OK) return databaseError(db.get());
    return {};
}

Result<bool> Database::exists(std::string_view sql, std::optional<std::string_view> text) {
    auto statement = TRY(prepare(sql));
    if (text) statement.bindText(1, *text);
    return statement.step();
}

Status Database::run(std::string_view sql) {
    auto statement = TRY(prepare(sql));
    return statement.run();
}

// Group commit ---------------------------------------------------------------------------

Status Database::beginGroup() {
    if (grouped) return APIError{500, "History storage failed: a group of writes is already open"};
    TRY(run("BEGIN IMMEDIATE"));
    grouped = true;
    return {};
}

bool Database::groupLost() const {
    // Outside a transaction again although the group never ended: SQLite rolled it back.
    return grouped && db && sqlite3_get_autocommit(db.get());
}

Status Database::endGroup() {
    if (!grouped) return APIError{500, "History storage failed: no group of writes is open"};
    if (groupLost()) {
        grouped = false;
        return groupLostError();
    }
    grouped = false;
    if (auto committed = run("COMMIT"); !committed) {
        // SQLite may keep the transaction open after a failed COMMIT; nothing of it stays.
        if (!sqlite3_get_autocommit(db.get())) (void)execute("ROLLBACK");
        return committed;
    }
    return {};
}

bool Database::beginRead() {
    if (!db || !sqlite3_get_autocommit(db.get())) return false;
    return bool(run("BEGIN"));
}

void Database::endRead() {
    if (!db) return;  // closed meanwhile, which ended the transaction
    // Nothing was written, so a failing COMMIT loses nothing; the rollback only ends it.
    if (!run("COMMIT") && !sqlite3_get_autocommit(db.get())) (void)execute("ROLLBACK");
}

// Transaction ----------------------------------------------------------------------------

Result<Transaction> Transaction::begin(Database& database) {
    if (database.groupOpen()) {
        // Outside any transaction a savepoint would begin one, and its release would commit
        // this write alone.
        if (database.groupLost()) return groupLostError();
        TRY(database.run("SAVEPOINT velkin_write"));
        return Transaction(database, true);
    }
    TRY(database.run("BEGIN IMMEDIATE"));
    return Transaction(database, false);
}

Transaction::~Transaction() {
    // The caller's error was taken before this runs; a failing rollback cannot add to it.
    if (!database) return;
    if (savepoint) {
        (void)database->run("ROLLBACK TO velkin_write");
        (void)database->run("RELEASE velkin_write");
    } else
        (void)database->execute("ROLLBACK");
}

Status Transaction::commit() {
    if (!database) return APIError{500, "History storage failed: no transaction is open"};
    TRY(savepoint ? database->run("RELEASE velkin_write") : database->run("COMMIT"));
    database = nullptr;
    return {};
}

}  // namespace velkin::store

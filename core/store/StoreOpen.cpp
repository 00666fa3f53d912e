// Opening the history database: version checks, pre-upgrade backups, the configuration
// migration and the installers, and the objects every connection needs.

#include <filesystem>
#include <string>
#include <system_error>

#include "core/platform/Crypto.h"
#include "core/platform/TemporaryFiles.h"
#include "core/store/StoreSchema.h"

namespace velkin::store {

namespace {

constexpr std::int64_t currentVersion = 3;
// One thread uses the connection (the store's loop): SQLite's own locking would only cost.
constexpr int openFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
constexpr int backupFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
constexpr const char* memoryPath = ":memory:";

// Every name `backup` is given, after the database's path.
constexpr std::string_view preUpgradeCopies[] = {
    ".pre-v2.sqlite3",
    ".pre-v3.sqlite3",
    ".pre-activity.sqlite3",
    ".pre-kind.sqlite3",
    ".pre-message-replies.sqlite3",
    ".pre-message-interactions.sqlite3",
    ".pre-message-accounts.sqlite3",
    ".pre-message-redactions.sqlite3",
    ".pre-read-state.sqlite3",
    ".pre-notification-state.sqlite3",
    ".pre-direct-messages.sqlite3",
    ".pre-channel-close.sqlite3",
    ".pre-search.sqlite3",
    ".pre-code-formatting.sqlite3",
    ".pre-history-storage.sqlite3",
};

constexpr const char* baseScript =
    "CREATE TABLE IF NOT EXISTS settings (id INTEGER PRIMARY KEY CHECK (id = 1), value TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, scope TEXT NOT NULL, "
    "client_id TEXT UNIQUE, sender TEXT NOT NULL, text TEXT NOT NULL, time TEXT NOT NULL, "
    "outgoing INTEGER NOT NULL, delivery TEXT NOT NULL CHECK (delivery IN ('received', 'submitted', 'uncertain', "
    "'failed')));\n"
    "CREATE INDEX IF NOT EXISTS messages_scope_id ON messages(scope, id);\n";

APIError fileSystemError(const std::error_code& error) {
    return APIError{500, error.message()};
}

// The working copies of pre-upgrade backups that a killed process left, with the journal
// files SQLite kept beside them: full private copies of the history that nothing else
// would ever reach. Finished backups keep their own names and stay.
void removeBackupLeftovers(const std::string& path) {
    const std::filesystem::path database(path);
    const std::string name = database.filename().string();
    auto folder = database.parent_path();
    if (folder.empty()) folder = ".";
    platform::removeLeftoverFiles(folder, [&](std::string_view file) {
        for (auto copy : preUpgradeCopies) {
            const std::string prefix = name + std::string(copy) + ".";
            if (platform::isTemporaryFileName(file, prefix, platform::UUIDCase::upper, {"", "-journal", "-wal", "-shm"}))
                return true;
        }
        return false;
    });
}

std::string_view valueText(sqlite3_value* value) {
    auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    if (!text) return {};
    return {text, static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

// irc_search_sender(sender, nickname, mapping): 1 when the two nicknames fold to the same
// text under the named case mapping, 0 for anything else (NULLs and unknown mappings too).
void ircSearchSender(sqlite3_context* context, int count, sqlite3_value** values) {
    if (count != 3) {
        sqlite3_result_int(context, 0);
        return;
    }
    for (int i = 0; i < 3; ++i) {
        if (sqlite3_value_type(values[i]) != SQLITE_TEXT) {
            sqlite3_result_int(context, 0);
            return;
        }
    }
    auto mapping = model::caseMappingFromString(valueText(values[2]));
    if (!mapping) {
        sqlite3_result_int(context, 0);
        return;
    }
    // Read each text fully before asking for the next: SQLite may convert values in place.
    std::string sender = model::ircFold(valueText(values[0]), *mapping);
    std::string nickname = model::ircFold(valueText(values[1]), *mapping);
    sqlite3_result_int(context, sender == nickname ? 1 : 0);
}

}  // namespace

Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
    std::error_code ignored;
    const bool existingDatabase = path != memoryPath && std::filesystem::exists(path, ignored);
    // A write-ahead log left with pages means the last run ended before emptying it, so
    // deleted text may still be there and in the file: a purge is owed. Read before the
    // opening's own writes add pages.
    std::error_code noLog;
    const bool logLeft = path != memoryPath && std::filesystem::file_size(path + "-wal", noLog) > 0 && !noLog;
    if (path != memoryPath) removeBackupLeftovers(path);

    auto database = TRY(Database::open(path, openFlags));
    // From here on a failure destroys the store, which closes the connection.
    std::unique_ptr<Store> store(new Store(std::move(database), path));
    store->installBusyHandler();
    store->installCommitHook();
    store->writeAheadLogLeft = logLeft;
    store->logLeftByLastRun = logLeft;

    auto version = TRY(store->schemaVersion());
    if (version > currentVersion)
        return APIError{500, "This history database requires a newer bouncer.", Recurrence::lasting};

    TRY(Schema(*store).upgrade(existingDatabase, version));
    return store;
}

Result<std::unique_ptr<Store>> Store::openBehindLoop(const std::string& path, platform::Loop& loop) {
    auto store = TRY(open(path));
    (void)store->syncInBackground(loop);
    return store;
}

Status Store::Schema::upgrade(bool existingDatabase, std::int64_t version) {
    if (existingDatabase) {
        if (version <= 1) {
            TRY(backup(store.path + ".pre-v2.sqlite3"));
        } else if (version == 2) {
            TRY(backup(store.path + ".pre-v3.sqlite3"));
        }
    }
    // Before the journal switch below, which already rewrites the file's header: an older
    // configuration that does not decode refuses the file exactly as it was.
    if (version != currentVersion) {
        TRY(store.checkLegacyConfiguration(version));
    }
    TRY(db.execute("PRAGMA journal_mode = WAL"));
    TRY(db.execute("PRAGMA synchronous = FULL"));
    // Freed pages are zeroed, so that deleted lines leave no readable copy in the file.
    TRY(db.execute("PRAGMA secure_delete = ON"));
    // Every grouped write runs in a savepoint, whose statement journal (a copy of each page
    // the line changes, 70-100 kB for one line) stays in memory in one block up to the
    // spill threshold compiled into SQLite (120 kB; see third_party/sqlite/README.md). The
    // temp store stays SQLite's default: `temp_store = MEMORY` would keep that journal in
    // 1 kB blocks, about a hundred allocations and frees per line.
    // 1 MB of cached pages instead of SQLite's 2 MB: the b-tree pages that ingest and reads
    // come back to fit in it with room to spare, and a page that misses is one pread from the
    // system's cache away. Measured on a million-line history: same search and page times.
    TRY(db.execute("PRAGMA cache_size = -1024"));
    TRY(db.execute(baseScript));

    if (version != currentVersion) {
        TRY(store.migrateConfiguration(version));
    }

    for (auto install : {&Schema::installActivity, &Schema::installMessageKind, &Schema::installMessageReferences,
                         &Schema::installMessageInteractions, &Schema::installMessageAccounts,
                         &Schema::installMessageRedactions, &Schema::installReadState,
                         &Schema::installNotificationState, &Schema::installDirectMessages,
                         &Schema::installCloseReceipts}) {
        TRY((this->*install)(existingDatabase));
    }
    TRY(db.execute(
        "CREATE TABLE IF NOT EXISTS channel_invitations (network_id TEXT PRIMARY KEY, value TEXT NOT NULL)"));
    TRY(db.execute("CREATE TABLE IF NOT EXISTS identity_defaults (id INTEGER PRIMARY KEY CHECK (id = 1), "
                   "value TEXT NOT NULL)"));
    TRY(installSearch(existingDatabase));
    TRY(store.searchIndex.installDesign(existingDatabase));
    // The log holds the pages of an index written anew until it is emptied.
    if (TRY(store.searchIndex.rebuildOnce(existingDatabase))) store.writeAheadLogLeft = true;
    TRY(installCodeFormatting(existingDatabase));
    TRY(installHistoryStorage(existingDatabase));
    TRY(installHistoryErasures());
    return loadSearchIndex();
}

Status Store::Schema::installHistoryErasures() {
    return db.execute("CREATE TABLE IF NOT EXISTS history_erasures (scope TEXT PRIMARY KEY)");
}

Status Store::Schema::loadSearchIndex() {
    TRY(store.searchIndex.load());
    if (!store.searchIndex.automergeOff()) return {};
    // Left off by a removal that a stop cut short: nothing would switch them back on. An
    // erasure still queued resumes and does so itself when its queue is empty.
    if (TRY(store.erasurePending())) return {};
    return store.searchIndex.setAutomerge(true);
}

Status Store::Schema::installConnectionObjects() {
    TRY(db.execute(
        "CREATE TEMP TABLE search_scopes(scope TEXT PRIMARY KEY, network_id TEXT NOT NULL, mapping TEXT NOT NULL)"));
    int result = sqlite3_create_function_v2(db.handle(), "irc_search_sender", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                            nullptr, ircSearchSender, nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) return db.error();
    return {};
}

Status Store::Schema::backup(const std::string& target) {
    std::error_code error;
    // A backup under this name was already taken by an earlier open: it stays unchanged.
    if (std::filesystem::exists(target, error)) return {};

    // Unique, so that the leftover of a crashed earlier attempt never collides.
    // Named so that a later opening knows a leftover for what it is (removeBackupLeftovers).
    const std::string working = target + "." + platform::UUID::random().uppercase() + ".tmp";
    sqlite3* raw = nullptr;
    int opened = sqlite3_open_v2(working.c_str(), &raw, backupFlags, nullptr);
    SQLiteHandle copy(raw);
    auto copied = [&]() -> Status {
        if (opened != SQLITE_OK || !copy) return APIError{500, "Could not create the pre-upgrade database backup."};
        std::filesystem::permissions(working, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace, error);
        if (error) return fileSystemError(error);
        sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", db.handle(), "main");
        if (!backup) return APIError{500, "Could not initialize the pre-upgrade database backup."};
        int stepped = sqlite3_backup_step(backup, -1);
        int finished = sqlite3_backup_finish(backup);
        if (stepped != SQLITE_DONE || finished != SQLITE_OK)
            return APIError{500, "Could not complete the pre-upgrade database backup; the migration was not started."};
        // A backup is one self-contained file, without a WAL beside it.
        bool finalized = sqlite3_exec(copy.get(), "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (sqlite3_close(copy.get()) == SQLITE_OK)
            (void)copy.release();
        else
            finalized = false;  // still open: closed by its handle below
        if (!finalized) return APIError{500, "Could not finalize the pre-upgrade database backup."};
        std::filesystem::rename(working, target, error);
        if (error) return fileSystemError(error);
        return {};
    }();
    copy.reset();
    std::error_code cleanup;
    std::filesystem::remove(working, cleanup);
    return copied;
}

}  // namespace velkin::store

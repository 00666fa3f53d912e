// The layout of history.sqlite3 and the installers that bring any file to it (see
// StoreSchema.h).

#include <string>

#include "core/store/StoreSchema.h"

namespace velkin::store {

namespace {

// The first form of the table only: server_account and wire_target are added by later scripts.
// Putting either column here would make its ALTER TABLE fail on a new database. The script has no
// BEGIN, so it needs executeInTransaction around it.
constexpr const char* referencesScript =
    "CREATE TABLE message_references (message_id INTEGER PRIMARY KEY, scope TEXT NOT NULL, server_id TEXT, "
    "reply_to_id INTEGER, reply_server_id TEXT);\n"
    "CREATE INDEX message_references_server_id ON message_references(scope, server_id) WHERE server_id IS NOT NULL;\n"
    "CREATE TRIGGER messages_references_delete AFTER DELETE ON messages BEGIN\n"
    "    DELETE FROM message_references WHERE message_id=OLD.id;\n"
    "END;\n";

// Holds its own transaction and must not run inside another, since SQLite refuses a nested BEGIN.
// Deleting a message drops its edits, reactions and events but keeps the receipts, marked
// 'removed' and without a fingerprint, so that their client ids stay known. The index on
// message_id lets the trigger find those receipts without reading the whole table.
constexpr const char* interactionsScript =
    "BEGIN IMMEDIATE;\n"
    "CREATE TABLE message_edits (message_id INTEGER PRIMARY KEY, original_text TEXT NOT NULL, "
    "edited_at TEXT NOT NULL, edited_time REAL NOT NULL);\n"
    "CREATE TABLE message_reactions (message_id INTEGER NOT NULL, actor_key TEXT NOT NULL, value TEXT NOT NULL, "
    "nickname TEXT NOT NULL, active INTEGER NOT NULL, event_time REAL NOT NULL, "
    "PRIMARY KEY(message_id,actor_key,value));\n"
    "CREATE TABLE message_interaction_events (message_id INTEGER NOT NULL, event_id TEXT NOT NULL, "
    "kind TEXT NOT NULL, PRIMARY KEY(message_id,event_id));\n"
    "CREATE TABLE message_interaction_receipts (client_id TEXT PRIMARY KEY, scope TEXT NOT NULL, "
    "message_id INTEGER NOT NULL, fingerprint TEXT, state TEXT NOT NULL);\n"
    "CREATE INDEX message_interaction_receipts_message ON message_interaction_receipts(message_id);\n"
    "CREATE TABLE message_code_rebuilds (scope TEXT PRIMARY KEY, after_id INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE TRIGGER messages_interactions_delete AFTER DELETE ON messages BEGIN\n"
    "    DELETE FROM message_edits WHERE message_id=OLD.id;\n"
    "    DELETE FROM message_reactions WHERE message_id=OLD.id;\n"
    "    DELETE FROM message_interaction_events WHERE message_id=OLD.id;\n"
    "    UPDATE message_interaction_receipts SET fingerprint=NULL,state='removed' WHERE message_id=OLD.id;\n"
    "END;\n"
    "COMMIT;\n";

// The partial index holds only replies that name a server id but have no local message yet. A row
// leaves it as soon as reply_to_id is filled, so it stays small however long the history grows.
constexpr const char* accountsScript =
    "ALTER TABLE message_references ADD COLUMN server_account TEXT;\n"
    "CREATE INDEX message_references_pending_reply ON message_references(scope,reply_server_id) "
    "WHERE reply_to_id IS NULL AND reply_server_id IS NOT NULL;\n";

// Like the interactions script, it brings its own BEGIN and COMMIT. Reaction ids are keyed by
// scope and server id together, so the same server id may occur in two conversations. The second
// delete trigger on messages works beside the earlier ones, each clearing the tables of its own
// script.
constexpr const char* redactionsScript =
    "BEGIN IMMEDIATE;\n"
    "ALTER TABLE message_references ADD COLUMN wire_target TEXT;\n"
    "CREATE TABLE message_redactions(message_id INTEGER PRIMARY KEY, sender TEXT NOT NULL, time TEXT NOT NULL, "
    "reason TEXT);\n"
    "CREATE TABLE message_reaction_ids (scope TEXT NOT NULL, server_id TEXT NOT NULL, message_id INTEGER NOT NULL, "
    "actor_key TEXT NOT NULL, value TEXT NOT NULL, event_time REAL NOT NULL, redacted INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY(scope,server_id));\n"
    "CREATE INDEX message_reaction_ids_message ON message_reaction_ids(message_id);\n"
    "CREATE TRIGGER messages_redactions_delete AFTER DELETE ON messages BEGIN\n"
    "    DELETE FROM message_redactions WHERE message_id=OLD.id;\n"
    "    DELETE FROM message_reaction_ids WHERE message_id=OLD.id;\n"
    "END;\n"
    "COMMIT;\n";

// Every conversation that exists when read state arrives starts fully read.
constexpr const char* readStateScript =
    "CREATE TABLE read_positions (scope TEXT PRIMARY KEY, read_through INTEGER NOT NULL DEFAULT 0 "
    "CHECK(read_through >= 0), revision INTEGER NOT NULL DEFAULT 0 CHECK(revision >= 0));\n"
    "CREATE TABLE message_flags (message_id INTEGER PRIMARY KEY, mention INTEGER NOT NULL DEFAULT 0, "
    "counts_unread INTEGER NOT NULL DEFAULT 1);\n"
    "INSERT INTO read_positions(scope, read_through, revision) SELECT scope, MAX(id), 0 FROM messages GROUP BY scope;\n"
    "CREATE TRIGGER messages_read_revision AFTER INSERT ON messages BEGIN\n"
    "    INSERT INTO read_positions(scope, read_through, revision) VALUES(NEW.scope, 0, 1) "
    "ON CONFLICT(scope) DO UPDATE SET revision = revision + 1;\n"
    "END;\n";

// SQLite adds a NOT NULL column only with a default that is not NULL. The flags rows already there
// read as 1, eligible, the same value the read-state count assumes for a line without a flags row.
constexpr const char* notificationStateSQL =
    "ALTER TABLE message_flags ADD COLUMN notification_eligible INTEGER NOT NULL DEFAULT 1 "
    "CHECK(notification_eligible IN (0, 1))";

// No foreign key ties a receipt to its conversation, so deleting the conversation leaves the
// receipt in place. These tables have no triggers either: Store::forgetConversation and
// Store::removeNetwork clean them up.
constexpr const char* directMessagesScript =
    "CREATE TABLE direct_conversations (id TEXT PRIMARY KEY, network_id TEXT NOT NULL, nickname TEXT NOT NULL, "
    "collision_inbox INTEGER NOT NULL DEFAULT 0);\n"
    "CREATE INDEX direct_conversations_network ON direct_conversations(network_id);\n"
    "CREATE TABLE direct_network_mapping (network_id TEXT PRIMARY KEY, mapping TEXT NOT NULL);\n"
    "CREATE TABLE direct_command_receipts (client_id TEXT PRIMARY KEY, network_id TEXT NOT NULL, "
    "recipient TEXT NOT NULL, mapping TEXT NOT NULL, text TEXT NOT NULL, conversation_id TEXT NOT NULL);\n";

// conversation_id may be NULL, for a command issued outside a conversation. As a single statement
// it is atomic without a transaction around it.
constexpr const char* closeReceiptsSQL =
    "CREATE TABLE channel_close_receipts (client_id TEXT PRIMARY KEY, network_id TEXT NOT NULL, "
    "conversation_id TEXT, text TEXT NOT NULL, target_id TEXT NOT NULL)";

// Messages present before search existed are queued and indexed by the catch-up pass. The
// delete triggers are the SearchIndex's (installed with its secure-delete).
constexpr const char* searchScript =
    "CREATE VIRTUAL TABLE message_search USING fts5(plain_text, tokenize = 'unicode61 remove_diacritics 2');\n"
    "INSERT INTO message_search(message_search, rank) VALUES('secure-delete', 1);\n"
    "CREATE TABLE message_search_pending (message_id INTEGER PRIMARY KEY);\n"
    "CREATE TRIGGER messages_search_insert AFTER INSERT ON messages BEGIN\n"
    "    INSERT OR IGNORE INTO message_search_pending(message_id) VALUES(NEW.id);\n"
    "END;\n"
    "CREATE TRIGGER messages_search_update AFTER UPDATE OF text ON messages BEGIN\n"
    "    INSERT OR IGNORE INTO message_search_pending(message_id) VALUES(NEW.id);\n"
    "END;\n"
    "INSERT INTO message_search_pending(message_id) SELECT id FROM messages;\n";

// message_code_pending is a queue of message ids: the insert trigger fills it for new lines and
// the last statement for the lines already there. OR IGNORE makes queueing an id twice harmless.
// The delete trigger clears the queue too, so that no id without a message waits in it.
constexpr const char* codeFormattingScript =
    "CREATE TABLE message_code (message_id INTEGER PRIMARY KEY, block_id INTEGER NOT NULL, "
    "position INTEGER NOT NULL, part TEXT NOT NULL, language TEXT, closing_id INTEGER);\n"
    "CREATE INDEX message_code_block ON message_code(block_id, message_id);\n"
    "CREATE TABLE message_code_pending (message_id INTEGER PRIMARY KEY);\n"
    "CREATE TRIGGER messages_code_insert AFTER INSERT ON messages BEGIN\n"
    "    INSERT OR IGNORE INTO message_code_pending(message_id) VALUES(NEW.id);\n"
    "END;\n"
    "CREATE TRIGGER messages_code_delete AFTER DELETE ON messages BEGIN\n"
    "    DELETE FROM message_code WHERE message_id=OLD.id;\n"
    "    DELETE FROM message_code_pending WHERE message_id=OLD.id;\n"
    "END;\n"
    "INSERT INTO message_code_pending(message_id) SELECT id FROM messages;\n";

// The estimated size of one message row: the UTF-8 byte lengths of its five text columns,
// NULL counting 0. `prefix` is "", "NEW." or "OLD.".
std::string sizeExpression(std::string_view prefix) {
    // The first totals and the insert, delete and update triggers all use this one expression. If
    // they measured differently, removing a line would not take off what adding it put on. The
    // triggers are stored in the database file, so a change here does not reach files that already
    // have them.
    std::string expression;
    for (std::string_view column : {"sender", "text", "time", "activity", "kind"}) {
        if (!expression.empty()) expression += " + ";
        // On text, length() counts characters; the cast to BLOB makes it count bytes. A sender
        // "bob", a text "hé", a time of 20 characters and NULL for the other two give 3 + 3 + 20 +
        // 0 + 0 = 26.
        expression += "length(CAST(COALESCE(";
        expression += prefix;
        expression += column;
        expression += ", '') AS BLOB))";
    }
    return expression;
}

// A database that existed before storage bookkeeping gets the time it started as its
// retention baseline; a new one needs none.
std::string historyStorageScript(bool existingDatabase) {
    const std::string added = sizeExpression("NEW.");
    const std::string removed = sizeExpression("OLD.");
    std::string script;
    // CHECK(id=1) keeps the settings to a single row. retention_days is left out of the insert
    // below and so starts as NULL, which passes its CHECK, as SQLite rejects a row only when the
    // condition is false.
    script +=
        "CREATE TABLE history_settings (id INTEGER PRIMARY KEY CHECK(id=1), retention_days INTEGER "
        "CHECK(retention_days IN (30,90,365)), epoch TEXT NOT NULL, revision INTEGER NOT NULL DEFAULT 0, "
        "legacy_retention_starts_at TEXT);\n";
    // The epoch is 16 random bytes written as 32 lower-case hex digits, drawn once when the table
    // is created, so separately created databases get different ones.
    script += "INSERT INTO history_settings(id, epoch, legacy_retention_starts_at) VALUES(1, lower(hex(randomblob(16))), ";
    script += existingDatabase ? "strftime('%Y-%m-%dT%H:%M:%SZ','now')" : "NULL";
    script += ");\n";
    // Lines from before this table get the time of the upgrade as received_at, in seconds since
    // 1970, not the time they were sent. Their age counted from received_at therefore starts at
    // the upgrade.
    script +=
        "CREATE TABLE message_storage (message_id INTEGER PRIMARY KEY, received_at REAL NOT NULL);\n"
        "CREATE INDEX message_storage_received ON message_storage(received_at, message_id);\n"
        "CREATE TABLE history_scope_usage (scope TEXT PRIMARY KEY, message_count INTEGER NOT NULL, "
        "estimated_bytes INTEGER NOT NULL);\n"
        "CREATE TABLE retired_message_ids (client_id TEXT PRIMARY KEY);\n"
        "INSERT INTO message_storage SELECT id, CAST(strftime('%s','now') AS REAL) FROM messages;\n";
    // An empty messages table yields no groups and so no rows. The insert trigger makes the row
    // when the first line of a conversation arrives.
    script += "INSERT INTO history_scope_usage SELECT scope, COUNT(*), SUM(" + sizeExpression("") +
              ") FROM messages GROUP BY scope;\n";
    // The first line of a scope inserts its row with a count of 1; later ones hit the conflict and
    // are added. A scope at 3 lines and 120 bytes that gets a line of 26 bytes ends at 4 and 146.
    script +=
        "CREATE TRIGGER messages_storage_insert AFTER INSERT ON messages BEGIN\n"
        "    INSERT INTO message_storage VALUES(NEW.id, CAST(strftime('%s','now') AS REAL));\n"
        "    INSERT INTO history_scope_usage VALUES(NEW.scope, 1, " + added +
        ") ON CONFLICT(scope) DO UPDATE SET message_count=message_count+1, "
        "estimated_bytes=estimated_bytes+excluded.estimated_bytes;\n"
        "END;\n";
    // The parentheses around the size matter, as it is a sum: 100-(3+3+20) is 74, while 100-3+3+20
    // would be 120. The WHERE keeps lines without a clientId out of retired_message_ids. Each
    // deleted row moves the history revision by one.
    script +=
        "CREATE TRIGGER messages_storage_delete AFTER DELETE ON messages BEGIN\n"
        "    INSERT OR IGNORE INTO retired_message_ids SELECT OLD.client_id WHERE OLD.client_id IS NOT NULL;\n"
        "    DELETE FROM message_storage WHERE message_id=OLD.id;\n"
        "    DELETE FROM message_flags WHERE message_id=OLD.id;\n"
        "    UPDATE history_scope_usage SET message_count=message_count-1, estimated_bytes=estimated_bytes-(" +
        removed +
        ") WHERE scope=OLD.scope;\n"
        "    UPDATE history_settings SET revision=revision+1 WHERE id=1;\n"
        "END;\n";
    // Takes the old line off its old scope, then adds the new one to its new scope, so a line
    // moved between conversations is counted in the right one. Within one scope the count goes
    // down and up again and only the size changes: a text growing from 5 to 8 bytes adds 3.
    script +=
        "CREATE TRIGGER messages_storage_update AFTER UPDATE OF sender,text,time,activity,kind,scope ON messages "
        "BEGIN\n"
        "    UPDATE history_scope_usage SET message_count=message_count-1, estimated_bytes=estimated_bytes-(" +
        removed +
        ") WHERE scope=OLD.scope;\n"
        "    INSERT INTO history_scope_usage VALUES(NEW.scope,1," + added +
        ") ON CONFLICT(scope) DO UPDATE SET message_count=message_count+1, "
        "estimated_bytes=estimated_bytes+excluded.estimated_bytes;\n"
        "END;\n";
    return script;
}

}  // namespace

Result<bool> Store::Schema::hasColumn(std::string_view tableInfoSQL, std::string_view column) {
    auto statement = TRY(db.prepareOnce(tableInfoSQL));
    while (true) {
        auto row = TRY(statement.step());
        if (!row) return false;
        if (statement.columnText(1) == column) return true;
    }
}

// For scripts without a BEGIN of their own: a failure halfway undoes the whole script, so the
// table or column an installer looks for is never there without the rest.
Status Store::Schema::executeInTransaction(const char* script) {
    return inTransaction(db, [&] { return db.execute(script); });
}

// A new database has nothing to preserve and skips the copy. Otherwise the suffix is appended to
// the full path, so history.sqlite3 gives history.sqlite3.pre-kind.sqlite3. The installers call
// this through TRY, so a failed copy stops them before they change anything.
Status Store::Schema::backupBeforeChange(bool existingDatabase, std::string_view suffix) {
    if (!existingDatabase) return {};
    return backup(store.path + std::string(suffix));
}

// The pattern of the installers: look for what the step adds, return if it is there, else back up
// and add it. That makes each safe to repeat at every open. Older lines keep NULL as their
// activity, which notificationIsUnread reads as not being an event line.
Status Store::Schema::installActivity(bool existingDatabase) {
    if (TRY(hasColumn("PRAGMA table_info(messages)", "activity"))) return {};
    TRY(backupBeforeChange(existingDatabase, ".pre-activity.sqlite3"));
    return db.execute("ALTER TABLE messages ADD COLUMN activity TEXT");
}

// Must run before installHistoryStorage, as must installActivity: the size expression there names
// both columns, and its query over messages fails without them.
Status Store::Schema::installMessageKind(bool existingDatabase) {
    if (TRY(hasColumn("PRAGMA table_info(messages)", "kind"))) return {};
    TRY(backupBeforeChange(existingDatabase, ".pre-kind.sqlite3"));
    return db.execute("ALTER TABLE messages ADD COLUMN kind TEXT");
}

// Must come before the accounts and redactions steps, which both alter the table created here.
Status Store::Schema::installMessageReferences(bool existingDatabase) {
    if (TRY(db.exists("SELECT 1 FROM sqlite_master WHERE type='table' AND name='message_references'"))) return {};
    TRY(backupBeforeChange(existingDatabase, ".pre-message-replies.sqlite3"));
    return executeInTransaction(referencesScript);
}

// message_edits stands for the whole script: its tables are committed together, so finding one
// proves the others.
Status Store::Schema::installMessageInteractions(bool existingDatabase) {
    if (TRY(db.exists("SELECT 1 FROM sqlite_master WHERE type='table' AND name='message_edits'"))) return {};
    TRY(backupBeforeChange(existingDatabase, ".pre-message-interactions.sqlite3"));
    // Carries its own BEGIN and COMMIT; a failure leaves the transaction to the close of
    // the connection that the failed open performs.
    return db.execute(interactionsScript);
}

// If message_references were missing, the column check would answer false as well, and the ALTER
// TABLE would then fail after a backup had been made.
Status Store::Schema::installMessageAccounts(bool existingDatabase) {
    if (TRY(hasColumn("PRAGMA table_info(message_references)", "server_account"))) return {};
    TRY(backupBeforeChange(existingDatabase, ".pre-message-accounts.sqlite3"));
    return executeInTransaction(accountsScript);
}

// The check looks for the table, not for wire_target. Both come from the same transaction, so the
// one implies the other.
Status Store::Schema::installMessageRedactions(bool existingDatabase) {
    if (TRY(db.exists("SELECT 1 FROM sqlite_master WHERE type='table' AND name='message_redactions'"))) return {};
    TRY(backupBeforeChange(existingDatabase, ".pre-message-redactions.sqlite3"));
    return db.execute(redactionsScript);
}

// The starting positions are written only on the run that creates the table. A conversation whose
// lines have ids 4 and 9 starts with read_through 9 and revision 0, so nothing in it is unread;
// later opens return early and leave the positions alone.
Status Store::Schema::installReadState(bool existingDatabase) {
    if (TRY(db.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'read_positions'"))) return {};
    TRY(backupBeforeChange(existingDatabase, ".pre-read-state.sqlite3"));
    return executeInTransaction(readStateScript);
}

// Needs message_flags, which installReadState creates, so it has to run after that step.
Status Store::Schema::installNotificationState(bool existingDatabase) {
    if (TRY(hasColumn("PRAGMA table_info(message_flags)", "notification_eligible"))) return {};
    TRY(backupBeforeChange(existingDatabase, ".pre-notification-state.sqlite3"));
    return db.execute(notificationStateSQL);
}

// direct_conversations stands for the mapping and receipt tables too, which the same transaction
// creates.
Status Store::Schema::installDirectMessages(bool existingDatabase) {
    if (TRY(db.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'direct_conversations'"))) return {};
    TRY(backupBeforeChange(existingDatabase, ".pre-direct-messages.sqlite3"));
    return executeInTransaction(directMessagesScript);
}

Status Store::Schema::installCloseReceipts(bool existingDatabase) {
    if (TRY(db.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'channel_close_receipts'"))) return {};
    TRY(backupBeforeChange(existingDatabase, ".pre-channel-close.sqlite3"));
    return db.execute(closeReceiptsSQL);
}

// Two cases share one path: a first install creates the index and queues the whole history, while
// a later open only has to work off what is still queued.
Status Store::Schema::installSearch(bool existingDatabase) {
    auto present = TRY(db.exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'message_search_pending'"));
    if (!present) {
        TRY(backupBeforeChange(existingDatabase, ".pre-search.sqlite3"));
    } else {
        // A rebuild under way takes the queued lines too.
        TRY(store.searchIndex.load());
    }
    // Lines queued by an upgrade (or left by an older program) are indexed at every open,
    // inside the same transaction that installs the index.
    TRY(inTransaction(db, [&]() -> Status {
        // The script and the first indexing share the transaction. If indexing fails, the new
        // tables are undone as well, and the next open begins again with the install.
        if (!present) {
            TRY(db.execute(searchScript));
        }
        return store.searchIndex.indexPending();
    }));
    // Runs at every open, whether the index was just made or already there, and only after the
    // transaction above has succeeded.
    return installConnectionObjects();
}

// Works like installSearch: the tables are created once, and the queue is worked off at every
// open. On a first install that covers every existing line.
Status Store::Schema::installCodeFormatting(bool existingDatabase) {
    auto present = TRY(db.exists("SELECT 1 FROM sqlite_master WHERE type='table' AND name='message_code_pending'"));
    if (!present) {
        TRY(backupBeforeChange(existingDatabase, ".pre-code-formatting.sqlite3"));
    }
    // Creating the tables and indexing the queued lines succeed or fail together, so an error
    // leaves the queue as it was for the next open.
    return inTransaction(db, [&]() -> Status {
        if (!present) {
            TRY(db.execute(codeFormattingScript));
        }
        return store.indexPendingCodeMessages();
    });
}

// Among the tables created here is retired_message_ids, which Store::hasMessage reads. Its delete
// trigger fills that table from then on, so lines deleted before this step leave no retired id.
Status Store::Schema::installHistoryStorage(bool existingDatabase) {
    if (TRY(db.exists("SELECT 1 FROM sqlite_master WHERE type='table' AND name='history_settings'"))) return {};
    TRY(backupBeforeChange(existingDatabase, ".pre-history-storage.sqlite3"));
    // Unlike the other scripts this one is built at run time, as the baseline depends on
    // existingDatabase. The local string has to outlive the call below, which gets only a pointer
    // into it.
    const std::string script = historyStorageScript(existingDatabase);
    return executeInTransaction(script.c_str());
}

}  // namespace velkin::store

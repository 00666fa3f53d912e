// History erased in the background: a conversation that left the configuration is queued
// in the same transaction that removes it, and its lines then go a batch per transaction,
// so that no single write holds the loop (and with it every connection) for long. The
// queue is stored, so that a stop half-way is finished by the next start.
//
// For devices the lines leave history when the conversation does: the history revision
// moves past them in the removing transaction, and their later deletion, by the erasure or
// by a removal that meets them, moves it no further. An export started after the close
// therefore stays readable while the erasure runs.

#include <algorithm>

#include <sqlite3.h>

#include "core/store/Store.h"

namespace velkin::store {

Status Store::queueErasure(const std::string& scope) {
    // Counted once: a conversation already queued left history when it was queued.
    TRY(execute("UPDATE history_settings SET revision=revision+(SELECT COALESCE(SUM(message_count),0) "
                "FROM history_scope_usage WHERE scope=?1) WHERE id=1 AND NOT EXISTS(SELECT 1 FROM "
                "history_erasures WHERE scope=?1)",
                scope));
    return execute("INSERT OR IGNORE INTO history_erasures(scope) VALUES(?)", scope);
}

Status Store::uncountErasedLines(std::int64_t lines) {
    if (lines == 0) return {};
    // The delete trigger raised the revision once per line, as for any deletion.
    auto statement = TRY(db.prepare("UPDATE history_settings SET revision=revision-? WHERE id=1"));
    statement.bindInt64(1, lines);
    return statement.run();
}

Result<bool> Store::erasurePending() { return db.exists("SELECT 1 FROM history_erasures"); }

Result<int> Store::eraseMessageBatch(std::string_view idQuery, std::string_view text, int limit) {
    // The delete triggers take everything tied to each line with it, as for any deletion.
    auto statement = TRY(db.prepare("DELETE FROM messages WHERE id IN (" + std::string(idQuery) + ")"));
    statement.bindAll(text, limit);
    TRY(statement.run());
    // Rows the triggers changed are not counted, only the lines themselves.
    return sqlite3_changes(sqlite3_db_handle(statement.handle()));
}

Result<bool> Store::eraseQueuedHistory(int limit) {
    auto next = TRY(db.prepare("SELECT scope FROM history_erasures ORDER BY scope LIMIT 1"));
    auto row = TRY(next.step());
    if (!row) {
        // Erasure is over: the index merges on its own again (the purge merges the rest).
        TRY(searchIndex.setAutomerge(true));
        return false;
    }
    const std::string scope = next.columnText(0);
    next.reset();
    // A batch that lets the index merge on its own pays for merges of the whole history
    // every few batches; the purge does that work in bounded steps instead.
    TRY(searchIndex.setAutomerge(false));

    limit = std::max(limit, 1);
    TRY(inTransaction(db, [&]() -> Status {
        auto count = TRY(eraseMessageBatch("SELECT id FROM messages WHERE scope = ? ORDER BY id LIMIT ?", scope, limit));
        TRY(uncountErasedLines(count));
        if (count == limit) return {};
        // No line left: the conversation's own bookkeeping goes, and it leaves the queue.
        TRY(eraseConversation(scope));
        return execute("DELETE FROM history_erasures WHERE scope = ?", scope);
    }));
    readStateCache.forget(scope);
    return true;
}

}  // namespace velkin::store

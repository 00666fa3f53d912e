// Read states: the read position of each conversation and the counters that follow from
// it, cached per conversation.

#include "core/store/Store.h"

namespace velkin::store {

Result<ReadState> Store::readState(const std::string& scope) {
    if (auto cached = readStateCache.find(scope); cached != readStateCache.end()) return cached->second;

    ReadState state;
    state.conversationId = scope;
    {
        auto position = db.prepare("SELECT read_through, revision FROM read_positions WHERE scope = ?");
        if (!position) return position.error();
        position->bindText(1, scope);
        auto row = position->step();
        if (!row) return row.error();
        if (*row) {
            state.readThroughMessageId = position->columnInt64(0);
            state.revision = position->columnInt64(1);
        }
    }
    {
        // A line without a flags row counts as unread, eligible and not a mention.
        auto counts = db.prepare(
            "SELECT (SELECT MAX(id) FROM messages WHERE scope = ?), COUNT(*), COALESCE(SUM(f.mention), 0),\n"
            "    COALESCE(SUM(CASE WHEN COALESCE(f.notification_eligible, 1) = 1 THEN 1 ELSE 0 END), 0),\n"
            "    COALESCE(SUM(CASE WHEN COALESCE(f.notification_eligible, 1) = 1 THEN f.mention ELSE 0 END), 0)\n"
            "FROM messages m LEFT JOIN message_flags f ON f.message_id = m.id\n"
            "WHERE scope = ? AND m.id > ? AND outgoing = 0 AND COALESCE(f.counts_unread, 1) = 1");
        if (!counts) return counts.error();
        counts->bindText(1, scope);
        counts->bindText(2, scope);
        counts->bindInt64(3, state.readThroughMessageId);
        auto row = counts->step();
        if (!row) return row.error();
        if (!*row) return databaseError();
        state.latestMessageId = counts->columnOptionalInt64(0);
        state.unreadCount = counts->columnInt64(1);
        state.mentionCount = counts->columnInt64(2);
        state.notificationCount = counts->columnInt64(3);
        state.notificationMentionCount = counts->columnInt64(4);
    }
    readStateCache[scope] = state;
    return state;
}

Result<Store::MarkedRead> Store::markRead(const std::string& scope, std::int64_t through) {
    if (auto valid = validateMessage(through, scope); !valid) return valid.error();
    bool changed = false;
    {
        // Only forward: a position at or past `through` stays as it is.
        auto update = db.prepare(
            "UPDATE read_positions SET read_through = ?, revision = revision + 1 WHERE scope = ? AND read_through < ?");
        if (!update) return update.error();
        update->bindInt64(1, through);
        update->bindText(2, scope);
        update->bindInt64(3, through);
        if (auto done = update->run(); !done) return done.error();
        changed = sqlite3_changes(db.handle()) != 0;
    }
    if (changed) readStateCache.erase(scope);
    auto state = readState(scope);
    if (!state) return state.error();
    return MarkedRead{std::move(*state), changed};
}

Result<bool> Store::notificationIsUnread(const std::string& scope, std::int64_t id) {
    auto state = readState(scope);
    if (!state) return state.error();
    if (state->readThroughMessageId >= id) return false;
    // Unlike the counters, this needs the flags row and leaves event lines out.
    auto statement = db.prepare(
        "SELECT 1 FROM messages m JOIN message_flags f ON f.message_id = m.id\n"
        "WHERE m.scope = ? AND m.id = ? AND m.outgoing = 0 AND m.activity IS NULL\n"
        "  AND f.counts_unread = 1 AND f.notification_eligible = 1");
    if (!statement) return statement.error();
    statement->bindText(1, scope);
    statement->bindInt64(2, id);
    return statement->step();
}

}  // namespace velkin::store

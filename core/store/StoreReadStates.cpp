// Read states: the read position of each conversation and the counters that follow from
// it, cached per conversation.

#include <algorithm>
#include <limits>

#include "core/store/Store.h"

namespace velkin::store {

namespace {

// One step of the count: the next lines of the conversation after `through`, in id order, at
// most the limit, and their sums. A line without a flags row counts as unread, eligible and
// not a mention; an outgoing line or one whose flag says so counts nowhere.
constexpr const char* countStepSQL =
    "SELECT COUNT(*), MAX(id), COALESCE(SUM(c), 0), COALESCE(SUM(c * mention), 0), COALESCE(SUM(c * eligible), 0),\n"
    "    COALESCE(SUM(c * eligible * mention), 0)\n"
    "FROM (SELECT m.id AS id, (m.outgoing = 0 AND COALESCE(f.counts_unread, 1) = 1) AS c,\n"
    "    COALESCE(f.mention, 0) AS mention, (COALESCE(f.notification_eligible, 1) = 1) AS eligible\n"
    "  FROM messages m LEFT JOIN message_flags f ON f.message_id = m.id\n"
    "  WHERE m.scope = ? AND m.id > ? ORDER BY m.id LIMIT ?)";

}  // namespace

Result<ReadState> Store::readState(const std::string& scope) {
    while (true) {
        if (const auto* cached = readStateCache.find(scope)) return *cached;
        TRY(countReadState(scope, std::numeric_limits<std::int64_t>::max()));
    }
}

Result<bool> Store::countReadState(const std::string& scope, std::int64_t lines, std::int64_t* examinedLines) {
    if (examinedLines) *examinedLines = 0;
    if (readStateCache.contains(scope)) return true;
    auto position = [&]() -> Result<std::pair<std::int64_t, std::int64_t>> {
        auto statement = TRY(db.prepare("SELECT read_through, revision FROM read_positions WHERE scope = ?"));
        statement.bindText(1, scope);
        if (!TRY(statement.step())) return std::pair<std::int64_t, std::int64_t>{0, 0};
        return std::pair{statement.columnInt64(0), statement.columnInt64(1)};
    };
    auto* underWay = readStateCache.countUnderWay(scope);
    if (!underWay) underWay = &readStateCache.startCount(scope, TRY(position()).first);
    auto& count = *underWay;
    auto step = TRY(db.prepare(countStepSQL));
    step.bindAll(scope, count.through, std::max<std::int64_t>(lines, 1));
    if (!TRY(step.step())) return databaseError();
    const auto examined = step.columnInt64(0);
    if (examinedLines) *examinedLines = examined;
    readStateCache.addExamined(examined);
    if (examined > 0) {
        count.through = step.columnInt64(1);
        count.unread += step.columnInt64(2);
        count.mentions += step.columnInt64(3);
        count.notifications += step.columnInt64(4);
        count.notificationMentions += step.columnInt64(5);
    }
    step.reset();
    if (examined >= lines) return false;

    // Every line is counted: the position and revision are read now, after the last step,
    // since anything that moved them since the first would have dropped the count.
    const auto [readThrough, revision] = TRY(position());
    ReadState state;
    state.conversationId = scope;
    state.readThroughMessageId = readThrough;
    state.revision = revision;
    {
        auto latest = TRY(db.prepare("SELECT MAX(id) FROM messages WHERE scope = ?"));
        latest.bindText(1, scope);
        if (!TRY(latest.step())) return databaseError();
        state.latestMessageId = latest.columnOptionalInt64(0);
    }
    state.unreadCount = count.unread;
    state.mentionCount = count.mentions;
    state.notificationCount = count.notifications;
    state.notificationMentionCount = count.notificationMentions;
    readStateCache.finishCount(scope, std::move(state));
    return true;
}

Result<Store::MarkedRead> Store::markRead(const std::string& scope, std::int64_t through) {
    const bool changed = TRY(moveReadPosition(scope, through));
    return MarkedRead{TRY(readState(scope)), changed};
}

Result<bool> Store::moveReadPosition(const std::string& scope, std::int64_t through) {
    TRY(validateMessage(through, scope));
    bool changed = false;
    {
        // Only forward: a position at or past `through` stays as it is.
        auto update = TRY(db.prepare(
            "UPDATE read_positions SET read_through = ?, revision = revision + 1 "
            "WHERE scope = ? AND read_through < ?"));
        update.bindAll(through, scope, through);
        TRY(update.run());
        changed = sqlite3_changes(db.handle()) != 0;
    }
    if (changed) {
        readStateCache.forget(scope);
        // Read through the newest line, nothing after it can count: the state is known
        // without counting. Behind it, only a count can tell what is left.
        auto latest = TRY(db.prepare(
            "SELECT (SELECT MAX(id) FROM messages WHERE scope = ?1), "
            "(SELECT revision FROM read_positions WHERE scope = ?1)"));
        latest.bindText(1, scope);
        if (!TRY(latest.step())) return databaseError();
        if (latest.columnOptionalInt64(0) == through) {
            ReadState state;
            state.conversationId = scope;
            state.readThroughMessageId = through;
            state.latestMessageId = through;
            state.revision = latest.columnInt64(1);
            state.notificationCount = 0;
            state.notificationMentionCount = 0;
            readStateCache.put(scope, std::move(state));
        }
    }
    return changed;
}

Result<bool> Store::notificationIsUnread(const std::string& scope, std::int64_t id) {
    // Only the read position matters here: a state not counted yet is not counted for it.
    std::int64_t readThrough = 0;
    if (const auto* cached = readStateCache.find(scope)) {
        readThrough = cached->readThroughMessageId;
    } else {
        auto statement = TRY(db.prepare("SELECT read_through FROM read_positions WHERE scope = ?"));
        statement.bindText(1, scope);
        if (TRY(statement.step())) readThrough = statement.columnInt64(0);
    }
    if (readThrough >= id) return false;
    // Unlike the counters, this needs the flags row and leaves event lines out.
    auto statement = TRY(db.prepare(
        "SELECT 1 FROM messages m JOIN message_flags f ON f.message_id = m.id\n"
        "WHERE m.scope = ? AND m.id = ? AND m.outgoing = 0 AND m.activity IS NULL\n"
        "  AND f.counts_unread = 1 AND f.notification_eligible = 1"));
    statement.bindAll(scope, id);
    return statement.step();
}

}  // namespace velkin::store

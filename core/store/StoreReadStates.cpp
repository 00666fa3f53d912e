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
        if (auto cached = readStateCache.find(scope); cached != readStateCache.end()) return cached->second;
        auto counted = countReadState(scope, std::numeric_limits<std::int64_t>::max());
        if (!counted) return counted.error();
    }
}

Result<bool> Store::countReadState(const std::string& scope, std::int64_t lines, std::int64_t* examinedLines) {
    if (examinedLines) *examinedLines = 0;
    if (readStateCache.contains(scope)) return true;
    auto position = [&]() -> Result<std::pair<std::int64_t, std::int64_t>> {
        auto statement = db.prepare("SELECT read_through, revision FROM read_positions WHERE scope = ?");
        if (!statement) return statement.error();
        statement->bindText(1, scope);
        auto row = statement->step();
        if (!row) return row.error();
        if (!*row) return std::pair<std::int64_t, std::int64_t>{0, 0};
        return std::pair{statement->columnInt64(0), statement->columnInt64(1)};
    };
    auto found = readStateCounts.find(scope);
    if (found == readStateCounts.end()) {
        auto start = position();
        if (!start) return start.error();
        found = readStateCounts.emplace(scope, ReadStateCount{.after = start->first, .through = start->first}).first;
    }
    auto& count = found->second;
    auto step = db.prepare(countStepSQL);
    if (!step) return step.error();
    step->bindText(1, scope);
    step->bindInt64(2, count.through);
    step->bindInt64(3, std::max<std::int64_t>(lines, 1));
    auto row = step->step();
    if (!row) return row.error();
    if (!*row) return databaseError();
    const auto examined = step->columnInt64(0);
    if (examinedLines) *examinedLines = examined;
    readStateCountedLines += examined;
    if (examined > 0) {
        count.through = step->columnInt64(1);
        count.unread += step->columnInt64(2);
        count.mentions += step->columnInt64(3);
        count.notifications += step->columnInt64(4);
        count.notificationMentions += step->columnInt64(5);
    }
    step->reset();
    if (examined >= lines) return false;

    // Every line is counted: the position and revision are read now, after the last step,
    // since anything that moved them since the first would have dropped the count.
    auto end = position();
    if (!end) return end.error();
    ReadState state;
    state.conversationId = scope;
    state.readThroughMessageId = end->first;
    state.revision = end->second;
    {
        auto latest = db.prepare("SELECT MAX(id) FROM messages WHERE scope = ?");
        if (!latest) return latest.error();
        latest->bindText(1, scope);
        auto latestRow = latest->step();
        if (!latestRow) return latestRow.error();
        if (!*latestRow) return databaseError();
        state.latestMessageId = latest->columnOptionalInt64(0);
    }
    state.unreadCount = count.unread;
    state.mentionCount = count.mentions;
    state.notificationCount = count.notifications;
    state.notificationMentionCount = count.notificationMentions;
    readStateCounts.erase(found);
    cacheReadState(scope, std::move(state));
    return true;
}

const ReadState* Store::cachedReadState(const std::string& scope) const {
    auto found = readStateCache.find(scope);
    return found == readStateCache.end() ? nullptr : &found->second;
}

void Store::cacheReadState(const std::string& scope, ReadState state) {
    auto [entry, added] = readStateCache.try_emplace(scope);
    std::optional<ReadState> before;
    if (!added && readStateObserver) before = std::move(entry->second);
    entry->second = std::move(state);
    if (readStateObserver) readStateObserver(scope, before ? &*before : nullptr, &entry->second);
}

void Store::uncacheReadState(const std::string& scope) {
    auto entry = readStateCache.find(scope);
    if (entry == readStateCache.end()) return;
    auto before = std::move(entry->second);
    readStateCache.erase(entry);
    if (readStateObserver) readStateObserver(scope, &before, nullptr);
}

void Store::forgetReadState(const std::string& scope) {
    uncacheReadState(scope);
    readStateCounts.erase(scope);
}

Result<Store::MarkedRead> Store::markRead(const std::string& scope, std::int64_t through) {
    auto changed = moveReadPosition(scope, through);
    if (!changed) return changed.error();
    auto state = readState(scope);
    if (!state) return state.error();
    return MarkedRead{std::move(*state), *changed};
}

Result<bool> Store::moveReadPosition(const std::string& scope, std::int64_t through) {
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
    if (changed) {
        forgetReadState(scope);
        // Read through the newest line, nothing after it can count: the state is known
        // without counting. Behind it, only a count can tell what is left.
        auto latest = db.prepare(
            "SELECT (SELECT MAX(id) FROM messages WHERE scope = ?1), "
            "(SELECT revision FROM read_positions WHERE scope = ?1)");
        if (!latest) return latest.error();
        latest->bindText(1, scope);
        auto row = latest->step();
        if (!row) return row.error();
        if (!*row) return databaseError();
        if (latest->columnOptionalInt64(0) == through) {
            ReadState state;
            state.conversationId = scope;
            state.readThroughMessageId = through;
            state.latestMessageId = through;
            state.revision = latest->columnInt64(1);
            state.notificationCount = 0;
            state.notificationMentionCount = 0;
            cacheReadState(scope, std::move(state));
        }
    }
    return changed;
}

Result<bool> Store::notificationIsUnread(const std::string& scope, std::int64_t id) {
    // Only the read position matters here: a state not counted yet is not counted for it.
    std::int64_t readThrough = 0;
    if (const auto* cached = cachedReadState(scope)) {
        readThrough = cached->readThroughMessageId;
    } else {
        auto statement = db.prepare("SELECT read_through FROM read_positions WHERE scope = ?");
        if (!statement) return statement.error();
        statement->bindText(1, scope);
        auto row = statement->step();
        if (!row) return row.error();
        if (*row) readThrough = statement->columnInt64(0);
    }
    if (readThrough >= id) return false;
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

// Message rows: the row reader, the append, and the small operations on own lines and
// reply targets.

#include <algorithm>

#include "core/model/IRCFormatting.h"
#include "core/store/Store.h"
#include "core/store/StoreMessageQueries.h"

namespace velkin::store {

namespace queries {

// Reserves two characters per parameter, one more than the result needs: a count of 3 gives
// "?,?,?", five characters in six reserved. A count of 0 gives an empty string.
std::string placeholders(std::size_t count) {
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += ',';
        text += '?';
    }
    return text;
}

// Both message() and insertMessage() take their formatting from here, so a line just appended and
// the same line read back later carry the same one. Change the rules here rather than in either
// caller, or the two would drift apart.
std::optional<model::MessageFormatting> storedFormatting(std::string_view text, bool activity) {
    auto formatting =
        model::IRCFormatting::parse(text, model::IRCFormatting::Preformatted::no, model::IRCFormatting::Prepared::no);
    if (formatting && activity) {
        // Event lines are never drawn as art or code, whatever their text looks like.
        model::MessageFormatting plain;
        // Starting from an empty value and moving two fields over drops whatever else the parser
        // found. A field added to MessageFormatting later is left out for activity lines too,
        // until it is copied here.
        plain.plainText = std::move(formatting->plainText);
        plain.runs = std::move(formatting->runs);
        return plain;
    }
    // Also reached when the parser gave nothing, so an activity line without formatting stays
    // without it.
    return formatting;
}

// Only the first byte is tested: a 0x01 further into the text does not exclude the line, and an
// empty text passes.
bool isCodeEligible(const model::ChatMessage& message) {
    return !message.activity && message.kind == model::MessageKind::plain && !message.text.starts_with('\x01');
}

}  // namespace queries

namespace {

constexpr std::string_view unavailableReplyTarget =
    "The original message is unavailable in this conversation. Cancel the reply to send a new message.";

// The read state after one more stored line, from the state before it.
ReadState advanced(const ReadState& before, std::int64_t id, const MessageAppend& line) {
    // Works on a copy, so every sum below can still read the counts from before this line.
    ReadState after = before;
    after.conversationId = line.scope;
    after.latestMessageId = id;
    after.unreadCount += line.countsUnread ? 1 : 0;
    after.mentionCount += line.mention ? 1 : 0;
    after.revision += 1;  // the insert trigger raises the stored revision by exactly one
    // A state without a notification count starts from its unread count. With 4 unread and no
    // notification count, an eligible line gives 5. It has to be the count in `before`: the one in
    // `after` may already include this line, which would then be counted twice.
    after.notificationCount =
        before.notificationCount.value_or(before.unreadCount) + (line.notificationEligible ? 1 : 0);
    // A mention raises this count only when the line is also eligible for notification;
    // mentionCount above rises for either.
    after.notificationMentionCount = before.notificationMentionCount.value_or(before.mentionCount) +
                                     (line.notificationEligible && line.mention ? 1 : 0);
    return after;
}

// The kind column's word; NULL for a plain line.
std::optional<std::string> kindColumn(model::MessageKind kind) {
    auto word = model::wireName(kind);
    return word ? std::optional<std::string>(*word) : std::nullopt;
}

// Decides whether insertMessage() writes a message_references row. A resolved reply target is
// enough by itself, even without a wire reference, because reply_to_id is stored there.
bool needsReferenceRow(const MessageAppend& line) {
    if (line.replyTarget) return true;
    if (!line.reference) return false;
    // A wire target alone is no identity worth a row.
    return line.reference->serverId || line.reference->replyServerId || line.reference->serverAccount;
}

}  // namespace

// Reads the current row by position, so the numbers here must follow the order of messageColumns.
// Columns 0 to 9 are the line itself, 10 tells whether it is a reply, and 11 to 13 are the id,
// sender and text of the quoted line.
model::ChatMessage Store::message(const Statement& row) {
    model::ChatMessage message;
    message.id = row.columnInt64(0);
    message.clientId = row.columnOptionalText(1);
    message.sender = row.columnText(2);
    message.text = row.columnText(3);
    message.time = row.columnText(4);
    message.outgoing = row.columnInt64(5) != 0;
    // The column's CHECK admits no other word.
    message.delivery = model::parseDelivery(row.columnText(6)).value_or(model::Delivery::uncertain);
    message.mention = row.columnInt64(7) != 0;
    message.activity = row.columnOptionalText(8);
    message.kind = model::storedMessageKind(row.columnOptionalText(9));
    // A reply whose target is gone, elsewhere or not a chat line keeps an empty quotation.
    if (row.columnInt64(10) != 0)
        message.reply =
            model::MessageReply::quoting(row.columnOptionalInt64(11), row.columnOptionalText(12), row.columnOptionalText(13));
    // Formatting is worked out from the text at each read, so text and activity must be filled in
    // before this.
    message.formatting = queries::storedFormatting(message.text, message.activity.has_value());
    return message;
}

// The statement must be bound already and select messageColumns. Steps until there are no more
// rows; an error on the way discards the rows gathered so far.
Result<std::vector<model::ChatMessage>> Store::readMessages(Statement& statement) {
    std::vector<model::ChatMessage> messages;
    while (true) {
        auto row = TRY(statement.step());
        if (!row) return messages;
        messages.push_back(message(statement));
    }
}

// An id that does not exist or belongs to another scope is skipped without an error, so the result
// can be shorter than the list asked for. An empty list runs no query.
Result<std::vector<model::ChatMessage>> Store::historyMessages(const std::string& scope,
                                                               const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> sorted = ids;
    // Sorting first does two things: unique() only removes neighbouring duplicates, and each slice
    // then holds higher ids than the one before, so the ORDER BY of the single slices adds up to
    // one ascending result.
    std::ranges::sort(sorted);
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

    std::vector<model::ChatMessage> messages;
    for (std::size_t start = 0; start < sorted.size(); start += queries::maxBoundIDs) {
        // 450 distinct ids are read as slices of 200, 200 and 50.
        const std::size_t count = std::min(queries::maxBoundIDs, sorted.size() - start);
        const std::string sql = "SELECT " + std::string(messageColumns) + " FROM messages m " +
                                std::string(messageJoins) + " WHERE m.scope=? AND m.id IN (" +
                                queries::placeholders(count) + ") ORDER BY m.id";
        auto statement = TRY(db.prepare(sql));
        statement.bindText(1, scope);
        // Parameter 1 is the scope, so the first id of the slice goes to parameter 2.
        for (std::size_t i = 0; i < count; ++i) statement.bindInt64(static_cast<int>(i) + 2, sorted[start + i]);
        auto slice = TRY(readMessages(statement));
        std::ranges::move(slice, std::back_inserter(messages));
    }
    return messages;
}

// An id without a row changes nothing, and SQLite does not count that as an error.
Status Store::setDelivery(std::int64_t id, model::Delivery delivery) {
    auto statement = TRY(db.prepare("UPDATE messages SET delivery = ? WHERE id = ?"));
    statement.bindAll(model::wireName(delivery), id);
    return statement.run();
}

// One 409 covers several cases: no such line, a line of another conversation, an activity or
// special kind, and a delivery that is uncertain or failed.
Result<model::MessageReplyTarget> Store::replyTarget(const std::string& scope, std::int64_t id) {
    if (id <= 0) return APIError{400, "Reply message IDs must be positive."};
    // The LEFT JOIN keeps lines that have no reference row; their server id comes back as NULL.
    auto statement = TRY(db.prepare(
        "SELECT m.sender,m.text,r.server_id FROM messages m LEFT JOIN message_references r ON r.message_id=m.id "
        "WHERE m.id=? AND m.scope=? AND m.activity IS NULL AND m.kind IS NULL AND m.delivery IN "
        "('received','submitted')"));
    statement.bindAll(id, scope);
    auto row = TRY(statement.step());
    if (!row) return APIError{409, std::string(unavailableReplyTarget)};
    return model::MessageReplyTarget{id, statement.columnText(0), statement.columnText(1),
                                     statement.columnOptionalText(2)};
}

// Two rows are enough to tell a unique match from a shared id, hence the LIMIT 2. No match and a
// shared id both give an empty optional.
Result<std::optional<model::MessageReplyTarget>> Store::referencedMessage(const std::string& scope,
                                                                          const std::string& serverId) {
    std::vector<std::int64_t> ids;
    {
        auto statement = TRY(db.prepare(
            "SELECT m.id FROM message_references r JOIN messages m ON m.id=r.message_id WHERE r.scope=? AND "
            "r.server_id=? AND m.scope=? AND m.activity IS NULL AND m.kind IS NULL LIMIT 2"));
        statement.bindAll(scope, serverId, scope);
        while (true) {
            auto row = TRY(statement.step());
            if (!row) break;
            ids.push_back(statement.columnInt64(0));
        }
    }
    // A server id shared by two lines names neither of them.
    if (ids.size() != 1) return std::optional<model::MessageReplyTarget>{};
    // replyTarget() also tests the delivery, which the query above does not, so a single match
    // that is uncertain or failed ends in its 409 error and not in an empty optional.
    auto target = TRY(replyTarget(scope, ids.front()));
    return std::optional<model::MessageReplyTarget>{std::move(target)};
}

// Broader than referencedMessage(): activity lines and special kinds count as well, and so does an
// id held by several lines.
Result<bool> Store::holdsServerId(const std::string& scope, const std::string& serverId) {
    auto statement = TRY(db.prepare("SELECT 1 FROM message_references WHERE scope=? AND server_id=? LIMIT 1"));
    statement.bindAll(scope, serverId);
    return statement.step();
}

// Checks the line, stores its server id, then links the replies that were waiting for that id, in
// one transaction. An empty result means nothing was attached.
Result<AttachedReference> Store::attachOutgoingReference(const std::string& scope, std::int64_t id,
                                                         const model::IRCMessageReference& reference) {
    if (!reference.serverId) return AttachedReference{};
    const std::string& serverId = *reference.serverId;
    return inTransaction(db, [&]() -> Result<AttachedReference> {
        {
            // Only an own chat line of the conversation, not yet bound to another server
            // id, and only a server id no other line of the conversation holds.
            auto check = TRY(db.prepare(
                "SELECT 1 FROM messages m LEFT JOIN message_references r ON r.message_id=m.id WHERE m.id=? AND "
                "m.scope=? AND m.outgoing=1 AND m.activity IS NULL AND m.kind IS NULL AND (r.server_id IS NULL OR "
                "r.server_id=?) AND NOT EXISTS(SELECT 1 FROM message_references other WHERE other.scope=? AND "
                "other.server_id=? AND other.message_id<>m.id)"));
            // A line that already holds this same server id passes the check, so a repeated echo
            // goes through again without harm to the binding.
            check.bindAll(id, scope, serverId, scope, serverId);
            auto row = TRY(check.step());
            if (!row) return AttachedReference{};
        }
        {
            // An account the server tagged earlier stays; the wire target is the latest.
            auto upsert = TRY(db.prepare(
                "INSERT INTO message_references(message_id,scope,server_id,server_account,wire_target) "
                "VALUES(?,?,?,?,?) ON CONFLICT(message_id) DO UPDATE SET server_id=excluded.server_id,"
                "server_account=COALESCE(message_references.server_account,excluded.server_account),"
                "wire_target=excluded.wire_target"));
            // The conflict branch leaves reply_to_id and reply_server_id alone, so an own line
            // that is itself a reply keeps its target.
            upsert.bindAll(id, scope, serverId, reference.serverAccount, reference.wireTarget);
            TRY(upsert.run());
        }
        std::vector<std::int64_t> changed{id};
        {
            // Replies that arrived before the echo and wait for their target.
            auto waiting = TRY(db.prepare(
                "SELECT message_id FROM message_references WHERE scope=? AND reply_server_id=? AND reply_to_id IS NULL "
                "AND message_id<>? ORDER BY message_id LIMIT 200"));
            // The waiting replies must be collected before the update below: it fills reply_to_id,
            // and after that they no longer match IS NULL.
            waiting.bindAll(scope, serverId, id);
            while (true) {
                auto row = TRY(waiting.step());
                if (!row) break;
                changed.push_back(waiting.columnInt64(0));
            }
        }
        {
            auto link = TRY(db.prepare(
                "UPDATE message_references SET reply_to_id=? WHERE scope=? AND reply_server_id=? AND reply_to_id IS "
                "NULL AND message_id<>?"));
            // Links every waiting reply, including those beyond the 200 that were listed.
            link.bindAll(id, scope, serverId, id);
            TRY(link.run());
        }
        AttachedReference result;
        // The list holds the own line plus up to 200 replies, so it can exceed the limit by
        // exactly one, and that one reveals the overflow. With 199 replies there are 200 entries
        // and no reset; with 200 or more there are 201, cut back to 200 with reset set.
        if (changed.size() > queries::maxBoundIDs) {
            changed.resize(queries::maxBoundIDs);
            result.reset = true;
        }
        // Read after the link and inside the same transaction, so the replies already come back
        // with their quotation of the own line.
        auto lines = TRY(historyMessages(scope, changed));
        result.messages = std::move(lines);
        return result;
    });
}

// A bad id (zero or negative) is a 400, while a valid id that this conversation does not hold is a
// 409.
Status Store::validateMessage(std::int64_t id, const std::string& scope) {
    if (id <= 0) return APIError{400, "Message IDs must be positive."};
    auto statement = TRY(db.prepare("SELECT 1 FROM messages WHERE scope = ? AND id = ?"));
    statement.bindAll(scope, id);
    auto row = TRY(statement.step());
    if (!row) return APIError{409, "That message does not belong to this conversation."};
    return {};
}

// Asks only whether one such line exists. Each text takes scope and id in the same order, so one
// bind serves all four, and the index on (scope, id) fits each of them.
Result<bool> Store::hasMessages(const std::string& scope, IdComparison comparison, std::int64_t id) {
    const char* sql = nullptr;
    switch (comparison) {
        case IdComparison::less: sql = "SELECT 1 FROM messages WHERE scope = ? AND id < ? LIMIT 1"; break;
        case IdComparison::lessOrEqual: sql = "SELECT 1 FROM messages WHERE scope = ? AND id <= ? LIMIT 1"; break;
        case IdComparison::greater: sql = "SELECT 1 FROM messages WHERE scope = ? AND id > ? LIMIT 1"; break;
        case IdComparison::greaterOrEqual: sql = "SELECT 1 FROM messages WHERE scope = ? AND id >= ? LIMIT 1"; break;
    }
    auto statement = TRY(db.prepare(sql));
    statement.bindAll(scope, id);
    return statement.step();
}

Result<bool> Store::retiredMessage(const std::string& clientId) {
    return db.exists("SELECT 1 FROM retired_message_ids WHERE client_id=?", clientId);
}

// Append ----------------------------------------------------------------------------------

Result<model::ChatMessage> Store::appendMessage(const MessageAppend& line) {
    if (line.kind != model::MessageKind::plain && line.reference && line.reference->replyServerId)
        return APIError{400, "Only chat messages can be replies."};
    // A state not cached yet stays so: the count (under way or to come) reads the lines in
    // id order, so it counts this one too, and the append does not count the rest first.
    std::optional<ReadState> before;
    // Copied before the insert, since the new state is computed from the one without this line.
    if (const auto* cached = readStateCache.find(line.scope)) before = *cached;

    auto stored = TRY(inTransaction(db, [&] { return insertMessage(line); }));
    // Reached only when the transaction succeeded; a failed insert leaves the cached state as it
    // was.
    if (before) readStateCache.put(line.scope, advanced(*before, stored.id, line));

    // The same reply the row reader gives for this row.
    if (line.replyTarget)
        stored.reply = model::MessageReply::quoting(line.replyTarget->messageId, line.replyTarget->sender,
                                                     line.replyTarget->text);
    else if (line.reference && line.reference->replyServerId)
        stored.reply = model::MessageReply{};
    return stored;
}

// Writes to several tables and relies on the caller's transaction to keep them together. The
// message it returns has no reply filled in; appendMessage() adds that.
Result<model::ChatMessage> Store::insertMessage(const MessageAppend& line) {
    std::int64_t id = 0;
    {
        auto insert = TRY(db.prepare(
            "INSERT INTO messages(scope, client_id, sender, text, time, outgoing, delivery, activity, kind) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        insert.bindAll(line.scope, line.clientId, line.sender, line.text, line.time, line.outgoing ? 1 : 0,
                       model::wireName(line.delivery), line.activity, kindColumn(line.kind));
        TRY(insert.run());
        // Must be read before the next insert on this connection, which would replace it. Inserts
        // made by a trigger do not disturb it, because SQLite restores the value when the trigger
        // ends.
        id = sqlite3_last_insert_rowid(db.handle());
    }
    if (needsReferenceRow(line)) {
        // Stands in when only a reply target was given, so the remaining columns take the values
        // of an empty reference.
        const model::IRCMessageReference none;
        const auto& reference = line.reference ? *line.reference : none;
        auto insert = TRY(db.prepare(
            "INSERT INTO message_references(message_id,scope,server_id,reply_to_id,reply_server_id,server_account,"
            "wire_target) VALUES(?,?,?,?,?,?,?)"));
        // A reply whose target is not known here is stored with reply_server_id set and
        // reply_to_id NULL. That is the pair attachOutgoingReference() searches for when the
        // target's server id arrives.
        insert.bindAll(id, line.scope, reference.serverId,
                       line.replyTarget ? std::optional(line.replyTarget->messageId) : std::nullopt,
                       reference.replyServerId, reference.serverAccount, reference.wireTarget);
        TRY(insert.run());
    }
    {
        auto insert = TRY(db.prepare(
            "INSERT INTO message_flags(message_id, mention, counts_unread, notification_eligible) VALUES(?, ?, ?, ?)"));
        insert.bindAll(id, line.mention ? 1 : 0, line.countsUnread ? 1 : 0, line.notificationEligible ? 1 : 0);
        TRY(insert.run());
    }
    if (line.directCommandReceipt) {
        // A failure here fails the whole append, so the line is not kept without its receipt.
        TRY(saveDirectCommandReceipt(*line.directCommandReceipt));
    }
    // Inside a group the line stays queued for search and the whole group is indexed once
    // at its commit: the full-text index flushes its pending terms at every savepoint, so
    // indexing here would write a new index segment for every line.
    if (!db.groupOpen()) {
        TRY(searchIndex.indexMessage(id, line.kind, line.text));
    } else if (!groupFirstLine) {
        // Only the first line of the group sets this. Ids grow with each insert, so it is the
        // lowest id among the lines waiting to be indexed.
        groupFirstLine = id;
    }

    // Built from the input instead of reading the row again, so a field added to message() has to
    // be added here too.
    model::ChatMessage message;
    message.id = id;
    message.clientId = line.clientId;
    message.sender = line.sender;
    message.text = line.text;
    message.time = line.time;
    message.outgoing = line.outgoing;
    message.delivery = line.delivery;
    message.mention = line.mention;
    message.activity = line.activity;
    message.kind = line.kind;
    message.formatting = queries::storedFormatting(message.text, message.activity.has_value());
    // Comes after the id and formatting are filled in, and still inside the transaction: an error
    // here makes the append fail as well.
    TRY(indexCodeMessage(line.scope, message, false));
    return message;
}

}  // namespace velkin::store

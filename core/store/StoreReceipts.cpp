// Idempotency receipts of device commands, and the removal of whole conversations and
// networks together with the network list that no longer names them.

#include <set>

#include "core/model/NetworkConfiguration.h"
#include "core/platform/ASCII.h"
#include "core/store/Store.h"

namespace velkin::store {

namespace {

// Message-action receipts are stored lower-cased; clientIds are UUIDs, so ASCII suffices.

}  // namespace

// Answers true for a clientId that belongs to a stored line or to a deleted one: the delete
// trigger on messages copies the id into retired_message_ids, so removing history does not make a
// clientId new again.
Result<bool> Store::hasMessage(const std::string& clientId) {
    auto retired = db.exists("SELECT 1 FROM retired_message_ids WHERE client_id=?", clientId);
    // One test returns both a database error and a yes. Only a plain no goes on to the messages
    // table.
    if (!retired || *retired) return retired;
    return db.exists("SELECT 1 FROM messages WHERE client_id = ?", clientId);
}

// A receipt is still found after its message is gone, since the delete trigger only clears its
// fingerprint and sets its state to 'removed'.
Result<bool> Store::hasInteraction(const std::string& clientId) {
    return db.exists("SELECT 1 FROM message_interaction_receipts WHERE client_id=?", platform::ascii::lowercased(clientId));
}

// An unknown clientId gives an empty optional, which is a success. An error means that the lookup
// itself failed.
Result<std::optional<CloseCommandReceipt>> Store::closeReceipt(const std::string& clientId) {
    auto statement = TRY(
        db.prepare("SELECT network_id, conversation_id, text, target_id FROM channel_close_receipts WHERE client_id = ?"));
    statement.bindText(1, clientId);
    auto row = TRY(statement.step());
    if (!row) return std::optional<CloseCommandReceipt>{};
    return std::optional<CloseCommandReceipt>{CloseCommandReceipt{
        .clientId = clientId,
        .networkId = statement.columnText(0),
        .conversationId = statement.columnOptionalText(1),
        .text = statement.columnText(2),
        .targetId = statement.columnText(3),
    }};
}

// The saved mapping has to parse, or the whole lookup fails. That holds for a blanked receipt too,
// so the 'ascii' that forgetConversation writes must stay a name caseMappingFromString accepts.
Result<std::optional<DirectCommandReceipt>> Store::directCommandReceipt(const std::string& clientId) {
    auto statement = TRY(db.prepare(
        "SELECT network_id, recipient, mapping, text, conversation_id "
        "FROM direct_command_receipts WHERE client_id = ?"));
    statement.bindText(1, clientId);
    auto row = TRY(statement.step());
    if (!row) return std::optional<DirectCommandReceipt>{};
    auto mapping = model::caseMappingFromString(statement.columnText(2));
    if (!mapping) return APIError{500, "Invalid saved direct-message casemapping."};
    return std::optional<DirectCommandReceipt>{DirectCommandReceipt{
        .clientId = clientId,
        .networkId = statement.columnText(0),
        .recipient = statement.columnText(1),
        .mapping = *mapping,
        .text = statement.columnText(3),
        .conversationId = statement.columnText(4),
    }};
}

// Tells a repeated send from a new one. An empty optional means the clientId is unused, a message
// means the same send was stored before, and a 409 means the id is spent or stands for something
// else.
Result<std::optional<model::ChatMessage>> Store::existing(const std::string& clientId, const std::string& scope,
                                                          const std::string& text,
                                                          std::optional<std::int64_t> replyToMessageId) {
    // This comes before the query because a retired id has no row in messages: the query would
    // find nothing and report the id as unused.
    if (TRY(retiredMessage(clientId))) return APIError{409, "This message was already sent and its history was removed. It will not be sent again."};

    // The three added columns are read by number as 14, 15 and 16, so messageColumns must yield
    // exactly 14 columns (0 to 13). Comparing with original_text lets a repeat of the first send
    // match even after the line was edited.
    static const std::string sql =
        "SELECT " + std::string(messageColumns) +
        ", m.scope, r.reply_to_id, COALESCE((SELECT original_text FROM message_edits e WHERE e.message_id=m.id),m.text) "
        "FROM messages m " + std::string(messageJoins) + " WHERE m.client_id = ?";
    auto statement = TRY(db.prepare(sql));
    statement.bindText(1, clientId);
    auto row = TRY(statement.step());
    if (!row) return std::optional<model::ChatMessage>{};
    // Two absent reply targets compare equal. A line stored as a reply to 12 and repeated without
    // a target differs, and gets the 409 below.
    const bool same = statement.columnText(14) == scope && statement.columnText(16) == text &&
                      statement.columnOptionalInt64(15) == replyToMessageId;
    if (!same) return APIError{409, "This clientId already belongs to a different message or conversation."};
    return std::optional<model::ChatMessage>{message(statement)};
}

// client_id is the primary key and this is a plain INSERT, so a second save under the same id
// returns an error and leaves the first receipt untouched.
Status Store::saveDirectCommandReceipt(const DirectCommandReceipt& receipt) {
    auto statement = TRY(db.prepare(
        "INSERT INTO direct_command_receipts(client_id, network_id, recipient, mapping, text, conversation_id) "
        "VALUES(?, ?, ?, ?, ?, ?)"));
    statement.bindAll(receipt.clientId, receipt.networkId, receipt.recipient, model::toString(receipt.mapping),
                      receipt.text, receipt.conversationId);
    return statement.run();
}

// Opens no transaction of its own, so the steps stand or fall together only inside a caller's. The
// flags go first because their subquery finds the ids through messages, which are gone after the
// second statement.
Status Store::eraseConversation(const std::string& scope) {
    // The delete triggers remove everything tied to each message, retire its clientId and
    // move the history revision.
    for (std::string_view sql : {
             "DELETE FROM message_flags WHERE message_id IN (SELECT id FROM messages WHERE scope = ?)",
             "DELETE FROM messages WHERE scope = ?",
         }) {
        TRY(execute(sql, scope));
    }
    return forgetConversation(scope);
}

// Leaves the messages themselves alone, so it serves both the immediate erasure and the queued
// one. A scope without rows in these tables is no error.
Status Store::forgetConversation(const std::string& scope) {
    // Direct command receipts stay, so their clientIds stay spent, but lose the peer and text.
    for (std::string_view sql : {
             "DELETE FROM read_positions WHERE scope = ?",
             "DELETE FROM direct_conversations WHERE id = ?",
             "UPDATE direct_command_receipts SET recipient = '', text = '', mapping = 'ascii' WHERE conversation_id = ?",
         }) {
        TRY(execute(sql, scope));
    }
    return {};
}

// The new network list, the queued erasure and the receipt share one transaction, so a stored
// receipt implies that the list without the conversation was stored too.
Status Store::closeConversation(const std::string& scope, const std::vector<model::NetworkConfiguration>& networks,
                                const std::optional<CloseCommandReceipt>& receipt) {
    TRY(inTransaction(db, [&]() -> Status {
        TRY(saveNetworks(networks));
        // A long history erased here would hold the loop for seconds: its lines go in the
        // background. What devices and the next start read of the conversation goes now.
        TRY(queueErasure(scope));
        TRY(forgetConversation(scope));
        // Returning here is a success: a close without a receipt keeps the changes made above.
        if (!receipt) return {};
        auto statement = TRY(db.prepare(
            "INSERT INTO channel_close_receipts(client_id, network_id, conversation_id, text, target_id) "
            "VALUES(?, ?, ?, ?, ?)"));
        statement.bindAll(receipt->clientId, receipt->networkId, receipt->conversationId, receipt->text,
                          receipt->targetId);
        return statement.run();
    }));
    // Reached only when the transaction succeeded. After a failure the cached state stays, as the
    // rows it was counted from do.
    readStateCache.forget(scope);
    return {};
}

// Gathers every conversation of the network first, then stores the list, queues the erasures and
// deletes the network's own rows in one transaction.
Status Store::removeNetwork(const std::string& networkId, const std::vector<std::string>& scopes,
                            const std::vector<model::NetworkConfiguration>& networks) {
    // Read before the transaction, which deletes these rows; afterwards the ids of the direct
    // conversations could no longer be found.
    auto conversations = TRY(directConversations(networkId));
    // The set merges duplicates, so a scope that is both passed in and found as a direct
    // conversation is queued once.
    std::set<std::string> erased(scopes.begin(), scopes.end());
    erased.insert(networkId);  // the network's status conversation
    for (const auto& conversation : conversations) erased.insert(conversation.id);

    TRY(inTransaction(db, [&]() -> Status {
        TRY(saveNetworks(networks));
        // Erasing a large history here would hold the loop for seconds.
        for (const auto& scope : erased)
            TRY(queueErasure(scope));
        // Unlike forgetConversation, this deletes the direct command receipts instead of blanking
        // them, so directCommandReceipt no longer knows their clientIds.
        for (std::string_view sql : {
                 "DELETE FROM direct_conversations WHERE network_id = ?",
                 "DELETE FROM direct_network_mapping WHERE network_id = ?",
                 "DELETE FROM direct_command_receipts WHERE network_id = ?",
                 "DELETE FROM channel_invitations WHERE network_id = ?",
                 "DELETE FROM channel_close_receipts WHERE network_id = ?",
             }) {
            TRY(execute(sql, networkId));
        }
        return {};
    }));
    for (const auto& scope : erased) readStateCache.forget(scope);
    return {};
}

}  // namespace velkin::store

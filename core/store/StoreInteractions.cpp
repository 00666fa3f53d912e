// Message actions in the history: the lines actions aim at, the receipts of device
// actions, received edits, reactions and deletions applied in event-time order, and their
// presentation on lines for devices.

#include <algorithm>
#include <chrono>
#include <map>
#include <span>

#include "core/model/IRCMessageReference.h"
#include "core/model/LightweightFormatting.h"
#include "core/platform/ASCII.h"
#include "core/platform/Crypto.h"
#include "core/platform/Unicode.h"
#include "core/store/Store.h"
#include "core/store/StoreMessageQueries.h"

namespace velkin::store {

namespace {

// These three limits are checked when an actor has no row yet for a value, and they count stored
// rows, withdrawn ones included, because a withdrawal keeps its row with active=0. An actor who
// added and withdrew sixteen different values has therefore used up her share of a line.
constexpr std::size_t reactionRowsPerMessage = 1024;
constexpr std::size_t reactionRowsPerActor = 16;
constexpr std::size_t reactionValuesPerMessage = 32;
// Counted per line and kind ("edit" or "reaction"). At the limit, acceptInteractionEvent refuses
// further events except removals.
constexpr std::int64_t interactionEventsPerKind = 4096;
// Counted in graphemes, not bytes, so a cut never splits a character.
constexpr std::size_t redactionReasonCharacters = 300;
// Limits the names listed in a summary, not its count: 25 reacting users give a count of 25 and 20
// senders.
constexpr std::size_t reactionSendersShown = 20;
// Stored as the line's text and put in the search index, so the deleted words are replaced in both
// places.
constexpr std::string_view deletedMessageText = "Message deleted";

// Answers for every line that actionableLine turns down: one that is missing, of the wrong kind or
// delivery state, or whose server id is unusable or carried by several lines.
const APIError unambiguousTargetRequired{409, "This message does not have an unambiguous server ID for this action."};

// Seconds since the epoch as a double, the form in which edited_time and event_time are stored and
// compared. An event and its stored row go through the same conversion, so equal times compare
// equal.
double interactionSeconds(platform::WallTime time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// The same conditions as the WHERE clause of actionableLine without notices, read from a row
// instead. A notice fails here because its kind is not null. The two have to change together, or
// devices are offered actions that are then refused.
bool chatLineForActions(const Statement& row, int activity, int kind, int delivery) {
    if (!row.columnIsNull(activity) || !row.columnIsNull(kind)) return false;
    const auto state = model::parseDelivery(row.columnText(delivery));
    return state == model::Delivery::received || state == model::Delivery::submitted;
}

// The two columns of a line `m` with its reference row `r` that say whether the server id it
// carries names it alone: the id, then how many lines of its conversation carry that id.
constexpr std::string_view serverIDColumns =
    "r.server_id,\n"
    "    (SELECT COUNT(*) FROM message_references carrier JOIN messages carried ON carried.id=carrier.message_id\n"
    "     WHERE carrier.scope=m.scope AND carried.scope=m.scope AND carrier.server_id=r.server_id)";

// Whether the server id at `serverID`, the first of `serverIDColumns` in a row, is usable and
// carried by exactly one line of the conversation.
bool unambiguousServerID(const Statement& row, int serverID) {
    // Reads two adjacent columns, so a query must select serverIDColumns unbroken. A line without
    // a reference row yields a null id and is turned down before the count is read.
    auto id = row.columnOptionalText(serverID);
    return id && model::IRCMessageReference::isValidID(*id) && row.columnInt64(serverID + 1) == 1;
}

std::string firstReasonCharacters(const std::string& reason) {
    auto characters = platform::unicode::graphemes(reason);
    if (characters.size() <= redactionReasonCharacters) return reason;
    std::string cut;
    for (std::size_t i = 0; i < redactionReasonCharacters; ++i) cut += characters[i];
    return cut;
}

// Tells whether an edit affects how code blocks are recognised: either the line's eligibility or
// its fence differs. The eligibility test takes a whole message, hence the copy with only the text
// exchanged.
bool codeFenceChanged(const model::ChatMessage& before, const std::string& text) {
    auto after = before;
    after.text = text;
    if (queries::isCodeEligible(before) != queries::isCodeEligible(after)) return true;
    return model::LightweightFormatting::fence(before.text) != model::LightweightFormatting::fence(text);
}

}  // namespace

// The conversation is part of the lookup, so an id that belongs to another one gives the same 409
// as a line that is gone. The edit, reaction and redaction paths read the line again through here
// after their writes, so they return what is stored.
Result<model::ChatMessage> Store::messageForInteraction(const std::string& scope, std::int64_t id) {
    static const std::string sql = "SELECT " + std::string(messageColumns) + " FROM messages m " +
                                   std::string(messageJoins) + " WHERE m.scope=? AND m.id=?";
    auto statement = TRY(db.prepare(sql));
    statement.bindAll(scope, id);
    auto row = TRY(statement.step());
    if (!row) return APIError{409, "This message is no longer available."};
    return message(statement);
}

// The strict form, for requests that name a line by its own id: where actionableLine answers with
// nothing, this one answers with an error. reserveInteraction relies on that to stop before it
// writes a receipt.
Result<model::MessageInteractionTarget> Store::interactionTarget(const std::string& scope, std::int64_t id,
                                                                 bool allowNotice) {
    if (id < 1) return APIError{400, "Message IDs must be positive."};
    auto target = TRY(actionableLine(scope, id, allowNotice));
    if (!target) return unambiguousTargetRequired;
    return std::move(*target);
}

// The shared test for whether a line can be acted on. An empty answer means it cannot, while an
// error means that the query itself failed. Notices pass only with allowNotice, which
// reserveInteraction sets for redactions.
Result<std::optional<model::MessageInteractionTarget>> Store::actionableLine(const std::string& scope, std::int64_t id,
                                                                             bool allowNotice) {
    // The extra columns start right after the message's own. serverIDColumns fills two places, the
    // id and its carrier count, so the account sits at serverID + 2 and the wire target follows
    // it.
    enum Column { serverID = messageColumnCount, serverAccount = serverID + 2, wireTarget };
    // The flag becomes a constant inside the SQL: "1=1 AND m.kind='notice'" admits notices, "0=1
    // AND ..." never matches. Both texts are built once and kept.
    const auto sqlFor = [](bool notices) {
        return "SELECT " + std::string(messageColumns) + "," + std::string(serverIDColumns) +
               ",r.server_account,r.wire_target\n"
               "FROM messages m " +
               std::string(messageJoins) +
               "\nWHERE m.scope=? AND m.id=? AND r.scope=m.scope\n"
               "  AND m.activity IS NULL AND (m.kind IS NULL OR (" +
               (notices ? "1" : "0") + "=1 AND m.kind='notice')) AND m.delivery IN ('received','submitted')";
    };
    static const std::string withNotices = sqlFor(true);
    static const std::string withoutNotices = sqlFor(false);
    auto statement = TRY(db.prepare(allowNotice ? withNotices : withoutNotices));
    statement.bindAll(scope, id);
    auto row = TRY(statement.step());
    // The carrier count comes with the row, so a line whose server id also appears on another line
    // of the conversation is turned down here, although the WHERE clause found it.
    if (!row || !unambiguousServerID(statement, serverID)) return std::nullopt;
    return model::MessageInteractionTarget{
        message(statement), statement.columnText(serverID),
        model::IRCMessageReference::validAccount(statement.columnOptionalText(serverAccount)),
        statement.columnOptionalText(wireTarget)};
}

// The lenient form, for events that name a line by server id: an unusable, unknown or ambiguous id
// gives an empty answer, which the edit and reaction paths treat as nothing to apply.
Result<std::optional<model::MessageInteractionTarget>> Store::interactionTarget(const std::string& scope,
                                                                                const std::string& serverId,
                                                                                bool allowNotice) {
    if (!model::IRCMessageReference::isValidID(serverId)) return std::nullopt;
    // Two rows are enough to tell one carrier from several, so the query never reads more, however
    // often an id is repeated.
    auto statement = TRY(db.prepare(
        "SELECT r.message_id FROM message_references r JOIN messages m ON m.id=r.message_id "
        "WHERE r.scope=? AND m.scope=? AND r.server_id=? LIMIT 2"));
    statement.bindAll(scope, scope, serverId);
    std::vector<std::int64_t> ids;
    while (true) {
        auto row = TRY(statement.step());
        if (!row) break;
        ids.push_back(statement.columnInt64(0));
    }
    statement.reset();
    if (ids.size() != 1) return std::nullopt;
    // The id is settled, but kind, activity and delivery are not: actionableLine still checks
    // them.
    return actionableLine(scope, ids.front(), allowNotice);
}

// Receipts are keyed by the lowercase UUID, so the given id is lowercased before the lookup. No
// receipt gives an empty answer; a state text that cannot be parsed is a storage error, not a
// missing receipt.
Result<std::optional<model::MessageInteractionReceiptState>> Store::interactionReceiptState(
    const std::string& clientId) {
    auto statement = TRY(db.prepare("SELECT state FROM message_interaction_receipts WHERE client_id=?"));
    statement.bindText(1, platform::ascii::lowercased(clientId));
    auto row = TRY(statement.step());
    if (!row) return std::nullopt;
    auto state = model::receiptStateFromString(statement.columnText(0));
    if (!state) return APIError{500, "History storage failed: unreadable message action receipt state"};
    return std::optional(*state);
}

// True means the action is newly reserved and its receipt is pending; false means the same action
// was already reserved under this clientId, whatever became of it since. A clientId used for
// anything else is a 409. The caller can thus repeat a request without creating a second receipt.
Result<bool> Store::reserveInteraction(const model::MessageInteractionIntent& intent) {
    auto uuid = platform::UUID::parse(intent.clientId);
    if (!uuid || intent.messageId < 1)
        return APIError{400, "Interaction requests require a UUID clientId and positive message ID."};
    // The parsed UUID is written back in lowercase, so two spellings that differ only in case
    // share one receipt.
    const std::string key = uuid->lowercase();
    const std::string fingerprint = intent.fingerprint();
    {
        auto statement =
            TRY(db.prepare("SELECT fingerprint,state FROM message_interaction_receipts WHERE client_id=?"));
        statement.bindText(1, key);
        auto row = TRY(statement.step());
        if (row) {
            // Tested before the fingerprint: a receipt marked removed refuses even an identical
            // repeat, instead of answering false as for a known action.
            if (statement.columnText(1) == "removed")
                return APIError{409, "This action's history was removed. It will not be sent again."};
            // The same clientId with the same fingerprint is a repeat of the request. A null
            // fingerprint equals none, so it falls through to the 409.
            if (statement.columnOptionalText(0) == fingerprint) return false;
            return APIError{409, "This clientId already belongs to a different message action."};
        }
    }
    const APIError taken{409, "This clientId already belongs to another action."};
    // Client ids are shared with messages, conversation closings and direct commands, each of
    // which keeps its own record. The id has to be free in all of them before it may name an
    // interaction.
    if (TRY(hasMessage(key)) || TRY(closeReceipt(key)) || TRY(directCommandReceipt(key))) return taken;

    // Only an action on a line it may aim at is reserved.
    TRY(interactionTarget(intent.conversationId, intent.messageId,
                          intent.kind == model::MessageInteractionIntent::Kind::redaction));
    // The receipt starts as pending, the one state that finishInteraction will change.
    auto insert = TRY(db.prepare(
        "INSERT INTO message_interaction_receipts(client_id,scope,message_id,fingerprint,state) "
        "VALUES(?,?,?,?,'pending')"));
    insert.bindAll(key, intent.conversationId, intent.messageId, fingerprint);
    TRY(insert.run());
    return true;
}

// The state condition makes the first outcome final: a later call finds no pending row, changes
// nothing and still succeeds. The same holds for an unknown clientId, so success does not prove
// that a receipt was updated.
Status Store::finishInteraction(const std::string& clientId, model::MessageInteractionReceiptState state) {
    auto statement = TRY(
        db.prepare("UPDATE message_interaction_receipts SET state=? WHERE client_id=? AND state='pending'"));
    statement.bindAll(model::toString(state), platform::ascii::lowercased(clientId));
    return statement.run();
}

// Decides whether an event may be applied to the line, and records its id so that a second
// delivery is refused. Callers run it inside the transaction that applies the event: the record
// and its effect are then kept or lost together, and a failed write does not leave the event
// marked as seen.
Result<bool> Store::acceptInteractionEvent(std::int64_t messageId, const std::optional<std::string>& eventId,
                                           std::string_view kind, bool removal) {
    // An event without an id cannot be recognised when repeated. It is accepted and leaves no
    // record, so only the callers' time checks order it.
    if (!eventId) return true;
    if (!model::IRCMessageReference::isValidID(*eventId)) return false;
    // The repeat check ignores the kind, the count does not: an id recorded for an edit of this
    // line is refused for a reaction too, while edits and reactions fill their limits separately.
    auto statement = TRY(db.prepare(
        "SELECT EXISTS(SELECT 1 FROM message_interaction_events WHERE message_id=? AND event_id=?), "
        "(SELECT COUNT(*) FROM message_interaction_events WHERE message_id=? AND kind=?)"));
    statement.bindAll(messageId, *eventId, messageId, kind);
    TRY(statement.step());
    const bool recorded = statement.columnInt64(0) != 0;
    const std::int64_t count = statement.columnInt64(1);
    statement.reset();
    if (recorded) return false;
    // With 4096 reaction events recorded, a new reaction is refused but a withdrawal still goes
    // through, so a full record cannot keep a reaction in place. The withdrawal is not recorded,
    // so its repeat is accepted as well.
    if (count >= interactionEventsPerKind) return removal;
    auto insert = TRY(db.prepare("INSERT INTO message_interaction_events(message_id,event_id,kind) VALUES(?,?,?)"));
    insert.bindAll(messageId, *eventId, kind);
    TRY(insert.run());
    return true;
}

// Queues the conversation's code rows for rebuilding. If it is already queued, after_id goes back
// to 0, because the changed line may lie before the point already reached.
Status Store::markInteractionFormatting(const std::string& scope) {
    return execute(
        "INSERT INTO message_code_rebuilds(scope,after_id) VALUES(?,0) ON CONFLICT(scope) DO UPDATE SET after_id=0",
        scope);
}

// An empty answer means the edit was not applied: bad account or time, no single matching line,
// another account, or an event that is outdated or already seen. Text that fails validateEdit is
// an error instead. A successful edit returns the line as stored.
Result<std::optional<model::ChatMessage>> Store::applyMessageEdit(const std::string& scope,
                                                                  const std::string& serverId,
                                                                  const std::string& text,
                                                                  const std::string& account,
                                                                  const std::string& eventTime,
                                                                  const std::optional<std::string>& eventId) {
    using Answer = std::optional<model::ChatMessage>;
    auto validAccount = model::IRCMessageReference::validAccount(account);
    auto when = model::MessageInteractions::date(eventTime);
    if (!validAccount || !when) return Answer{};
    auto found = TRY(interactionTarget(scope, serverId, false));
    // validAccount holds a value by now, so a line without a stored account never matches and
    // cannot be edited.
    if (!found || found->serverAccount != validAccount) return Answer{};
    const auto& target = *found;
    TRY(model::MessageInteractions::validateEdit(text));

    const double seconds = interactionSeconds(*when);
    {
        auto previous = TRY(db.prepare("SELECT edited_time FROM message_edits WHERE message_id=?"));
        previous.bindInt64(1, target.message.id);
        auto row = TRY(previous.step());
        // Only a strictly newer edit wins over this one. With 100.0 stored, an event at 99.5 is
        // dropped and one at 100.0 is applied, so among equal times the last to arrive stands.
        if (row && previous.columnDouble(0) > seconds) return Answer{};
    }
    // An edit cannot be older than the line it changes. If the line's own time cannot be parsed,
    // the check is skipped.
    if (auto lineTime = platform::parseMessageTime(target.message.time); lineTime && *when < *lineTime)
        return Answer{};

    // Receipt of the event, edit row, text, search index and rebuild mark change in one
    // transaction, so search cannot go on finding words the line no longer has.
    auto applied = TRY(inTransaction(db, [&]() -> Result<bool> {
        auto accepted = acceptInteractionEvent(target.message.id, eventId, "edit", false);
        if (!accepted || !*accepted) return accepted;
        // On a conflict original_text is left alone. Edits from "teh" to "the" to "The" therefore
        // keep "teh", although the second one binds "the" as the line's current text.
        auto edit = TRY(db.prepare(
            "INSERT INTO message_edits(message_id,original_text,edited_at,edited_time) VALUES(?,?,?,?) "
            "ON CONFLICT(message_id) DO UPDATE SET edited_at=excluded.edited_at,edited_time=excluded.edited_time"));
        edit.bindAll(target.message.id, target.message.text, eventTime, seconds);
        TRY(edit.run());
        auto update = TRY(db.prepare("UPDATE messages SET text=? WHERE id=? AND scope=?"));
        update.bindAll(text, target.message.id, scope);
        TRY(update.run());
        TRY(searchIndex.indexMessage(target.message.id, target.message.kind, text));
        // Most edits leave the code fences as they were and need no rebuild of the conversation.
        if (codeFenceChanged(target.message, text))
            TRY(markInteractionFormatting(scope));
        return true;
    }));
    if (!applied) return Answer{};
    auto changed = TRY(messageForInteraction(scope, target.message.id));
    changed.editedAt = eventTime;
    return Answer{std::move(changed)};
}

// Adds or withdraws one actor's reaction. An empty answer covers both an event that was dropped
// and one that was stored without a visible change, such as a repeated addition that only
// refreshes the row's time and nickname.
Result<std::optional<model::ChatMessage>> Store::applyMessageReaction(const std::string& scope,
                                                                      const std::string& serverId,
                                                                      const std::string& value, bool active,
                                                                      const model::MessageReactionActor& actor,
                                                                      const std::string& eventTime,
                                                                      const std::optional<std::string>& eventId) {
    using Answer = std::optional<model::ChatMessage>;
    TRY(model::MessageInteractions::validateReaction(value));
    auto when = model::MessageInteractions::date(eventTime);
    if (!when) return Answer{};
    auto found = TRY(interactionTarget(scope, serverId, false));
    if (!found) return Answer{};
    const std::int64_t messageID = found->message.id;
    const double seconds = interactionSeconds(*when);

    // The actor's rows of this value in any canonically equal spelling are one reaction: an
    // addition refreshes the row she has (the exact spelling first), a withdrawal withdraws
    // every spelling, so that the spelling another user's summary shows withdraws hers too.
    std::vector<std::string> spellings;
    // Stands when the actor has no row for the value yet: an addition is then a change, a
    // withdrawal is not. The withdrawal still writes an inactive row with its time, so an older
    // addition that arrives after it is recognised as outdated.
    bool changed = active;
    {
        // The exact spelling sorts first, so an addition picks it before any canonically equal
        // one.
        auto existing = TRY(db.prepare("SELECT value,active,event_time FROM message_reactions WHERE message_id=? AND "
                                       "actor_key=? ORDER BY value=? DESC,value"));
        existing.bindAll(messageID, actor.key, value);
        bool anyChanged = false;
        while (true) {
            auto row = TRY(existing.step());
            if (!row) break;
            std::string stored = existing.columnText(0);
            // SQLite compares the stored text as it is, so all of the actor's rows on the line are
            // read and canonical equality is decided here.
            if (!platform::unicode::canonicallyEqual(stored, value)) continue;
            if (active && !spellings.empty()) continue;
            // A newer row for one spelling drops the whole event. Nothing has been written at this
            // point, so no other spelling is left half withdrawn.
            if (existing.columnDouble(2) > seconds) return Answer{};
            // Compares the stored state with the wanted one; for a withdrawal, one spelling that
            // is still active is enough to count as a change.
            anyChanged = anyChanged || (existing.columnInt64(1) != 0) != active;
            spellings.push_back(std::move(stored));
        }
        existing.reset();
        if (!spellings.empty()) {
            changed = anyChanged;
        } else {
            // The limits apply only where a row would be added; refreshing or withdrawing an
            // existing one is possible on a full line. SUM and MAX are null over no rows, hence
            // the COALESCE for a line without reactions.
            auto counts = TRY(db.prepare(
                "SELECT COUNT(*),COUNT(DISTINCT value),COALESCE(SUM(actor_key=?),0),COALESCE(MAX(value=?),0) "
                "FROM message_reactions WHERE message_id=?"));
            // The actor and the value are bound first because their parameters stand in the select
            // list, ahead of the WHERE clause.
            counts.bindAll(actor.key, value, messageID);
            TRY(counts.step());
            const auto rows = static_cast<std::size_t>(counts.columnInt64(0));
            const auto values = static_cast<std::size_t>(counts.columnInt64(1));
            const auto actorRows = static_cast<std::size_t>(counts.columnInt64(2));
            const bool knownValue = counts.columnInt64(3) != 0;
            // At 32 distinct values a 33rd is refused, while a value already on the line can still
            // be taken up by others until the row limits are reached.
            if (rows >= reactionRowsPerMessage || actorRows >= reactionRowsPerActor ||
                (values >= reactionValuesPerMessage && !knownValue))
                return Answer{};
            spellings.push_back(value);
        }
    }

    auto applied = TRY(inTransaction(db, [&]() -> Result<bool> {
        // A withdrawal counts as a removal, so it passes even when the line's event record is
        // full.
        auto accepted = acceptInteractionEvent(messageID, eventId, "reaction", !active);
        if (!accepted || !*accepted) return accepted;
        for (const auto& spelling : spellings) {
            auto upsert = TRY(db.prepare(
                "INSERT INTO message_reactions(message_id,actor_key,value,nickname,active,event_time) "
                "VALUES(?,?,?,?,?,?) ON CONFLICT(message_id,actor_key,value) DO UPDATE SET "
                "nickname=excluded.nickname,active=excluded.active,event_time=excluded.event_time"));
            upsert.bindAll(messageID, actor.key, spelling, actor.nickname, active ? 1 : 0, seconds);
            TRY(upsert.run());
            // Event ids that stood for the row's former state are dropped. Otherwise redacting an
            // older reaction event would still lead to the row that this event has just renewed.
            auto forget = TRY(
                db.prepare("DELETE FROM message_reaction_ids WHERE message_id=? AND actor_key=? AND value=?"));
            forget.bindAll(messageID, actor.key, spelling);
            TRY(forget.run());
        }
        // Links the event's id to the row, so that redactReaction can find the reaction when a
        // deletion names this id. It stores the same time as the row, which is how the two are
        // matched later.
        if (eventId && model::IRCMessageReference::isValidID(*eventId)) {
            auto remember = TRY(db.prepare(
                "INSERT OR IGNORE INTO message_reaction_ids(scope,server_id,message_id,actor_key,value,event_time) "
                "VALUES(?,?,?,?,?,?)"));
            remember.bindAll(scope, *eventId, messageID, actor.key, spellings.front(), seconds);
            TRY(remember.run());
        }
        return true;
    }));
    // Stored but without a visible difference: the caller gets no line to announce.
    if (!applied || !changed) return Answer{};
    auto message = TRY(messageForInteraction(scope, messageID));
    return Answer{std::move(message)};
}

// Looks for the lines a deletion may mean, conversation by conversation. Lines already redacted
// are included so that a repeated deletion is recognised, and delivery is not tested. At most two
// rows per conversation are read, enough to show that an id is ambiguous there.
Result<std::vector<Store::RedactionCandidate>> Store::redactionCandidates(const std::vector<std::string>& scopes,
                                                                          const std::string& serverId) {
    std::vector<RedactionCandidate> candidates;
    if (scopes.empty() || !model::IRCMessageReference::isValidID(serverId)) return candidates;
    static const std::string sql = "SELECT " + std::string(messageColumns) + ",r.wire_target FROM messages m " +
                                   std::string(messageJoins) +
                                   " WHERE m.scope=? AND r.scope=m.scope AND r.server_id=? AND m.activity IS NULL "
                                   "AND (m.kind IS NULL OR m.kind IN ('notice','redacted')) LIMIT 2";
    for (const auto& scope : scopes) {
        auto statement = TRY(db.prepare(sql));
        statement.bindAll(scope, serverId);
        while (true) {
            auto row = TRY(statement.step());
            if (!row) break;
            // Column 14 is r.wire_target, selected right after the message columns; a change to
            // messageColumns moves it.
            candidates.push_back({scope, statement.columnOptionalText(14), message(statement)});
        }
    }
    return candidates;
}

// Deletes a line's words but keeps the line, so ids and read positions stay valid. If no line
// carries the id, it may belong to a reaction event, and redactReaction takes over. An id carried
// by several lines deletes nothing.
Result<std::optional<model::ChatMessage>> Store::applyMessageRedaction(const std::string& scope,
                                                                       const std::string& serverId,
                                                                       const std::string& sender,
                                                                       const std::string& time,
                                                                       const std::optional<std::string>& reason) {
    using Answer = std::optional<model::ChatMessage>;
    auto candidates = TRY(redactionCandidates({scope}, serverId));
    if (candidates.size() > 1) return Answer{};
    if (candidates.empty()) return redactReaction(scope, serverId);
    const auto& line = candidates.front().message;
    // A repeated deletion returns the line unchanged, so the first sender, time and reason are
    // kept.
    if (line.kind == model::MessageKind::redacted) return Answer{line};

    const std::optional<std::string> keptReason =
        reason ? std::optional(firstReasonCharacters(*reason)) : std::nullopt;
    TRY(inTransaction(db, [&]() -> Status {
        auto record = TRY(db.prepare("INSERT INTO message_redactions(message_id,sender,time,reason) VALUES(?,?,?,?)"));
        record.bindAll(line.id, sender, time, keptReason);
        TRY(record.run());

        // The new kind also ends further actions: actionableLine accepts only lines without a
        // kind, or notices where allowed.
        auto blank = TRY(db.prepare("UPDATE messages SET text=?,kind='redacted' WHERE id=? AND scope=?"));
        blank.bindAll(deletedMessageText, line.id, scope);
        TRY(blank.run());

        // Everything else that still holds the deleted words: the text from before an edit,
        // the line's code-block row (its fence language) and the receipt of the private
        // message command that sent it. The receipt keeps its client id, so a repeated
        // command is still refused rather than sent again.
        for (const char* sql : {"DELETE FROM message_edits WHERE message_id=?",
                                "DELETE FROM message_reactions WHERE message_id=?",
                                "DELETE FROM message_reaction_ids WHERE message_id=?",
                                "DELETE FROM message_code WHERE message_id=?",
                                "UPDATE message_flags SET mention=0,counts_unread=0,notification_eligible=0 "
                                "WHERE message_id=?",
                                "UPDATE direct_command_receipts SET recipient='',text='',mapping='ascii' "
                                "WHERE client_id=(SELECT client_id FROM messages WHERE id=?)"}) {
            // Each of these statements has the line's id as its single parameter; the last one
            // uses it to look up the client id, which the messages row still holds.
            auto statement = TRY(db.prepare(sql));
            statement.bindInt64(1, line.id);
            TRY(statement.run());
        }
        // read_through stays, since the line keeps its id. The revision rises because the cleared
        // flags may change the unread and mention counts.
        TRY(execute("UPDATE read_positions SET revision=revision+1 WHERE scope=?", scope));
        TRY(searchIndex.indexMessage(line.id, model::MessageKind::redacted, deletedMessageText));
        return markInteractionFormatting(scope);
    }));
    // The flags were changed directly in the database, so cached counts may be out of date. This
    // runs after the commit; a failed transaction returns earlier and leaves the cache alone.
    readStateCache.forget(scope);
    auto changed = TRY(messageForInteraction(scope, line.id));
    return Answer{std::move(changed)};
}

// Withdraws the reaction that the event with this id had set. An unknown id gives an empty answer;
// a known one returns the line, even when it was redacted before and nothing is written.
Result<std::optional<model::ChatMessage>> Store::redactReaction(const std::string& scope,
                                                                const std::string& serverId) {
    using Answer = std::optional<model::ChatMessage>;
    std::int64_t messageID = 0;
    std::string actorKey, value;
    double eventTime = 0;
    bool redacted = false;
    {
        auto statement = TRY(db.prepare(
            "SELECT message_id,actor_key,value,event_time,redacted FROM message_reaction_ids "
            "WHERE scope=? AND server_id=?"));
        statement.bindAll(scope, serverId);
        auto row = TRY(statement.step());
        if (!row) return Answer{};
        messageID = statement.columnInt64(0);
        actorKey = statement.columnText(1);
        value = statement.columnText(2);
        eventTime = statement.columnDouble(3);
        redacted = statement.columnInt64(4) != 0;
    }
    if (!redacted) {
        TRY(inTransaction(db, [&]() -> Status {
            // The event time must still match: if a later event has renewed the row, its time
            // differs and the reaction stays.
            auto withdraw = TRY(db.prepare(
                "UPDATE message_reactions SET active=0 "
                "WHERE message_id=? AND actor_key=? AND value=? AND event_time=?"));
            withdraw.bindAll(messageID, actorKey, value, eventTime);
            TRY(withdraw.run());
            // The id row is marked rather than deleted, so a repeated deletion still finds the
            // line but skips the writes. The mark is set even if the update above matched no
            // reaction.
            auto mark = TRY(db.prepare("UPDATE message_reaction_ids SET redacted=1 WHERE scope=? AND server_id=?"));
            mark.bindAll(scope, serverId);
            return mark.run();
        }));
    }
    auto message = TRY(messageForInteraction(scope, messageID));
    return Answer{std::move(message)};
}

namespace {

// Gives the map's keys a fixed sequence that can be cut into slices. Their order is unspecified,
// which does no harm because rows are matched back by id.
std::vector<std::int64_t> presentedIDs(const std::unordered_map<std::int64_t, model::ChatMessage*>& byID) {
    std::vector<std::int64_t> ids;
    ids.reserve(byID.size());
    for (const auto& entry : byID) ids.push_back(entry.first);
    return ids;
}

// The conversation is parameter 1 and the ids follow from 2. The statement needs exactly as many
// placeholders as the slice has ids.
void bindPresentedSlice(Statement& statement, const std::string& scope, std::span<const std::int64_t> ids) {
    statement.bindText(1, scope);
    for (std::size_t i = 0; i < ids.size(); ++i) statement.bindInt64(static_cast<int>(i) + 2, ids[i]);
}

// One active reaction as read for a line. Users are told apart by actorKey; the nickname is only
// shown.
struct ReactionRow {
    std::string value;
    std::string actorKey;
    std::string nickname;
};

// One summary per value; spellings that are canonically equal are one value.
std::vector<model::MessageReaction> reactionSummaries(std::vector<ReactionRow> rows,
                                                      const std::optional<model::MessageReactionActor>& actor) {
    // Keyed by the NFC form, so an "é" stored as one code point and an "e" with a combining accent
    // share a group. The ordered map also gives the summaries the same order on every call.
    std::map<std::string, std::vector<ReactionRow>> byValue;
    for (auto& row : rows) {
        // Taken before the row is moved into its group.
        std::string key = platform::unicode::nfc(row.value);
        byValue[std::move(key)].push_back(std::move(row));
    }
    std::vector<model::MessageReaction> summaries;
    for (auto& [value, group] : byValue) {
        // Brings the spellings of one actor next to each other, which the comparison with the
        // previous actor below depends on.
        std::ranges::stable_sort(group, {}, &ReactionRow::actorKey);
        model::MessageReaction summary;
        // The shown spelling is that of the actor whose key sorts first, so it does not depend on
        // who asks.
        summary.value = group.front().value;
        // One user who reacted with two spellings of the value still counts, and shows, once.
        const std::string* previousActor = nullptr;
        for (const auto& row : group) {
            if (previousActor && *previousActor == row.actorKey) continue;
            previousActor = &row.actorKey;
            ++summary.count;
            if (actor && row.actorKey == actor->key) summary.reacted = true;
            if (summary.senders.size() < reactionSendersShown) summary.senders.push_back(row.nickname);
        }
        summaries.push_back(std::move(summary));
    }
    return summaries;
}

}  // namespace

// Fills in what devices show and may do for each line: edit time, permissions, reactions and
// redactions. The map points into the vector, so the vector must not grow or be reordered while
// the map is in use.
Result<std::vector<model::ChatMessage>> Store::presentInteractions(std::vector<model::ChatMessage> messages,
                                                                   const std::string& scope,
                                                                   const model::MessageInteractionContext& context) {
    std::unordered_map<std::int64_t, model::ChatMessage*> byID;
    for (auto& message : messages) {
        // Everything starts as denied, and reactions as an empty list. A line the queries do not
        // return, or one that is skipped below, keeps these values.
        message.canEdit = false;
        message.canReact = false;
        message.canUnreact = false;
        message.reactions = std::vector<model::MessageReaction>{};
        byID[message.id] = &message;
    }
    const std::vector<std::int64_t> ids = presentedIDs(byID);
    // The ids are bound as parameters, whose number per statement is limited, so a long list is
    // read in slices of at most maxBoundIDs.
    for (std::size_t start = 0; start < ids.size(); start += queries::maxBoundIDs) {
        const std::span<const std::int64_t> slice(ids.data() + start, std::min(queries::maxBoundIDs, ids.size() - start));
        const std::string marks = queries::placeholders(slice.size());
        {
            enum Column { id, editedAt, serverID, serverAccount = serverID + 2, activity, kind, delivery };
            const std::string sql =
                "SELECT m.id,e.edited_at," + std::string(serverIDColumns) +
                ",r.server_account,m.activity,m.kind,m.delivery\n"
                "FROM messages m LEFT JOIN message_edits e ON e.message_id=m.id\n"
                "LEFT JOIN message_references r ON r.message_id=m.id AND r.scope=m.scope\n"
                "WHERE m.scope=? AND m.id IN (" + marks + ")";
            auto statement = TRY(db.prepare(sql));
            bindPresentedSlice(statement, scope, slice);
            while (true) {
                auto row = TRY(statement.step());
                if (!row) break;
                // The query asks only for ids taken from the map, so at() finds each one.
                auto& line = *byID.at(statement.columnInt64(id));
                line.editedAt = statement.columnOptionalText(editedAt);
                // The edit time is set before this test, so an edited line shows it even if it can
                // no longer be acted on.
                if (!chatLineForActions(statement, activity, kind, delivery) || !unambiguousServerID(statement, serverID))
                    continue;
                const model::MessageInteractionTarget target{
                    line, statement.columnText(serverID),
                    model::IRCMessageReference::validAccount(statement.columnOptionalText(serverAccount)), std::nullopt};
                line.canEdit = model::MessageInteractions::canEdit(target, context);
                // Both reaction permissions also need a known actor, since a reaction is stored
                // under the actor's key.
                line.canReact = context.canReact && context.actor.has_value();
                line.canUnreact = context.canUnreact && context.actor.has_value();
            }
        }
        {
            // Withdrawn reactions stay in the table to order later events and must be filtered out
            // here.
            const std::string sql =
                "SELECT r.message_id,r.value,r.actor_key,r.nickname FROM message_reactions r JOIN messages m "
                "ON m.id=r.message_id WHERE m.scope=? AND r.active=1 AND r.message_id IN (" + marks +
                ") ORDER BY r.message_id,r.value,r.actor_key";
            auto statement = TRY(db.prepare(sql));
            bindPresentedSlice(statement, scope, slice);
            std::map<std::int64_t, std::vector<ReactionRow>> rows;
            while (true) {
                auto row = TRY(statement.step());
                if (!row) break;
                rows[statement.columnInt64(0)].push_back(
                    {statement.columnText(1), statement.columnText(2), statement.columnText(3)});
            }
            for (auto& [id, lineRows] : rows)
                byID.at(id)->reactions = reactionSummaries(std::move(lineRows), context.actor);
        }
    }
    // Runs once over the whole map, after the slices, and does its own slicing.
    TRY(presentRedactions(byID, scope, context));
    return messages;
}

// For callers that need only the redaction details: edit times, reactions and the other
// permissions stay as they came in.
Result<std::vector<model::ChatMessage>> Store::presentRedactions(std::vector<model::ChatMessage> messages,
                                                                 const std::string& scope,
                                                                 const model::MessageInteractionContext& context) {
    std::unordered_map<std::int64_t, model::ChatMessage*> byID;
    for (auto& message : messages) byID[message.id] = &message;
    TRY(presentRedactions(byID, scope, context));
    return messages;
}

// Both callers end up here. A redacted line gets its redaction details and cannot be redacted
// again; for other lines canRedact is worked out when the context allows redaction, and otherwise
// left as it was.
Status Store::presentRedactions(std::unordered_map<std::int64_t, model::ChatMessage*>& byID, const std::string& scope,
                                const model::MessageInteractionContext& context) {
    const std::vector<std::int64_t> ids = presentedIDs(byID);
    for (std::size_t start = 0; start < ids.size(); start += queries::maxBoundIDs) {
        const std::span<const std::int64_t> slice(ids.data() + start, std::min(queries::maxBoundIDs, ids.size() - start));
        // The server id again fills two places, the id at 4 and its count at 5, so activity is at
        // 6.
        enum Column { id, sender, time, reason, serverID, activity = serverID + 2, kind, delivery };
        const std::string sql =
            "SELECT m.id,d.sender,d.time,d.reason," + std::string(serverIDColumns) + ",m.activity,m.kind,m.delivery\n"
            "FROM messages m LEFT JOIN message_redactions d ON d.message_id=m.id\n"
            "LEFT JOIN message_references r ON r.message_id=m.id AND r.scope=m.scope\n"
            "WHERE m.scope=? AND m.id IN (" + queries::placeholders(slice.size()) + ")";
        auto statement = TRY(db.prepare(sql));
        bindPresentedSlice(statement, scope, slice);
        while (true) {
            auto row = TRY(statement.step());
            if (!row) break;
            auto& line = *byID.at(statement.columnInt64(id));
            // The join leaves the redaction columns null for a line that was not redacted, so a
            // sender that is present marks a redacted one.
            if (!statement.columnIsNull(sender)) {
                line.redaction = model::MessageRedaction{statement.columnText(sender), statement.columnText(time),
                                                         statement.columnOptionalText(reason)};
                line.canRedact = false;
                continue;
            }
            if (!context.canRedact) continue;
            const auto lineKind = model::storedMessageKind(statement.columnOptionalText(kind));
            const auto lineDelivery = model::parseDelivery(statement.columnText(delivery));
            // Notices qualify here, unlike for editing and reacting, which matches the allowNotice
            // that reserveInteraction passes for a redaction.
            line.canRedact = statement.columnIsNull(activity) &&
                             (lineKind == model::MessageKind::plain || lineKind == model::MessageKind::notice) &&
                             (lineDelivery == model::Delivery::received || lineDelivery == model::Delivery::submitted) &&
                             unambiguousServerID(statement, serverID);
        }
    }
    return {};
}

}  // namespace velkin::store

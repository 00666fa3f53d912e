// The code-block index: which stored lines form a fenced code block typed over several
// messages, kept as lines arrive and rebuilt after edits and deletions.

#include <algorithm>

#include "core/model/LightweightFormatting.h"
#include "core/store/Store.h"
#include "core/store/StoreMessageQueries.h"

namespace velkin::store {

namespace {

// Positions stop growing here; a block is presented only when it closes below it, so a
// presented block has at most 130 lines with both fences.
constexpr std::int64_t lastPosition = 130;
// Positions count from 0 at the opening fence, so a closing fence at 129 is the 130th line.
// Position 130 stands for any line from there on, so a fence found there closes nothing.
constexpr std::int64_t lastClosingPosition = 129;
constexpr int largestRebuildBatch = 256;

// One row of message_code about to be written. blockID is the message id of the line with the
// opening fence, so a start row carries its own id. The language is set on the start row alone;
// the other rows of the block reach it through blockID.
struct CodeRow {
    std::int64_t blockID = 0;
    std::int64_t position = 0;
    std::string part;
    std::optional<std::string> language;
};

// Any other text gives nullopt, which codePresentations reports as a storage error instead of
// showing the line with a guessed part.
std::optional<model::MessageCodeBlock::Part> partFromString(std::string_view text) {
    if (text == "start") return model::MessageCodeBlock::Part::start;
    if (text == "body") return model::MessageCodeBlock::Part::body;
    if (text == "end") return model::MessageCodeBlock::Part::end;
    return std::nullopt;
}

}  // namespace

// The mark is a row that lasts until rebuildInteractionFormatting finds no more lines; meanwhile
// the index is neither extended by new lines nor shown.
Result<bool> Store::interactionFormattingPending(const std::string& scope) {
    return db.exists("SELECT 1 FROM message_code_rebuilds WHERE scope=?", scope);
}

Result<std::vector<std::string>> Store::pendingInteractionFormattingScopes() {
    auto statement = TRY(db.prepare("SELECT scope FROM message_code_rebuilds ORDER BY scope"));
    std::vector<std::string> scopes;
    while (true) {
        auto row = TRY(statement.step());
        if (!row) return scopes;
        scopes.push_back(statement.columnText(0));
    }
}

Status Store::indexCodeMessage(const std::string& scope, const model::ChatMessage& message, bool rebuilding) {
    if (!rebuilding) {
        // A marked conversation is re-indexed by its rebuild, which reaches this line too.
        if (TRY(interactionFormattingPending(scope))) return {};
    }

    std::optional<CodeRow> row;
    if (queries::isCodeEligible(message)) {
        // Most previous lines hold no open block: only the code rows are read first, and the
        // previous line itself only when its block could continue into this one.
        auto previous = TRY(db.prepare(
            "SELECT m.id, c.block_id, c.position, c.part, o.closing_id, op.id FROM messages m\n"
            "LEFT JOIN message_code c ON c.message_id=m.id\n"
            "LEFT JOIN message_code o ON o.message_id=c.block_id\n"
            "LEFT JOIN messages op ON op.id=o.message_id AND op.scope=m.scope\n"
            "WHERE m.scope=? AND m.id<? ORDER BY m.id DESC LIMIT 1"));
        // This finds the nearest earlier line whether it holds code or not. An ordinary line in
        // between has no code row, so its block_id is null and the block does not run on past it.
        previous.bindAll(scope, message.id);
        auto found = TRY(previous.step());
        // The previous line continues into this one while its block is open, lies in this
        // conversation and has not ended, and the two lines belong together.
        bool continues = false;
        // In order: the previous line has a code row, its block has no closing line, and its
        // opening line still exists in this conversation. The part is tested as well because an
        // end row at position 130 leaves closing_id null, and without that test the next line
        // would join a block that has ended.
        if (found && !previous.columnIsNull(1) && previous.columnIsNull(4) && !previous.columnIsNull(5) &&
            previous.columnText(3) != "end") {
            static const std::string previousLineSQL = "SELECT " + std::string(messageColumns) + " FROM messages m " +
                                                       std::string(messageJoins) + " WHERE m.id=?";
            auto line = TRY(db.prepare(previousLineSQL));
            line.bindInt64(1, previous.columnInt64(0));
            auto read = TRY(line.step());
            continues = read && model::LightweightFormatting::compatible(Store::message(line), message);
        }
        if (continues) {
            // Position 129 is followed by 130, and 130 by 130 again. Only a text of exactly three
            // backticks ends the block; a fence with a language inside an open block is a body
            // line.
            row = CodeRow{previous.columnInt64(1), std::min(previous.columnInt64(2) + 1, lastPosition),
                          message.text == "```" ? "end" : "body", std::nullopt};
        } else if (auto language = model::LightweightFormatting::fence(message.text)) {
            // A line that continues no block may open one. A fence without a language is stored
            // with a null language, not an empty one.
            row = CodeRow{message.id, 0, "start",
                          language->empty() ? std::nullopt : std::optional<std::string>(std::move(*language))};
        }
    }

    if (row) {
        auto insert = TRY(
            db.prepare("INSERT INTO message_code(message_id,block_id,position,part,language) VALUES(?,?,?,?,?)"));
        insert.bindAll(message.id, row->blockID, row->position, row->part, row->language);
        TRY(insert.run());
        // The closing line is recorded on the start row, where codePresentations looks for it. At
        // position 130 it is left out, so an overlong block keeps a null closing_id and its lines
        // are shown ungrouped.
        if (row->part == "end" && row->position < lastPosition) {
            auto close = TRY(db.prepare("UPDATE message_code SET closing_id=? WHERE message_id=?"));
            close.bindAll(message.id, row->blockID);
            TRY(close.run());
        }
    }

    // A line that got no code row leaves the queue too; otherwise indexPendingCodeMessages would
    // read it again without end.
    auto dequeue = TRY(db.prepare("DELETE FROM message_code_pending WHERE message_id=?"));
    dequeue.bindInt64(1, message.id);
    return dequeue.run();
}

// Works through the queue in id order, as indexCodeMessage needs. Lines of marked conversations
// are left out by the query, because indexCodeMessage returns for them before it dequeues and the
// loop would not finish.
Status Store::indexPendingCodeMessages() {
    static const std::string sql = "SELECT " + std::string(messageColumns) +
                                   ", m.scope FROM message_code_pending p JOIN messages m ON m.id=p.message_id " +
                                   std::string(messageJoins) +
                                   " WHERE NOT EXISTS(SELECT 1 FROM message_code_rebuilds d WHERE d.scope=m.scope)"
                                   " ORDER BY p.message_id LIMIT 256";
    while (true) {
        std::vector<std::pair<std::string, model::ChatMessage>> batch;
        {
            // The inner scope ends the reading statement before the lines are indexed, since
            // indexing deletes from the queue this statement walks.
            auto statement = TRY(db.prepare(sql));
            while (true) {
                auto row = TRY(statement.step());
                if (!row) break;
                // The scope follows the message columns, which take 0 to 13. A column added to
                // messageColumns moves it, and this number must follow.
                batch.emplace_back(statement.columnText(14), message(statement));
            }
        }
        if (batch.empty()) return {};
        for (const auto& [scope, line] : batch)
            TRY(indexCodeMessage(scope, line, false));
    }
}

// The joins demand a complete block: a start row whose closing_id leads to an end row of the same
// block, with both fences in this conversation. A line of an open, overlong or broken block gets
// no entry in the map.
Result<std::unordered_map<std::int64_t, model::MessageCodeBlock>> Store::codePresentations(
    const std::string& scope, const std::vector<std::int64_t>& messageIDs) {
    std::unordered_map<std::int64_t, model::MessageCodeBlock> blocks;
    if (messageIDs.empty()) return blocks;
    // While a rebuild is due the stored rows may be stale: show no grouping until then.
    if (TRY(interactionFormattingPending(scope))) return blocks;

    for (std::size_t start = 0; start < messageIDs.size(); start += queries::maxBoundIDs) {
        const std::size_t count = std::min(queries::maxBoundIDs, messageIDs.size() - start);
        const std::string sql =
            "SELECT c.message_id,c.block_id,c.part,o.language\n"
            "FROM message_code c JOIN messages m ON m.id=c.message_id\n"
            "JOIN message_code o ON o.message_id=c.block_id AND o.part='start'\n"
            "JOIN messages op ON op.id=o.message_id AND op.scope=m.scope\n"
            "JOIN message_code e ON e.message_id=o.closing_id AND e.block_id=o.message_id AND e.part='end' AND "
            "e.position<=" + std::to_string(lastClosingPosition) + "\n"
            "JOIN messages ep ON ep.id=e.message_id AND ep.scope=m.scope\n"
            "WHERE m.scope=? AND c.message_id IN (" + queries::placeholders(count) + ")";
        auto statement = TRY(db.prepare(sql));
        statement.bindText(1, scope);
        // Parameter 1 is the scope, so the first id of each chunk is bound to parameter 2.
        for (std::size_t i = 0; i < count; ++i)
            statement.bindInt64(static_cast<int>(i) + 2, messageIDs[start + i]);
        while (true) {
            auto row = TRY(statement.step());
            if (!row) break;
            auto part = partFromString(statement.columnText(2));
            if (!part) return APIError{500, "History storage failed: a code-block row has an unknown part"};
            blocks[statement.columnInt64(0)] =
                model::MessageCodeBlock{statement.columnInt64(1), *part, statement.columnOptionalText(3)};
        }
    }
    return blocks;
}

// The limit equals the length of the longest block that is presented. Whether the block is closed
// is not checked here: an open or overlong one yields its first 130 lines.
Result<std::vector<model::ChatMessage>> Store::codeBlockMessages(const std::string& scope, std::int64_t blockID) {
    static const std::string sql = "SELECT " + std::string(messageColumns) +
                                   " FROM message_code c JOIN messages m ON m.id=c.message_id " +
                                   std::string(messageJoins) +
                                   " WHERE c.block_id=? AND m.scope=? ORDER BY m.id LIMIT 130";
    auto statement = TRY(db.prepare(sql));
    statement.bindAll(blockID, scope);
    return readMessages(statement);
}

// Each call handles one batch and returns true while it must be called again. With 300 lines and a
// limit of 256, the calls handle 256, 44 and 0 lines, and the third removes the mark and returns
// false.
Result<bool> Store::rebuildInteractionFormatting(const std::string& scope, int limit) {
    std::int64_t afterID = 0;
    {
        auto mark = TRY(db.prepare("SELECT after_id FROM message_code_rebuilds WHERE scope=?"));
        mark.bindText(1, scope);
        auto row = TRY(mark.step());
        if (!row) return false;
        afterID = mark.columnInt64(0);
    }

    std::vector<model::ChatMessage> batch;
    {
        static const std::string sql = "SELECT " + std::string(messageColumns) + " FROM messages m " +
                                       std::string(messageJoins) + " WHERE m.scope=? AND m.id>? ORDER BY m.id LIMIT ?";
        auto statement = TRY(db.prepare(sql));
        // A limit of 0 would read an empty batch and end the rebuild too early, and SQLite takes a
        // negative one as no limit at all. Both become 1, and 1000 becomes 256.
        statement.bindAll(scope, afterID, std::clamp(limit, 1, largestRebuildBatch));
        auto lines = TRY(readMessages(statement));
        batch = std::move(lines);
    }

    // The new rows and after_id are stored together, so a failure leaves after_id where it was and
    // the next call repeats the batch.
    return inTransaction(db, [&]() -> Result<bool> {
        for (const auto& line : batch) {
            // Removing the old row also drops the closing_id of a start row; if it stayed, the
            // following line would take the block for closed.
            auto remove = TRY(db.prepare("DELETE FROM message_code WHERE message_id=?"));
            remove.bindInt64(1, line.id);
            TRY(remove.run());
            TRY(indexCodeMessage(scope, line, true));
        }
        if (batch.empty()) {
            TRY(execute("DELETE FROM message_code_rebuilds WHERE scope=?", scope));
            return false;
        }
        auto advance = TRY(db.prepare("UPDATE message_code_rebuilds SET after_id=? WHERE scope=?"));
        advance.bindAll(batch.back().id, scope);
        TRY(advance.run());
        return true;
    });
}

}  // namespace velkin::store

// History pages: the newest lines of a conversation, pages before, after or around a line,
// and the neighbours of a line that ASCII-art detection looks at.

#include <algorithm>

#include "core/store/Store.h"

namespace velkin::store {

namespace {

constexpr int largestPage = 100;
// An "around" page shows at most this many lines before its anchor.
constexpr std::int64_t aroundEarlierLimit = 21;
constexpr std::int64_t artworkNeighbours = 2;

std::string neighbourSQL(std::string_view comparison, std::string_view order) {
    return "SELECT " + std::string(Store::messageColumns) + "\nFROM messages m " + std::string(Store::messageJoins) +
           "\nWHERE m.scope = ? AND m.id " + std::string(comparison) + " ? ORDER BY m.id " + std::string(order) +
           " LIMIT ?";
}

}  // namespace

Result<std::vector<model::ChatMessage>> Store::messages(const std::string& scope, std::int64_t limit) {
    static const std::string sql = "SELECT " + std::string(messageColumns) +
                                   " FROM (SELECT * FROM messages WHERE scope = ? ORDER BY id DESC LIMIT ?) m " +
                                   std::string(messageJoins) + " ORDER BY m.id ASC";
    auto statement = TRY(db.prepare(sql));
    statement.bindText(1, scope);
    statement.bindInt64(2, limit);
    return readMessages(statement);
}

Result<std::vector<model::ChatMessage>> Store::neighbours(const std::string& scope, std::string_view comparison,
                                                          std::int64_t id, std::int64_t limit) {
    static const std::string earlierSQL = neighbourSQL("<", "DESC");
    static const std::string laterSQL = neighbourSQL(">", "ASC");
    static const std::string fromSQL = neighbourSQL(">=", "ASC");
    const std::string* sql = nullptr;
    if (comparison == "<")
        sql = &earlierSQL;
    else if (comparison == ">")
        sql = &laterSQL;
    else if (comparison == ">=")
        sql = &fromSQL;
    else
        return APIError::internal();
    if (limit <= 0) return std::vector<model::ChatMessage>{};

    auto statement = TRY(db.prepare(*sql));
    statement.bindText(1, scope);
    statement.bindInt64(2, id);
    statement.bindInt64(3, limit);
    auto lines = readMessages(statement);
    if (!lines) return lines;
    if (sql == &earlierSQL) std::ranges::reverse(*lines);
    return lines;
}

Result<HistoryPage> Store::history(const std::string& scope,
                                            const std::optional<HistoryAnchor>& anchor, int limit) {
    using Kind = HistoryAnchor::Kind;
    if (limit < 1 || limit > largestPage) return APIError{400, "History limit must be between 1 and 100."};
    if (anchor && !(anchor->kind == Kind::around && anchor->id == 0)) {
        TRY(validateMessage(anchor->id, scope));
    }

    HistoryPage page;
    page.conversationId = scope;
    Result<std::vector<model::ChatMessage>> lines = std::vector<model::ChatMessage>{};
    if (!anchor) {
        lines = messages(scope, limit);
    } else if (anchor->kind == Kind::before) {
        lines = neighbours(scope, "<", anchor->id, limit);
    } else if (anchor->kind == Kind::after) {
        lines = neighbours(scope, ">", anchor->id, limit);
    } else {
        lines = neighbours(scope, "<", anchor->id, std::min<std::int64_t>(limit, aroundEarlierLimit) - 1);
        if (lines) {
            auto later = neighbours(scope, ">=", anchor->id, limit - static_cast<std::int64_t>(lines->size()));
            if (!later) return later.error();
            std::ranges::move(*later, std::back_inserter(*lines));
        }
    }
    if (!lines) return lines.error();
    page.messages = std::move(*lines);

    Result<bool> before = false;
    Result<bool> after = false;
    if (!page.messages.empty()) {
        before = hasMessages(scope, "<", page.messages.front().id);
        after = hasMessages(scope, ">", page.messages.back().id);
    } else if (anchor && anchor->kind == Kind::before) {
        after = hasMessages(scope, ">=", anchor->id);
    } else if (anchor && anchor->kind == Kind::after) {
        before = hasMessages(scope, "<=", anchor->id);
    }
    if (!before) return before.error();
    if (!after) return after.error();
    page.hasMoreBefore = *before;
    page.hasMoreAfter = *after;

    auto state = readState(scope);
    if (!state) return state.error();
    page.readState = std::move(*state);
    return page;
}

Result<std::vector<model::ChatMessage>> Store::artworkContext(const std::string& scope,
                                                              const model::ChatMessage& line) {
    auto context = neighbours(scope, "<", line.id, artworkNeighbours);
    if (!context) return context;
    context->push_back(line);
    auto later = neighbours(scope, ">", line.id, artworkNeighbours);
    if (!later) return later.error();
    std::ranges::move(*later, std::back_inserter(*context));
    return context;
}

}  // namespace velkin::store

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
    statement.bindAll(scope, limit);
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
    statement.bindAll(scope, id, limit);
    auto lines = TRY(readMessages(statement));
    if (sql == &earlierSQL) std::ranges::reverse(lines);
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
            auto later = TRY(neighbours(scope, ">=", anchor->id, limit - static_cast<std::int64_t>(lines->size())));
            std::ranges::move(later, std::back_inserter(*lines));
        }
    }
    page.messages = TRY(std::move(lines));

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
    page.hasMoreBefore = TRY(before);
    page.hasMoreAfter = TRY(after);

    auto state = TRY(readState(scope));
    page.readState = std::move(state);
    return page;
}

Result<std::vector<model::ChatMessage>> Store::artworkContext(const std::string& scope,
                                                              const model::ChatMessage& line) {
    auto context = TRY(neighbours(scope, "<", line.id, artworkNeighbours));
    context.push_back(line);
    auto later = TRY(neighbours(scope, ">", line.id, artworkNeighbours));
    std::ranges::move(later, std::back_inserter(context));
    return context;
}

}  // namespace velkin::store

// History pages: the newest lines of a conversation, pages before, after or around a line,
// and the neighbours of a line that ASCII-art detection looks at.

#include <algorithm>
#include <array>

#include "core/platform/WireWords.h"
#include "core/store/Store.h"

namespace velkin::store {

namespace {

// Only history() enforces this bound; messages() and neighbours() take the limit they are given.
constexpr int largestPage = 100;
// An "around" page shows at most this many lines before its anchor.
constexpr std::int64_t aroundEarlierLimit = 21;
// Counted on each side, so an artwork context holds at most five lines.
constexpr std::int64_t artworkNeighbours = 2;

// An operator cannot be bound as a parameter, so these words go into the SQL text itself.
constexpr platform::WireWords<IdComparison, 4> idComparisonWords{{
    {IdComparison::less, "<"},
    {IdComparison::lessOrEqual, "<="},
    {IdComparison::greater, ">"},
    {IdComparison::greaterOrEqual, ">="},
}};

bool below(IdComparison comparison) {
    return comparison == IdComparison::less || comparison == IdComparison::lessOrEqual;
}

// Below the id the order is descending, so that LIMIT keeps the lines nearest to it; ascending
// order would return the oldest lines of the conversation instead.
std::string neighbourSQL(IdComparison comparison) {
    return "SELECT " + std::string(Store::messageColumns) + "\nFROM messages m " + std::string(Store::messageJoins) +
           "\nWHERE m.scope = ? AND m.id " + std::string(platform::wordOf<idComparisonWords>(comparison)) +
           " ? ORDER BY m.id " + (below(comparison) ? "DESC" : "ASC") + " LIMIT ?";
}

}  // namespace

// The inner query picks the newest lines, and the outer one puts them back in ascending order.
Result<std::vector<model::ChatMessage>> Store::messages(const std::string& scope, std::int64_t limit) {
    static const std::string sql = "SELECT " + std::string(messageColumns) +
                                   " FROM (SELECT * FROM messages WHERE scope = ? ORDER BY id DESC LIMIT ?) m " +
                                   std::string(messageJoins) + " ORDER BY m.id ASC";
    auto statement = TRY(db.prepare(sql));
    statement.bindAll(scope, limit);
    return readMessages(statement);
}

// Returns the lines nearest to the id, in ascending order for either direction.
Result<std::vector<model::ChatMessage>> Store::neighbours(const std::string& scope, IdComparison comparison,
                                                          std::int64_t id, std::int64_t limit) {
    // The enum value is the index into this array, so the statements must stand in the order of
    // the IdComparison enumerators.
    static const std::array<std::string, 4> statements{
        neighbourSQL(IdComparison::less), neighbourSQL(IdComparison::lessOrEqual),
        neighbourSQL(IdComparison::greater), neighbourSQL(IdComparison::greaterOrEqual)};
    // A limit of 0 does occur: an "around" page of one line asks for 1 - 1 earlier lines. A
    // negative one would mean no limit to SQLite.
    if (limit <= 0) return std::vector<model::ChatMessage>{};

    auto statement = TRY(db.prepare(statements[static_cast<std::size_t>(comparison)]));
    statement.bindAll(scope, id, limit);
    auto lines = TRY(readMessages(statement));
    // Below 50 the query may yield 49, 48; callers get 48, 49.
    if (below(comparison)) std::ranges::reverse(lines);
    return lines;
}

Result<HistoryPage> Store::history(const std::string& scope,
                                            const std::optional<HistoryAnchor>& anchor, int limit) {
    using Kind = HistoryAnchor::Kind;
    if (limit < 1 || limit > largestPage) return APIError{400, "History limit must be between 1 and 100."};
    // An "around" anchor of 0 names no line and is not validated. With ids above 0 it finds
    // nothing earlier, so the page starts at the oldest line.
    if (anchor && !(anchor->kind == Kind::around && anchor->id == 0)) {
        TRY(validateMessage(anchor->id, scope));
    }

    HistoryPage page;
    page.conversationId = scope;
    Result<std::vector<model::ChatMessage>> lines = std::vector<model::ChatMessage>{};
    if (!anchor) {
        lines = messages(scope, limit);
    } else if (anchor->kind == Kind::before) {
        lines = neighbours(scope, IdComparison::less, anchor->id, limit);
    } else if (anchor->kind == Kind::after) {
        lines = neighbours(scope, IdComparison::greater, anchor->id, limit);
    } else {
        // The anchor counts towards the 21. A limit of 50 asks for 20 earlier lines and then for
        // 30 from the anchor on; a limit of 10 asks for 9 and 1. When only 5 earlier lines exist,
        // the later part grows to 45.
        lines = neighbours(scope, IdComparison::less, anchor->id,
                           std::min<std::int64_t>(limit, aroundEarlierLimit) - 1);
        if (lines) {
            auto later = TRY(neighbours(scope, IdComparison::greaterOrEqual, anchor->id,
                                        limit - static_cast<std::int64_t>(lines->size())));
            std::ranges::move(later, std::back_inserter(*lines));
        }
    }
    page.messages = TRY(std::move(lines));

    Result<bool> before = false;
    Result<bool> after = false;
    if (!page.messages.empty()) {
        // Both flags are measured from the ends of the page actually read, not from the anchor.
        before = hasMessages(scope, IdComparison::less, page.messages.front().id);
        after = hasMessages(scope, IdComparison::greater, page.messages.back().id);
    } else if (anchor && anchor->kind == Kind::before) {
        // An empty page has no ends to measure from. Nothing lies before the anchor, so the anchor
        // itself counts among the lines after the page, hence "or equal"; the "after" case mirrors
        // this.
        after = hasMessages(scope, IdComparison::greaterOrEqual, anchor->id);
    } else if (anchor && anchor->kind == Kind::after) {
        before = hasMessages(scope, IdComparison::lessOrEqual, anchor->id);
    }
    page.hasMoreBefore = TRY(before);
    page.hasMoreAfter = TRY(after);

    auto state = TRY(readState(scope));
    page.readState = std::move(state);
    return page;
}

Result<std::vector<model::ChatMessage>> Store::artworkContext(const std::string& scope,
                                                              const model::ChatMessage& line) {
    auto context = TRY(neighbours(scope, IdComparison::less, line.id, artworkNeighbours));
    context.push_back(line);
    auto later = TRY(neighbours(scope, IdComparison::greater, line.id, artworkNeighbours));
    std::ranges::move(later, std::back_inserter(context));
    return context;
}

}  // namespace velkin::store

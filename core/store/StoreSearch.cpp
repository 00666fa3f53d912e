// Full-text search: the index of every line's plain text, its catch-up at opening and after
// a group whose lines it could not take, and the search itself under a work budget.

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "core/model/IRCFormatting.h"
#include "core/store/Store.h"

namespace velkin::store {

namespace {

constexpr int progressInterval = 1000;  // virtual-machine instructions between checks
constexpr int progressCalls = 10000;
constexpr auto searchTime = std::chrono::nanoseconds(100'000'000);

// Lines read from the search queue at once, at the opening's catch-up and a group's commit.
constexpr int pendingSearchBatchLines = 256;

constexpr std::string_view actionPrefix = "\x01" "ACTION ";

// The text a line is found by: its visible text, without codes and without a CTCP ACTION
// wrapper.
std::string searchText(std::string_view text) {
    auto formatting =
        model::IRCFormatting::parse(text, model::IRCFormatting::Preformatted::no, model::IRCFormatting::Prepared::no);
    if (formatting) return formatting->plainText;
    if (text.starts_with(actionPrefix) && text.size() > actionPrefix.size() && text.back() == '\x01')
        return std::string(text.substr(actionPrefix.size(), text.size() - actionPrefix.size() - 1));
    return std::string(text);
}

// The work allowance of one search statement, checked by SQLite's progress handler.
struct Budget {
    int callsLeft = progressCalls;
    std::chrono::steady_clock::time_point deadline;
};

int checkBudget(void* context) {
    if (!context) return 1;
    auto& budget = *static_cast<Budget*>(context);
    if (--budget.callsLeft <= 0) return 1;
    return std::chrono::steady_clock::now() >= budget.deadline ? 1 : 0;
}

// Holds the progress handler on the connection for one statement's life and removes it
// on every path.
class BudgetGuard {
public:
    BudgetGuard(sqlite3* db, Budget& budget) : db(db) {
        sqlite3_progress_handler(db, progressInterval, checkBudget, &budget);
    }
    ~BudgetGuard() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
    BudgetGuard(const BudgetGuard&) = delete;
    BudgetGuard& operator=(const BudgetGuard&) = delete;

private:
    sqlite3* db;
};

std::string searchSQL(std::string_view comparison) {
    return "SELECT " + std::string(Store::messageColumns) + ", s.network_id, m.scope\n" +
           "FROM message_search JOIN messages m ON m.id = message_search.rowid\n" +
           "JOIN search_scopes s ON s.scope = m.scope\n" + std::string(Store::messageJoins) + "\n" +
           "WHERE message_search MATCH ? AND message_search.rowid " + std::string(comparison) + " ?\n" +
           "    AND (? IS NULL OR irc_search_sender(m.sender, ?, s.mapping))\n" +
           "ORDER BY message_search.rowid DESC LIMIT ?";
}

}  // namespace

Status Store::indexSearchMessage(std::int64_t id, std::string_view text) {
    {
        auto remove = TRY(db.prepare("DELETE FROM message_search WHERE rowid = ?"));
        remove.bindInt64(1, id);
        TRY(remove.run());
    }
    {
        auto insert = TRY(db.prepare("INSERT INTO message_search(rowid, plain_text) VALUES(?, ?)"));
        insert.bindInt64(1, id);
        insert.bindText(2, searchText(text));
        TRY(insert.run());
    }
    auto dequeue = TRY(db.prepare("DELETE FROM message_search_pending WHERE message_id = ?"));
    dequeue.bindInt64(1, id);
    return dequeue.run();
}

Result<int> Store::indexPendingSearchBatch(std::int64_t from, int limit) {
    std::vector<std::pair<std::int64_t, std::string>> batch;
    {
        // Read the whole batch before writing: the writes change the queue it reads.
        // Ordered by the queue's own key so that the queue drives the join: ordered by
        // the message id, the planner walks the whole history to find an empty queue.
        auto pending = TRY(db.prepare(
            "SELECT m.id, m.text FROM message_search_pending p JOIN messages m ON m.id = p.message_id "
            "WHERE p.message_id >= ? ORDER BY p.message_id LIMIT ?"));
        pending.bindInt64(1, from);
        pending.bindInt64(2, limit);
        while (true) {
            auto row = TRY(pending.step());
            if (!row) break;
            batch.emplace_back(pending.columnInt64(0), pending.columnText(1));
        }
    }
    for (const auto& [id, text] : batch) {
        TRY(indexSearchMessage(id, text));
    }
    return static_cast<int>(batch.size());
}

Status Store::indexPendingSearchMessages(std::int64_t from) {
    while (true) {
        auto indexed = indexPendingSearchBatch(from, pendingSearchBatchLines);
        if (!indexed) return indexed.error();
        if (*indexed == 0) return {};
    }
}

Result<bool> Store::catchUpSearchIndex(int limit) {
    limit = std::max(limit, 1);
    auto indexed = inTransaction(db, [&] { return indexPendingSearchBatch(0, limit); });
    if (!indexed) return indexed.error();
    if (*indexed < limit) searchBacklog = false;
    return *indexed == limit;
}

Result<HistorySearchPage> Store::search(const HistorySearchQuery& query,
                                                 const std::vector<HistorySearchScope>& scopes) {
    HistorySearchPage page;
    if (scopes.empty()) return page;
    if (query.limit < 1 || query.limit > 100) return APIError{400, "Search limit must be between 1 and 100."};

    auto admitted = inTransaction(db, [&]() -> Status {
        TRY(db.execute("DELETE FROM search_scopes"));
        auto insert = TRY(db.prepare("INSERT INTO search_scopes(scope, network_id, mapping) VALUES(?, ?, ?)"));
        for (const auto& scope : scopes) {
            insert.reset();
            insert.bindText(1, scope.conversationId);
            insert.bindText(2, scope.networkId);
            insert.bindText(3, std::string(model::toString(scope.mapping)));
            TRY(insert.run());
        }
        return {};
    });
    if (!admitted) return admitted.error();

    static const std::string beforeSQL = searchSQL("<");
    static const std::string throughSQL = searchSQL("<=");
    auto statement = TRY(db.prepare(query.before ? beforeSQL : throughSQL));
    // The expression is only ever bound: the user's words never become SQL.
    statement.bindText(1, query.expression);
    statement.bindInt64(2, query.before.value_or(std::numeric_limits<std::int64_t>::max()));
    statement.bindOptionalText(3, query.sender);
    statement.bindOptionalText(4, query.sender);
    statement.bindInt64(5, query.limit + 1);

    Budget budget;
    budget.deadline = std::chrono::steady_clock::now() + searchTime;
    BudgetGuard guard(db.handle(), budget);
    while (true) {
        auto row = statement.step();
        if (!row) {
            if (statement.lastCode() == SQLITE_INTERRUPT)
                return APIError{503, "This search is too broad. Add a word or choose a network or conversation."};
            return row.error();
        }
        if (!*row) break;
        page.results.push_back({statement.columnText(14), statement.columnText(15), message(statement)});
    }
    if (page.results.size() > static_cast<std::size_t>(query.limit)) {
        page.results.resize(static_cast<std::size_t>(query.limit));
        page.hasMore = true;
    }
    return page;
}

}  // namespace velkin::store

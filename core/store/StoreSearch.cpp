// Full-text search of the stored lines under a work budget; the index it reads is the
// SearchIndex's.

#include <chrono>
#include <limits>
#include <vector>

#include "core/store/Store.h"

namespace velkin::store {

namespace {

constexpr int progressInterval = 1000;  // virtual-machine instructions between checks
constexpr int progressCalls = 10000;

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

// A deleted line is left out by its stored kind, not only by its entry: the index a search
// reads may be one an earlier program wrote, with the placeholder's words under the deleted
// line, and it serves until the rebuild puts the new one in its place. The kind is a column
// of the line the join reads already, so the test costs nothing per hit. A removed line has
// no row to join (ids are never reused).
std::string searchSQL(std::string_view comparison) {
    return "SELECT " + std::string(Store::messageColumns) + ", s.network_id, m.scope\n" +
           "FROM message_search JOIN messages m ON m.id = message_search.rowid\n" +
           "JOIN search_scopes s ON s.scope = m.scope\n" + std::string(Store::messageJoins) + "\n" +
           "WHERE message_search MATCH ? AND message_search.rowid " + std::string(comparison) + " ?\n" +
           "    AND m.kind IS NOT 'redacted'\n" +
           "    AND (? IS NULL OR irc_search_sender(m.sender, ?, s.mapping))\n" +
           "ORDER BY message_search.rowid DESC LIMIT ?";
}

}  // namespace

Result<HistorySearchPage> Store::search(const HistorySearchQuery& query,
                                                 const std::vector<HistorySearchScope>& scopes) {
    HistorySearchPage page;
    if (scopes.empty()) return page;
    if (query.limit < 1 || query.limit > 100) return APIError{400, "Search limit must be between 1 and 100."};

    auto fillScopes = [&]() -> Status {
        TRY(db.execute("DELETE FROM search_scopes"));
        auto insert = TRY(db.prepare("INSERT INTO search_scopes(scope, network_id, mapping) VALUES(?, ?, ?)"));
        for (const auto& scope : scopes) {
            insert.reset();
            insert.bindAll(scope.conversationId, scope.networkId, std::string(model::toString(scope.mapping)));
            TRY(insert.run());
        }
        return {};
    };
    // The scopes are a temporary table's: a deferred transaction writes them without the
    // file's write lock, which a search would otherwise wait for while the store's thread
    // starts the log over.
    if (sqlite3_get_autocommit(db.handle())) {
        TRY(db.run("BEGIN"));
        if (auto filled = fillScopes(); !filled) {
            (void)db.execute("ROLLBACK");
            return filled.error();
        }
        TRY(db.run("COMMIT"));
    } else {
        TRY(inTransaction(db, fillScopes));
    }

    static const std::string beforeSQL = searchSQL("<");
    static const std::string throughSQL = searchSQL("<=");
    auto statement = TRY(db.prepare(query.before ? beforeSQL : throughSQL));
    // The expression is only ever bound: the user's words never become SQL.
    statement.bindAll(query.expression, query.before.value_or(std::numeric_limits<std::int64_t>::max()),
                      query.sender, query.sender, query.limit + 1);

    Budget budget;
    budget.deadline = std::chrono::steady_clock::now() + searchTimeLimit;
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

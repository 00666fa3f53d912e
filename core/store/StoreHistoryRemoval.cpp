// Retention, usage, removal and export of stored history. Usage figures come from the
// trigger-kept per-conversation table, so no report scans the lines. Removal goes a batch
// per transaction; the caller runs the batches on separate turns of its loop.

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/store/LogSyncer.h"
#include "core/store/Store.h"

namespace velkin::store {

namespace {

constexpr std::int64_t maximumExportPage = 200;

std::int64_t fileBytes(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

// The filter both the count and the batch apply, in their parameter order. A cutoff is
// read from the storage stamps' own index, in the order lines were stored: walked by line
// id, the last batch of a retention pass would read every newer line to find none left.
// Without a cutoff the conversation's index answers and no stamp is read.
enum class WithFlags { no, yes };
std::string removalFilter(const Store::HistoryRemovalFilter& filter, WithFlags flags = WithFlags::no) {
    const std::string joinFlags =
        flags == WithFlags::yes ? " LEFT JOIN message_flags f ON f.message_id=m.id" : std::string();
    std::string sql = filter.cutoff ? " FROM message_storage t INDEXED BY message_storage_received JOIN messages m "
                                      "ON m.id=t.message_id" + joinFlags + " WHERE t.message_id<=?"
                                    : " FROM messages m" + joinFlags + " WHERE m.id<=?";
    if (filter.scope) sql += " AND m.scope=?";
    if (filter.cutoff) sql += " AND t.received_at<?";
    return sql + " ";
}

void bindRemovalFilter(Statement& statement, const Store::HistoryRemovalFilter& filter) {
    int index = 1;
    statement.bindInt64(index++, filter.through);
    if (filter.scope) statement.bindText(index++, *filter.scope);
    if (filter.cutoff) statement.bindDouble(index++, *filter.cutoff);
}

// A line a removal batch found to delete.
struct RemovalLine {
    std::int64_t id = 0;
    std::string scope;
    bool erased = false;  // its conversation waits for erasure
    ReadStateCache::LineCounts counts;
};

// What each line adds to the read-state counters, by the rules of the count (see
// StoreReadStates.cpp): a line without a flags row counts as unread, eligible and not a
// mention; an outgoing line or one whose flag says so counts nowhere.
constexpr const char* removalLineColumns =
    "SELECT m.id,m.scope,EXISTS(SELECT 1 FROM history_erasures e WHERE e.scope=m.scope),"
    "(m.outgoing=0 AND COALESCE(f.counts_unread,1)=1),COALESCE(f.mention,0),"
    "(COALESCE(f.notification_eligible,1)=1)";

// A quarter of SQLite's own threshold (a thousand pages): a copy's sync of the file costs
// more the more pages it copies, and on a turn of its own it need not wait for a batch.
constexpr int checkpointPages = 250;

// Constant text but for the ids, which are the store's own integers.
std::string deleteLinesSQL(std::span<const RemovalLine> lines) {
    std::string idList;
    for (const auto& line : lines) idList += (idList.empty() ? "" : ",") + std::to_string(line.id);
    return "DELETE FROM messages WHERE id IN (" + idList + ")";
}

}  // namespace

Status Store::setHistoryRetention(std::optional<int> days) {
    if (days && *days != 30 && *days != 90 && *days != 365) return APIError{400, "Invalid history retention period."};
    auto statement = TRY(db.prepare("UPDATE history_settings SET retention_days=? WHERE id=1"));
    statement.bindOptionalInt64(1, days);
    return statement.run();
}

Result<Store::HistoryUsage> Store::historyUsage(const std::string& scope) {
    auto statement = TRY(db.prepare("SELECT message_count, estimated_bytes FROM history_scope_usage WHERE scope=?"));
    statement.bindText(1, scope);
    auto row = TRY(statement.step());
    if (!row) return HistoryUsage{};
    return HistoryUsage{statement.columnInt64(0), statement.columnInt64(1)};
}

Result<std::int64_t> Store::pragmaValue(std::string_view pragma) {
    auto statement = TRY(db.prepare(pragma));
    auto row = TRY(statement.step());
    if (!row) return databaseError();
    return statement.columnInt64(0);
}

Result<Store::HistoryDiskUsage> Store::historyDiskUsage() {
    auto pageSize = TRY(pragmaValue("PRAGMA page_size"));
    auto freePages = TRY(pragmaValue("PRAGMA freelist_count"));
    HistoryDiskUsage usage;
    usage.reusable = freePages * pageSize;
    if (path == ":memory:") {
        auto pages = TRY(pragmaValue("PRAGMA page_count"));
        usage.bytes = pages * pageSize;
    } else {
        usage.bytes = fileBytes(path) + fileBytes(path + "-wal") + fileBytes(path + "-shm");
    }
    return usage;
}

Result<std::int64_t> Store::historyHighWatermark(const std::optional<std::string>& scope) {
    // Walked down from the newest line: only a closed conversation's lines newer than every
    // other line are passed over.
    auto statement = TRY(db.prepare(scope ? "SELECT COALESCE(MAX(id),0) FROM messages WHERE scope=?"
                                      : "SELECT m.id FROM messages m WHERE NOT EXISTS(SELECT 1 FROM history_erasures e "
                                        "WHERE e.scope=m.scope) ORDER BY m.id DESC LIMIT 1"));
    if (scope) statement.bindText(1, *scope);
    auto row = TRY(statement.step());
    return row ? statement.columnInt64(0) : 0;
}

Result<std::int64_t> Store::historyRemovalCount(const HistoryRemovalFilter& filter) {
    if (filter.scope && !filter.cutoff) {
        // Through the conversation's newest line the count is the one its triggers keep.
        auto newest = TRY(historyHighWatermark(filter.scope));
        if (filter.through >= newest) {
            auto usage = TRY(historyUsage(*filter.scope));
            return usage.count;
        }
    }
    // Across all conversations the stamps' index alone counts a cutoff: a stamp goes with
    // its line.
    auto statement = TRY(db.prepare(filter.cutoff && !filter.scope
                                        ? "SELECT COUNT(*) FROM message_storage t INDEXED BY message_storage_received "
                                          "WHERE t.message_id<=? AND t.received_at<?"
                                        : "SELECT COUNT(*)" + removalFilter(filter)));
    bindRemovalFilter(statement, filter);
    auto row = TRY(statement.step());
    const std::int64_t count = row ? statement.columnInt64(0) : 0;
    if (filter.scope) return count;
    statement.reset();

    // Lines of closed conversations still waiting for erasure are no longer history. Counted
    // from the queue through their conversations' index (the CROSS JOIN keeps that order;
    // the planner would rather walk every line of history and look each one up in the
    // queue), so that the count costs nothing more once the erasure is through.
    auto waiting = TRY(db.prepare(filter.cutoff ? "SELECT COUNT(*) FROM history_erasures e CROSS JOIN messages m ON "
                                                  "m.scope=e.scope CROSS JOIN message_storage t ON t.message_id=m.id "
                                                  "WHERE m.id<=? AND t.received_at<?"
                                                : "SELECT COUNT(*) FROM history_erasures e CROSS JOIN messages m ON "
                                                  "m.scope=e.scope WHERE m.id<=?"));
    bindRemovalFilter(waiting, filter);
    row = TRY(waiting.step());
    return count - (row ? waiting.columnInt64(0) : 0);
}

Result<bool> Store::historyRemovalExceeds(const HistoryRemovalFilter& filter, std::int64_t lines) {
    // The conversation's trigger-kept count bounds a scoped removal without reading a line.
    if (filter.scope) {
        auto usage = TRY(historyUsage(*filter.scope));
        if (usage.count <= lines) return false;
    }
    auto statement = TRY(db.prepare("SELECT COUNT(*) FROM (SELECT 1" + removalFilter(filter) + "LIMIT " +
                                    std::to_string(std::max<std::int64_t>(lines, 0) + 1) + ")"));
    bindRemovalFilter(statement, filter);
    auto row = TRY(statement.step());
    return row && statement.columnInt64(0) > lines;
}

Result<bool> Store::countHistoryRemoval(const HistoryRemovalFilter& filter, HistoryRemovalCounting& counting,
                                        std::int64_t lines) {
    // Deletions raise the history revision; closing a conversation queues its erasure.
    auto changes = TRY(db.prepare(
        "SELECT (SELECT revision FROM history_settings WHERE id=1) || '/' || "
        "(SELECT COUNT(*) || '/' || COALESCE(group_concat(scope, ','), '') FROM history_erasures)"));
    auto changed = TRY(changes.step());
    const std::string now = changed ? changes.columnText(0) : "";
    changes.reset();
    if (!counting.started || counting.changes != now) counting = HistoryRemovalCounting{.started = true, .changes = now};

    if (filter.scope && !filter.cutoff) {
        // Through the conversation's newest line the count is the one its triggers keep.
        auto newest = TRY(historyHighWatermark(filter.scope));
        if (filter.through >= newest) {
            auto usage = TRY(historyUsage(*filter.scope));
            counting.count = usage.count;
            return true;
        }
    }
    // The lines in the order of the index the one statement reads, from after the last one
    // examined; each says whether it counts. Lines of a conversation waiting for erasure
    // are no longer history (across all conversations only: a scoped count takes them).
    const bool first = counting.afterId == 0 && counting.afterStored == 0;
    std::string matches = "1";
    if (filter.scope) matches += " AND m.scope=?";
    if (!filter.scope) matches += " AND NOT EXISTS(SELECT 1 FROM history_erasures e WHERE e.scope=m.scope)";
    std::string sql;
    if (filter.cutoff) {
        sql = "SELECT t.received_at, t.message_id, t.message_id<=? AND " + matches +
              " FROM message_storage t INDEXED BY message_storage_received LEFT JOIN messages m ON m.id=t.message_id "
              "WHERE t.received_at<?" +
              (first ? std::string() : " AND (t.received_at, t.message_id) > (?, ?)") +
              " ORDER BY t.received_at, t.message_id LIMIT ?";
    } else {
        sql = "SELECT 0, m.id, " + matches + " FROM messages m WHERE m.id<=? AND m.id>?" +
              (filter.scope ? " AND m.scope=?" : "") + " ORDER BY m.id LIMIT ?";
    }
    auto statement = TRY(db.prepare(sql));
    int index = 1;
    if (filter.cutoff) {
        statement.bindInt64(index++, filter.through);
        if (filter.scope) statement.bindText(index++, *filter.scope);
        statement.bindDouble(index++, *filter.cutoff);
        if (!first) {
            statement.bindDouble(index++, counting.afterStored);
            statement.bindInt64(index++, counting.afterId);
        }
    } else {
        if (filter.scope) statement.bindText(index++, *filter.scope);
        statement.bindInt64(index++, filter.through);
        statement.bindInt64(index++, counting.afterId);
        if (filter.scope) statement.bindText(index++, *filter.scope);
    }
    statement.bindInt64(index++, std::max<std::int64_t>(lines, 1));
    std::int64_t examined = 0;
    while (true) {
        auto row = TRY(statement.step());
        if (!row) break;
        ++examined;
        counting.afterStored = statement.columnDouble(0);
        counting.afterId = statement.columnInt64(1);
        if (statement.columnInt64(2) != 0) ++counting.count;
    }
    return examined < lines;
}

Result<Store::HistoryRemovalBatch> Store::removeHistoryBatch(const HistoryRemovalFilter& filter, int limit,
                                                             const std::function<bool()>& spent) {
    limit = std::clamp(limit, 1, removalBatchLines);
    // As for the erasure: a batch that lets the index merge on its own pays for merges of
    // the whole history every few batches; the purge that follows merges in bounded steps.
    TRY(searchIndex.setAutomerge(false));
    auto select = TRY(db.prepare(removalLineColumns + removalFilter(filter, WithFlags::yes) +
                                 (filter.cutoff ? "ORDER BY t.received_at,t.message_id" : "ORDER BY m.id") +
                                 " LIMIT " + std::to_string(limit)));
    bindRemovalFilter(select, filter);
    std::vector<RemovalLine> found;
    while (true) {
        auto row = TRY(select.step());
        if (!row) break;
        const bool unread = select.columnInt64(3) != 0;
        found.push_back({select.columnInt64(0), select.columnText(1), select.columnInt64(2) != 0,
                         {select.columnInt64(0), unread, unread && select.columnInt64(4) != 0,
                          unread && select.columnInt64(5) != 0}});
    }
    select.reset();
    // The last batch of a removal: the index merges on its own again.
    if (found.empty()) {
        TRY(searchIndex.setAutomerge(true));
        return HistoryRemovalBatch{};
    }

    HistoryRemovalBatch batch;
    std::vector<std::string> scopes;  // of the lines still in history
    std::size_t deleted = 0;          // lines of `found` deleted, from the first
    TRY(inTransaction(db, [&]() -> Status {
        const bool bulk = searchIndex.bulkRemovalRunning();
        const std::size_t stepLines = bulk ? erasureBatchLines : exactRemovalStepLines;
        auto removeSteps = [&]() -> Status {
            for (std::size_t first = 0; first < found.size(); first += stepLines) {
                // The index does a step's work when it flushes the step's deletions, at the start
                // of the next statement or at the commit: the clock sees each step's work one
                // step late, and the batch runs over its time by about two steps at most.
                if (first > 0 && spent && spent()) break;
                const auto step = std::span(found).subspan(first).first(
                    std::min<std::size_t>(stepLines, found.size() - first));
                auto remove = TRY(db.prepareOnce(deleteLinesSQL(step)));
                TRY(remove.run());
                deleted += step.size();
                for (const auto& line : step) {
                    ++batch.lines;
                    if (line.erased) continue;
                    ++batch.history;
                    if (std::ranges::find(scopes, line.scope) == scopes.end()) scopes.push_back(line.scope);
                }
            }
            return {};
        };
        // In bulk the index is left as it is, to be written afresh.
        TRY(bulk ? searchIndex.bulkDeletion(removeSteps) : removeSteps());
        TRY(uncountErasedLines(batch.lines - batch.history));
        for (const auto& scope : scopes) {
            TRY(execute("UPDATE read_positions SET read_through=COALESCE((SELECT MAX(id) FROM messages WHERE "
                        "scope=read_positions.scope AND id<=read_positions.read_through),0), revision=revision+1 "
                        "WHERE scope=?",
                        scope));
            // A command receipt whose line is gone keeps its client id, not its recipient and text.
            TRY(execute("UPDATE direct_command_receipts SET recipient='',text='',mapping='ascii' WHERE "
                        "conversation_id=? AND NOT EXISTS(SELECT 1 FROM messages WHERE "
                        "messages.client_id=direct_command_receipts.client_id)",
                        scope));
        }
        return {};
    }));
    // One pass over the batch: a retention pass's batch may touch hundreds of conversations.
    std::unordered_map<std::string_view, std::vector<ReadStateCache::LineCounts>> removedOf;
    for (const auto& line : std::span(found).first(deleted)) {
        if (!line.erased) removedOf[line.scope].push_back(line.counts);
    }
    for (const auto& scope : scopes) adjustReadState(scope, removedOf[scope]);
    batch.more = batch.lines == limit || batch.lines < static_cast<int>(found.size());
    if (!batch.more) {
        TRY(searchIndex.setAutomerge(true));
    }
    return batch;
}

void Store::adjustReadState(const std::string& scope, std::span<const ReadStateCache::LineCounts> lines) {
    // Cheaper than counting the conversation again: a count of a long unread conversation
    // takes many turns, and every batch of a large removal would start it over.
    std::optional<ReadStateCache::Remaining> now;
    if (readStateCache.contains(scope)) {
        auto remaining = [&]() -> Result<ReadStateCache::Remaining> {
            auto statement = TRY(db.prepare(
                "SELECT COALESCE((SELECT read_through FROM read_positions WHERE scope=?1),0), "
                "COALESCE((SELECT revision FROM read_positions WHERE scope=?1),0), "
                "(SELECT MAX(id) FROM messages WHERE scope=?1)"));
            statement.bindText(1, scope);
            if (!TRY(statement.step())) return databaseError();
            return ReadStateCache::Remaining{statement.columnInt64(0), statement.columnInt64(1),
                                             statement.columnOptionalInt64(2)};
        }();
        // Unread: the state is counted again when asked for.
        if (remaining) now = *remaining;
    }
    readStateCache.linesRemoved(scope, lines, now);
}

Status Store::setRemovalMode(RemovalMode mode) {
    if (mode == RemovalMode::bulk) {
        TRY(searchIndex.beginBulkRemoval());
        copyLogByHand(true);
        return {};
    }
    searchIndex.endBulkRemoval();
    // The purge's rebuild takes the copy over again while it has work left.
    copyLogByHand(false);
    return {};
}

void Store::copyLogByHand(bool byHand) {
    if (logCopiedByHand == byHand) return;
    logCopiedByHand = byHand;
    // The commit hook (StoreDurability.cpp) leaves the copy to `checkpointLogStep` meanwhile,
    // and so does the sync thread.
    if (logSyncer) logSyncer->copyBack(!byHand);
    if (byHand) logPages = 0;
}

void Store::checkpointLogStep(LogCopied done) {
    if (!logCopiedByHand || logPages < checkpointPages) return done({});
    logPages = 0;
    if (logSyncer) return askLogCopy(false, std::move(done));
    copyOnTheLoopsConnection();
    // Passive: copies what no reader still needs and waits for nobody; the rest goes with
    // a later one.
    auto statement = db.prepareOnce("PRAGMA wal_checkpoint(PASSIVE)");
    if (!statement) return done(statement.error());
    auto stepped = statement->step();
    done(stepped ? Status{} : Status{stepped.error()});
}

Result<std::vector<model::ChatMessage>> Store::exportHistory(const std::string& scope, std::int64_t through,
                                                             std::int64_t after, int limit) {
    if (limit < 1 || limit > maximumExportPage || through < 0 || after < 0)
        return APIError{400, "Invalid export bounds."};
    auto statement = TRY(db.prepare("SELECT " + std::string(messageColumns) + " FROM messages m " +
                                std::string(messageJoins) +
                                " WHERE m.scope=? AND m.id>? AND m.id<=? ORDER BY m.id LIMIT ?"));
    statement.bindAll(scope, after, through, limit + 1);
    return readMessages(statement);
}

}  // namespace velkin::store

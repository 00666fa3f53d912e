#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/StoreMessageFixture.h"

namespace velkin::store {
namespace {

using testing::RawDatabase;
using testing::countedInOneStatement;
using testing::StoreMessageFixture;

// A removal batch keeps each conversation's read state (cached, or counted so far) and
// takes off only what the removed lines added, so that a count of a long unread
// conversation is not started over by every batch of a large clean-up.
enum class Cached { no, counting, yes };
struct ReadStateCase {
    std::string name;
    int readThrough;  // lines read, of 40; lines 11 to 30 are removed
    Cached cached;
};

void PrintTo(const ReadStateCase& c, std::ostream* out) { *out << c.name; }

class StoreBulkRemovalReadStateTest : public StoreMessageFixture, public ::testing::WithParamInterface<ReadStateCase> {};

TEST_P(StoreBulkRemovalReadStateTest, ReadStatesFollowEachBatchWithoutCountingAgain) {
    const auto& param = GetParam();
    // Ordinary, mention, silenced mention, own, event.
    auto kind = [&](int i) {
        auto next = line("text " + std::to_string(i));
        next.mention = i % 5 == 1 || i % 5 == 2;
        next.countsUnread = i % 5 < 3;
        next.notificationEligible = i % 5 < 2;
        next.outgoing = i % 5 == 3;
        return next;
    };
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 40; ++i) {
        ids.push_back(append(kind(i)).id);
        // Another conversation's lines between: the batches take them too.
        append(line("elsewhere", otherChannel));
    }
    if (param.readThrough) {
        ASSERT_TRUE(store->markRead(channel, ids[param.readThrough - 1]));
    }
    // Lines 11 to 30 of the channel (and the other conversation's beside them) were stored
    // long ago: a retention removal takes them, from the middle of the conversation.
    raw->execute("UPDATE message_storage SET received_at = 0 WHERE message_id BETWEEN " + std::to_string(ids[10]) +
                 " AND " + std::to_string(ids[29]));

    auto reopened = Store::open(databasePath());
    ASSERT_TRUE(reopened);
    auto& fresh = **reopened;
    // The count examines 7 lines a step; the one under way has done one step.
    if (param.cached == Cached::yes) {
        ASSERT_TRUE(fresh.readState(channel));
    }
    if (param.cached == Cached::counting) {
        ASSERT_FALSE(fresh.countReadState(channel, 7).value());
    }
    const auto examinedBefore = fresh.readStateLinesExamined();

    const Store::HistoryRemovalFilter retention{std::nullopt, ids.back(), 1.0};
    int batches = 0;
    while (true) {
        auto batch = fresh.removeHistoryBatch(retention, 6);
        ASSERT_TRUE(batch) << batch.error().description;
        ++batches;
        // A count under way takes a step between batches, as the loop's turns interleave them.
        if (param.cached == Cached::counting) {
            ASSERT_TRUE(fresh.countReadState(channel, 3));
        }
        if (param.cached == Cached::no) {
            EXPECT_FALSE(fresh.readStateCached(channel));
        } else if (param.cached == Cached::yes || fresh.readStateCached(channel)) {
            ASSERT_TRUE(fresh.readStateCached(channel)) << "batch " << batches;
            EXPECT_EQ(*fresh.cachedReadState(channel), countedInOneStatement(*raw, channel)) << "batch " << batches;
        }
        if (!batch->more) break;
    }
    EXPECT_GT(batches, 3);
    EXPECT_EQ(raw->value("SELECT count(*) FROM messages WHERE scope = '" + std::string(channel) + "'"), "20");

    // What is left of a count goes on from where it stopped.
    while (!fresh.countReadState(channel, 7).value()) {
    }
    auto state = fresh.readState(channel);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, countedInOneStatement(*raw, channel));
    if (param.cached == Cached::counting) {
        const int unreadAtStart = 40 - param.readThrough;
        EXPECT_LE(fresh.readStateLinesExamined() - examinedBefore, unreadAtStart) << "the count started over";
    }
}

const ReadStateCase readStateCases[] = {
    {"NothingReadCached", 0, Cached::yes},
    {"NothingReadCounting", 0, Cached::counting},
    {"NothingReadNotCached", 0, Cached::no},
    {"ReadBeforeTheRangeCached", 5, Cached::yes},
    {"ReadBeforeTheRangeCounting", 5, Cached::counting},
    {"ReadWithinTheRangeCached", 17, Cached::yes},
    {"ReadWithinTheRangeCounting", 17, Cached::counting},
    {"ReadWithinTheRangeNotCached", 17, Cached::no},
    {"ReadAfterTheRangeCached", 32, Cached::yes},
    {"ReadAfterTheRangeCounting", 32, Cached::counting},
    {"AllReadCached", 40, Cached::yes},
};

INSTANTIATE_TEST_SUITE_P(Positions, StoreBulkRemovalReadStateTest, ::testing::ValuesIn(readStateCases),
                         [](const auto& info) { return info.param.name; });

// In bulk mode a removal's deletions leave the full-text index alone, and the purge writes
// it afresh beside the old one and discards the old one: owed in the file from the switch
// on, so that neither a stop nor a kill half-way loses it, and no deletion ever leaves a
// delete marker in the index.
class StoreBulkRemovalTest : public ::testing::Test {
protected:
    void SetUp() override { open(path()); }
    std::string path() const { return folder.file("history.sqlite3"); }
    void open(const std::string& file) {
        raw.reset();
        store.reset();
        auto opened = Store::open(file);
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        raw = std::make_unique<RawDatabase>(file);
    }
    // The files as a kill leaves them: copied while the connection is still open.
    std::string killedCopy(const std::string& name) {
        const auto killed = folder.file(name);
        std::filesystem::copy_file(path(), killed);
        std::filesystem::copy_file(path() + "-wal", killed + "-wal");
        return killed;
    }
    // What a search finds: the index read through the stored lines, as the store's search
    // reads it.
    std::string found(const std::string& word) {
        std::string ids;
        for (const auto& row : raw->rows("SELECT m.id FROM message_search JOIN messages m ON m.id = "
                                         "message_search.rowid WHERE message_search MATCH '" + word +
                                         "' ORDER BY m.id"))
            ids += (ids.empty() ? "" : ",") + row[0];
        return ids;
    }
    std::string matches(const std::string& word) {
        return raw->value("SELECT count(*) FROM message_search WHERE message_search MATCH '" + word + "'");
    }
    // Steps of the rebuild, each as short as a step can be, until it is through; `between`
    // runs after each.
    int rebuildSteps(const std::function<void(int)>& between = {}) {
        int steps = 0;
        while (true) {
            auto more = store->rebuildSearchIndexStep([] { return true; });
            EXPECT_TRUE(more) << more.error().description;
            if (!more || !*more || ++steps > 5000) return steps;
            if (between) between(steps);
        }
    }
    void purge() {
        rebuildSteps();
        EXPECT_FALSE(store->searchRebuildOwing());
        ASSERT_TRUE(store->truncateWriteAheadLog());
    }
    void removeAll(const std::string& scope) {
        const Store::HistoryRemovalFilter clear{scope, store->historyHighWatermark(scope).value(), std::nullopt};
        while (store->removeHistoryBatch(clear, Store::removalBatchLines).value().more) {
        }
    }
    // Both integrity checks, and no index left beside the one searches read.
    void expectIntact() {
        EXPECT_EQ(raw->value("PRAGMA integrity_check"), "ok");
        raw->execute("INSERT INTO message_search(message_search) VALUES('integrity-check')");
        EXPECT_EQ(raw->value("SELECT group_concat(name) FROM sqlite_master WHERE name GLOB 'message_search_next*' OR "
                             "name GLOB '*discarded*'"),
                  "NULL");
    }
    std::int64_t append(const std::string& scope, const std::string& text, const std::string& serverId = {}) {
        MessageAppend line;
        line.scope = scope;
        line.sender = "bob";
        line.text = text;
        line.time = "2026-01-01T00:00:00.000Z";
        line.delivery = model::Delivery::received;
        if (!serverId.empty())
            line.reference = model::IRCMessageReference::validated(serverId, std::nullopt, "bob", "#chan", std::nullopt);
        auto stored = store->appendMessage(line);
        EXPECT_TRUE(stored) << stored.error().description;
        return stored ? stored->id : 0;
    }

    testing::TemporaryFolder folder;
    std::unique_ptr<Store> store;
    std::unique_ptr<RawDatabase> raw;
};

// A channel whose lines all carry one word, cleared among a small history: FTS5 with
// secure-delete off kept the word as a doclist of delete markers that no merge dropped.
TEST_F(StoreBulkRemovalTest, AClearedChannelsWordLeavesTheFilesWithThePurge) {
    for (int i = 0; i < 30; ++i) append(i % 2 ? "quiet" : "other", "small talk " + testing::uniqueWord(i));
    ASSERT_TRUE(store->beginGroup());
    for (int i = 0; i < 1200; ++i) append("busy", "quarkleberry " + std::to_string(i));
    ASSERT_TRUE(store->commitGroup());
    ASSERT_TRUE(store->setRemovalMode(Store::RemovalMode::bulk));
    EXPECT_TRUE(store->searchRebuildOwing());
    removeAll("busy");
    // Its own deletions would add to what is owed while it runs: nothing before it ends.
    EXPECT_FALSE(store->rebuildSearchIndexStep([] { return true; }).value());
    // Searches read the old index meanwhile, through the lines still stored.
    EXPECT_EQ(found("quarkleberry"), "");
    ASSERT_TRUE(store->setRemovalMode(Store::RemovalMode::single));
    purge();
    // The index stores a term after the letters it shares with the term before it.
    EXPECT_FALSE(testing::databaseFilesHold(path(), "arkleberry"));
    EXPECT_EQ(matches("small"), "30");
    expectIntact();
    open(path());
    EXPECT_FALSE(store->purgeOwing());
    EXPECT_FALSE(testing::databaseFilesHold(path(), "arkleberry"));
}

// A kill anywhere in a bulk removal or in the rebuild after it: the next opening finds the
// rebuild owed where it was and finishes it.
TEST_F(StoreBulkRemovalTest, AKillAtAnyStepResumesTheRebuildOnTheNextOpening) {
    auto words = testing::storeWordLines(*store, 1500, [](int i) { return i % 3 ? "gone" : "kept"; });
    ASSERT_TRUE(store->setRemovalMode(Store::RemovalMode::bulk));
    const Store::HistoryRemovalFilter clear{"gone", store->historyHighWatermark("gone").value(), std::nullopt};
    ASSERT_TRUE(store->removeHistoryBatch(clear, Store::removalBatchLines));
    std::vector<std::string> copies{killedCopy("in-removal.sqlite3")};
    removeAll("gone");
    ASSERT_TRUE(store->setRemovalMode(Store::RemovalMode::single));
    // Starting, writing, merging, putting in place, discarding.
    const int steps = rebuildSteps([&](int step) {
        if (step % 9 == 1) copies.push_back(killedCopy("step-" + std::to_string(step) + ".sqlite3"));
    });
    ASSERT_GT(steps, 20);
    for (const auto& copy : copies) {
        SCOPED_TRACE(copy);
        open(copy);
        EXPECT_TRUE(store->purgeOwing());
        if (copy == copies.front()) {
            // The removal cut short is applied again.
            ASSERT_TRUE(store->setRemovalMode(Store::RemovalMode::bulk));
            removeAll("gone");
            ASSERT_TRUE(store->setRemovalMode(Store::RemovalMode::single));
        }
        purge();
        EXPECT_EQ(testing::wordsInDatabaseFiles(copy, words["gone"]), std::set<std::string>{});
        EXPECT_EQ(matches("about"), "500");
        for (int i = 0; i < 1500; i += 150) EXPECT_EQ(matches(testing::uniqueWord(i)), "1") << i;
        expectIntact();
    }
}

// Every step of the purge commits a file that passes both integrity checks, SQLite's
// (which reads every full-text index the file holds, a discarded one too) and the index's
// own: the old index, discarded, is emptied over many steps.
TEST_F(StoreBulkRemovalTest, EveryStepOfThePurgeLeavesAFileThatPassesItsIntegrityChecks) {
    testing::storeWordLines(*store, 1500, [](int i) { return i % 3 ? "gone" : "kept"; });
    ASSERT_TRUE(store->setRemovalMode(Store::RemovalMode::bulk));
    removeAll("gone");
    ASSERT_TRUE(store->setRemovalMode(Store::RemovalMode::single));
    int emptying = 0;  // steps after which a discarded index was left to empty
    rebuildSteps([&](int step) {
        ASSERT_EQ(testing::integrityFailures(path()), "") << "after step " << step;
        if (raw->value("SELECT count(*) FROM sqlite_master WHERE name GLOB '*discarded*'") != "0") ++emptying;
    });
    EXPECT_GT(emptying, 5) << "the test saw no discarded index emptied over several steps";
    expectIntact();
}

// The design before discarded an index by renaming it and emptied the FTS5 table's own tables
// a step at a time, which read as corrupt until it was dropped: a file a stop left so is sound
// from the opening on, and the purge the start takes up empties it.
TEST_F(StoreBulkRemovalTest, AnIndexTheDesignBeforeLeftHalfEmptiedIsSoundFromTheOpeningOn) {
    for (int i = 0; i < 30; ++i) append("kept", "small talk " + testing::uniqueWord(i));
    raw->execute("CREATE VIRTUAL TABLE message_search_discarded_3 USING fts5(plain_text, tokenize = 'unicode61 "
                 "remove_diacritics 2')");
    raw->execute("BEGIN");
    for (int i = 0; i < 600; ++i)
        raw->execute("INSERT INTO message_search_discarded_3(rowid, plain_text) VALUES(" + std::to_string(1000 + i) +
                     ", 'quarkleberry " + testing::uniqueWord(1000 + i) + "')");
    raw->execute("COMMIT");
    raw->execute("DELETE FROM message_search_discarded_3_data WHERE rowid IN (SELECT rowid FROM "
                 "message_search_discarded_3_data ORDER BY rowid LIMIT 2)");
    ASSERT_NE(testing::integrityFailures(path()), "");

    open(path());
    EXPECT_EQ(testing::integrityFailures(path()), "");
    EXPECT_TRUE(store->purgeOwing());
    purge();
    EXPECT_FALSE(testing::databaseFilesHold(path(), "arkleberry"));
    EXPECT_EQ(matches("small"), "30");
    expectIntact();
}

// Lines stored, edited, redacted and deleted while the new index is written are right in
// the one that takes the old one's place, and searches meanwhile find no removed line and
// no word a line no longer holds.
TEST_F(StoreBulkRemovalTest, LinesChangedDuringTheRebuildAreRightInTheIndexThatTakesItsPlace) {
    std::vector<std::int64_t> tagged;
    // Words of their own, apart from those storeWordLines gives.
    const auto taggedWord = [](int i) { return testing::uniqueWord(100'000 + i); };
    for (int i = 0; i < 40; ++i) tagged.push_back(append("kept", "tagged " + taggedWord(i), "m" + std::to_string(i)));
    auto words = testing::storeWordLines(*store, 1200, [](int i) { return i % 2 ? "gone" : "kept"; });
    for (int i = 40; i < 80; ++i) tagged.push_back(append("kept", "tagged " + taggedWord(i), "m" + std::to_string(i)));
    ASSERT_TRUE(store->setRemovalMode(Store::RemovalMode::bulk));
    removeAll("gone");
    ASSERT_TRUE(store->setRemovalMode(Store::RemovalMode::single));

    std::set<std::string> dropped;  // words of lines edited, redacted or deleted meanwhile
    std::set<std::string> erased;   // of those redacted or deleted (an edit keeps the original)
    int arrived = 0;
    int changed = 0;
    rebuildSteps([&](int step) {
        if (step % 3 == 0) append("kept", "arrived " + std::to_string(++arrived));
        if (changed < 40) {
            // From both ends: lines the new index holds already, and lines it has yet to read.
            const int i = changed % 2 ? 79 - changed / 2 : changed / 2;
            ++changed;
            const auto serverId = "m" + std::to_string(i);
            dropped.insert(taggedWord(i));
            if (i % 3 != 1) erased.insert(taggedWord(i));
            if (i % 3 == 0) {
                ASSERT_TRUE(store->applyMessageRedaction("kept", serverId, "op", "2026-01-02T00:00:00.000Z", std::nullopt));
            } else if (i % 3 == 1) {
                ASSERT_TRUE(store->applyMessageEdit("kept", serverId, "edited " + std::to_string(i), "bob",
                                                    "2026-01-02T00:00:00.000Z", std::nullopt));
            } else {
                raw->execute("DELETE FROM messages WHERE id = " + std::to_string(tagged[i]));
            }
        }
        for (int i = 1; i < 1200; i += 98) EXPECT_EQ(found(testing::uniqueWord(i)), "") << "removed line at step " << step;
        for (const auto& word : dropped) EXPECT_EQ(found(word), "") << word << " found at step " << step;
    });
    EXPECT_EQ(changed, 40) << "the rebuild ended too soon for the test";
    ASSERT_TRUE(store->truncateWriteAheadLog());
    EXPECT_EQ(testing::wordsInDatabaseFiles(path(), words["gone"]), std::set<std::string>{});
    EXPECT_EQ(testing::wordsInDatabaseFiles(path(), erased), std::set<std::string>{});
    EXPECT_EQ(matches("arrived"), std::to_string(arrived));
    EXPECT_EQ(matches("edited"), raw->value("SELECT count(*) FROM messages WHERE text LIKE 'edited %'"));
    EXPECT_EQ(matches("tagged"), std::to_string(80 - changed));
    EXPECT_EQ(matches("about"), "600");
    // The index holds exactly the stored lines.
    EXPECT_EQ(raw->value("SELECT count(*) FROM message_search"), raw->value("SELECT count(*) FROM messages"));
    expectIntact();
}

// A redaction or a deletion while a bulk removal runs drops its words from the index at
// once, as outside one: the purge it requests (the log emptied) leaves no copy.
TEST_F(StoreBulkRemovalTest, ARedactionDuringABulkRemovalLeavesNoCopyOnceTheLogIsEmptied) {
    append("kept", "the word quixotically here", "m1");
    const auto deleted = append("kept", "the word zanzibarish here");
    testing::storeWordLines(*store, 1500, [](int) { return "gone"; });
    ASSERT_TRUE(store->setRemovalMode(Store::RemovalMode::bulk));
    const Store::HistoryRemovalFilter clear{"gone", store->historyHighWatermark("gone").value(), std::nullopt};
    ASSERT_TRUE(store->removeHistoryBatch(clear, Store::removalBatchLines));
    ASSERT_TRUE(store->applyMessageRedaction("kept", "m1", "op", "2026-01-02T00:00:00.000Z", std::nullopt));
    raw->execute("DELETE FROM messages WHERE id = " + std::to_string(deleted));
    ASSERT_TRUE(store->truncateWriteAheadLog());
    EXPECT_FALSE(testing::databaseFilesHold(path(), "ixotically"));
    EXPECT_FALSE(testing::databaseFilesHold(path(), "nzibarish"));
    removeAll("gone");
    ASSERT_TRUE(store->setRemovalMode(Store::RemovalMode::single));
    purge();
    expectIntact();
}

// A line re-indexed while a bulk removal runs, then deleted exactly after it: with deletions
// in both of FTS5's modes on one row the index failed its own check ("checksum mismatch").
TEST_F(StoreBulkRemovalTest, ALineReindexedDuringABulkRemovalAndDeletedAfterKeepsTheIndexWhole) {
    std::vector<std::int64_t> lines;
    for (int i = 0; i < 30; ++i) lines.push_back(append("kept", "line " + testing::uniqueWord(i), "m" + std::to_string(i)));
    testing::storeWordLines(*store, 1500, [](int) { return "gone"; });
    ASSERT_TRUE(store->setRemovalMode(Store::RemovalMode::bulk));
    const Store::HistoryRemovalFilter clear{"gone", store->historyHighWatermark("gone").value(), std::nullopt};
    ASSERT_TRUE(store->removeHistoryBatch(clear, Store::removalBatchLines));
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(store->applyMessageEdit("kept", "m" + std::to_string(i), "edited line " + std::to_string(i), "bob",
                                            "2026-01-02T00:00:00.000Z", std::nullopt));
    removeAll("gone");
    ASSERT_TRUE(store->setRemovalMode(Store::RemovalMode::single));
    purge();
    // Deleted exactly: a removal a batch takes whole.
    const Store::HistoryRemovalFilter exact{"kept", lines[14], std::nullopt};
    EXPECT_EQ(store->removeHistoryBatch(exact, Store::removalBatchLines).value().lines, 15);
    expectIntact();
    EXPECT_EQ(matches("edited"), "15");
}

// Line ids are never used again, so the old index, read through the stored lines, never
// finds a new line by a removed line's words, across a restart too.
TEST_F(StoreBulkRemovalTest, ALineStoredAfterARemovalIsNeverFoundByTheRemovedLinesWords) {
    append("kept", "an older line");
    auto words = testing::storeWordLines(*store, 800, [](int) { return "gone"; });
    const auto newestRemoved = store->historyHighWatermark("gone").value();
    ASSERT_TRUE(store->setRemovalMode(Store::RemovalMode::bulk));
    removeAll("gone");
    open(path());
    EXPECT_TRUE(store->searchRebuildOwing());
    std::int64_t newest = 0;
    for (int i = 0; i < 5; ++i) newest = append("kept", "a newer line " + std::to_string(i));
    EXPECT_GT(newest, newestRemoved);
    for (const auto& word : words["gone"]) ASSERT_EQ(found(word), "") << word;
    purge();
    EXPECT_EQ(found("newer"), std::to_string(newest - 4) + "," + std::to_string(newest - 3) + "," +
                                  std::to_string(newest - 2) + "," + std::to_string(newest - 1) + "," +
                                  std::to_string(newest));
}

}  // namespace
}  // namespace velkin::store

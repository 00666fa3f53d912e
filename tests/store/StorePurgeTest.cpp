#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/model/NetworkConfiguration.h"
#include "core/store/Store.h"
#include "store/StoreRemovalRoads.h"
#include "store/StoreTestSupport.h"

namespace velkin::store {
namespace {

using testing::RawDatabase;
using testing::TemporaryFolder;

class StorePurgeTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    void open() {
        raw.reset();
        store.reset();
        auto opened = Store::open(folder.file("history.sqlite3"));
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        raw = std::make_unique<RawDatabase>(folder.file("history.sqlite3"));
    }

    // Each call commits on its own, so that the index gains a segment per call.
    void addMessage(const std::string& scope, const std::string& text) {
        raw->execute("INSERT INTO messages(scope, sender, text, time, outgoing, delivery) VALUES('" + scope +
                     "', 'alice', '" + text + "', '2026-01-01T00:00:00.000Z', 0, 'received')");
        raw->execute("INSERT INTO message_search(rowid, plain_text) SELECT id, text FROM messages WHERE id = "
                     "last_insert_rowid()");
    }
    std::string matches(const std::string& word) {
        return raw->value("SELECT count(*) FROM message_search WHERE message_search MATCH '" + word + "'");
    }
    std::string automerge() { return raw->value("SELECT v FROM message_search_config WHERE k = 'automerge'"); }
    // Rebuild steps, each as short as a step can be, until nothing is owed.
    int rebuildSteps() {
        int steps = 0;
        while (true) {
            auto more = store->rebuildSearchIndexStep([] { return true; });
            EXPECT_TRUE(more) << more.error().description;
            if (!more || !*more || ++steps > 1000) return steps;
        }
    }

    TemporaryFolder folder;
    std::unique_ptr<Store> store;
    std::unique_ptr<RawDatabase> raw;
};

TEST_F(StorePurgeTest, ANewFileDropsADeletedLinesWordsAtTheDeletionAndOwesNoRebuild) {
    for (int i = 0; i < 20; ++i) addMessage("chan", "line " + std::to_string(i) + (i % 2 ? " odd" : ""));
    addMessage("chan", "the word quarkleberry once");
    raw->execute("DELETE FROM messages WHERE text LIKE '%quarkleberry%' OR id % 4 = 0");
    EXPECT_EQ(rebuildSteps(), 0);
    EXPECT_FALSE(store->searchRebuildOwing());
    EXPECT_TRUE(store->truncateWriteAheadLog());
    EXPECT_FALSE(testing::databaseFilesHold(folder.file("history.sqlite3"), "quarkleberry"));
    EXPECT_EQ(raw->value("SELECT count(*) FROM message_search WHERE message_search MATCH 'odd'"), "5");
    EXPECT_EQ(raw->value("SELECT count(*) FROM message_search WHERE message_search MATCH 'line'"), "15");
}

TEST_F(StorePurgeTest, AFileIndexedBeforeOwesTheIndexWrittenAfreshUntilItIsDoneAcrossARestart) {
    // An index as older programs left it: deleted lines' words marked, not removed.
    raw->execute("INSERT INTO message_search(message_search, rank) VALUES('secure-delete', 0)");
    for (int i = 0; i < 20; ++i) addMessage("chan", "line " + std::to_string(i) + (i % 2 ? " odd" : ""));
    addMessage("chan", "the word quarkleberry once");
    raw->execute("DELETE FROM messages WHERE text LIKE '%quarkleberry%' OR id % 4 = 0");
    raw->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(testing::databaseFilesHold(folder.file("history.sqlite3"), "quarkleberry"));

    open();
    EXPECT_TRUE(store->searchRebuildOwing());
    EXPECT_EQ(raw->value("SELECT v FROM message_search_config WHERE k = 'secure-delete'"), "1");
    // A stop before the rebuild is through leaves it owed.
    ASSERT_TRUE(store->rebuildSearchIndexStep([] { return true; }).value());
    open();
    EXPECT_TRUE(store->searchRebuildOwing());
    rebuildSteps();
    EXPECT_FALSE(store->searchRebuildOwing());
    EXPECT_EQ(rebuildSteps(), 0);
    EXPECT_TRUE(store->truncateWriteAheadLog());
    EXPECT_FALSE(testing::databaseFilesHold(folder.file("history.sqlite3"), "arkleberry"));
    EXPECT_EQ(raw->value("SELECT count(*) FROM message_search WHERE message_search MATCH 'odd'"), "5");
    EXPECT_EQ(raw->value("SELECT count(*) FROM message_search WHERE message_search MATCH 'line'"), "15");
    raw->execute("INSERT INTO message_search(message_search) VALUES('integrity-check')");
    open();
    EXPECT_FALSE(store->searchRebuildOwing());

    // The merge an earlier program's bulk removal left owed is paid the same way.
    raw->execute("CREATE TABLE search_merge_owed (id INTEGER PRIMARY KEY CHECK (id = 1))");
    open();
    EXPECT_EQ(raw->value("SELECT count(*) FROM sqlite_master WHERE name = 'search_merge_owed'"), "0");
    EXPECT_TRUE(store->searchRebuildOwing());
    EXPECT_GT(rebuildSteps(), 0);
    EXPECT_EQ(raw->value("SELECT count(*) FROM message_search WHERE message_search MATCH 'line'"), "15");
    open();
    EXPECT_FALSE(store->searchRebuildOwing());
}

// An index an earlier design wrote may hold words of removed lines whatever the file records:
// that design's bulk removal switched secure-delete off, so that its deletions left delete
// markers, and dropped the merge it owed after a merge step that wrote nothing; the rebuild of
// the design after it indexed a deleted line by its placeholder, also in a new index it left
// under way. The file records which design last wrote its index, and one without that record
// owes the rebuild, once, which the daemon's start takes up.
class StorePurgeEarlierDesignTest : public StorePurgeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StorePurgeEarlierDesignTest, AFileWhoseIndexAnEarlierDesignWroteOwesTheRebuildOnce) {
    const bool rebuildUnderWay = GetParam();
    for (int i = 0; i < 20; ++i) addMessage("chan", "line " + std::to_string(i));
    addMessage("chan", "the word quarkleberry once");
    raw->execute("INSERT INTO message_search(message_search, rank) VALUES('secure-delete', 0)");
    raw->execute("DELETE FROM messages WHERE text LIKE '%quarkleberry%'");
    raw->execute("INSERT INTO message_search(message_search, rank) VALUES('secure-delete', 1)");
    addMessage("chan", "Message deleted");
    raw->execute("UPDATE messages SET kind = 'redacted' WHERE text = 'Message deleted'");
    if (rebuildUnderWay) {
        raw->execute("CREATE TABLE search_rebuild (id INTEGER PRIMARY KEY CHECK (id = 1), through INTEGER NOT NULL)");
        raw->execute("CREATE VIRTUAL TABLE message_search_next USING fts5(plain_text, tokenize = 'unicode61 "
                     "remove_diacritics 2')");
        raw->execute("INSERT INTO message_search_next(rowid, plain_text) SELECT id, text FROM messages");
        raw->execute("INSERT INTO search_rebuild(id, through) VALUES(1, (SELECT MAX(id) FROM messages))");
    }
    raw->execute("DROP TABLE search_index_design");
    raw->execute("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(testing::databaseFilesHold(folder.file("history.sqlite3"), "quarkleberry"));
    ASSERT_EQ(matches("deleted"), "1");

    open();
    EXPECT_TRUE(store->purgeOwing());
    {
        testing::RemovalRoads roads(*store);
        ASSERT_TRUE(roads.finishPurge());
    }
    EXPECT_FALSE(store->purgeOwing());
    EXPECT_FALSE(testing::databaseFilesHold(folder.file("history.sqlite3"), "arkleberry"));
    EXPECT_EQ(matches("deleted"), "0");
    EXPECT_EQ(matches("line"), "20");
    EXPECT_EQ(testing::integrityFailures(folder.file("history.sqlite3")), "");
    open();
    EXPECT_FALSE(store->purgeOwing());
}

INSTANTIATE_TEST_SUITE_P(Rebuild, StorePurgeEarlierDesignTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "UnderWay" : "NoneUnderWay"; });

// An earlier program's deletions may have left the index's pages wrong in ways that only
// writing it anew clears; the stand-in here is an index that disagrees with a stored text.
TEST_F(StorePurgeTest, AnEarlierProgramsFileHasItsIndexWrittenAnewAtItsFirstOpeningOnly) {
    for (int i = 0; i < 15; ++i) addMessage("chan", "line " + std::to_string(i));
    auto breakIndex = [&] { raw->execute("UPDATE message_search_content SET c0 = 'zebra line' WHERE id = 3"); };
    auto zebras = [&] { return raw->value("SELECT count(*) FROM message_search WHERE message_search MATCH 'zebra'"); };

    // Written by this program: nothing to rebuild, however the index looks.
    open();
    breakIndex();
    open();
    EXPECT_EQ(zebras(), "0");

    // A file from before: no record of the rebuild, and a merge still owed.
    raw->execute("DROP TABLE search_index_rebuilt");
    raw->execute("CREATE TABLE search_merge_owed (id INTEGER PRIMARY KEY CHECK (id = 1))");
    open();
    EXPECT_EQ(zebras(), "1");
    EXPECT_EQ(raw->value("SELECT count(*) FROM message_search WHERE message_search MATCH 'line'"), "15");
    EXPECT_EQ(raw->value("SELECT count(*) FROM sqlite_master WHERE name = 'search_index_rebuilt'"), "1");
    EXPECT_FALSE(store->searchRebuildOwing());
    // The old index's pages sit in the log until the purge empties it.
    EXPECT_TRUE(store->purgeOwing());

    raw->execute("UPDATE message_search_content SET c0 = 'line 2' WHERE id = 3");
    open();
    EXPECT_EQ(zebras(), "1");
}

// A run that ended before its log was emptied (killed, or stopped while another process
// read) may have left deleted text in the log and, not yet copied over, in the file.
TEST_F(StorePurgeTest, AnOpeningThatFindsTheLogWithPagesOwesAPurgeUntilTheLogIsEmptied) {
    EXPECT_FALSE(store->purgeOwing());
    addMessage("chan", "a line");
    // Closed cleanly, the last connection empties the log itself.
    open();
    EXPECT_FALSE(store->purgeOwing());

    addMessage("chan", "another line");
    const auto left = folder.file("left.sqlite3");
    std::filesystem::copy_file(folder.file("history.sqlite3"), left);
    std::filesystem::copy_file(folder.file("history.sqlite3-wal"), left + "-wal");
    raw.reset();
    store.reset();
    auto opened = Store::open(left);
    ASSERT_TRUE(opened) << opened.error().description;
    EXPECT_TRUE((*opened)->purgeOwing());
    EXPECT_FALSE((*opened)->searchRebuildOwing());
    EXPECT_TRUE((*opened)->truncateWriteAheadLog());
    EXPECT_FALSE((*opened)->purgeOwing());
}

TEST_F(StorePurgeTest, ErasureTurnsAutomaticMergesOffUntilItsQueueIsEmptyAcrossARestart) {
    model::NetworkConfiguration keep;
    keep.id = "keep";
    keep.host = "irc.example.org";
    keep.nick = "alice";
    for (int i = 0; i < 3; ++i) addMessage("chan", "line");
    ASSERT_TRUE(store->removeNetwork("net", {"chan"}, {keep}));
    EXPECT_EQ(automerge(), "<none>");

    ASSERT_TRUE(store->eraseQueuedHistory(1).value());
    EXPECT_EQ(automerge(), "0");
    // Stopped half-way: the next run goes on with merges still off.
    open();
    ASSERT_TRUE(store->eraseQueuedHistory(1).value());
    EXPECT_EQ(automerge(), "0");
    while (store->eraseQueuedHistory(1).value()) {
    }
    EXPECT_EQ(automerge(), "4");
    EXPECT_EQ(raw->value("SELECT count(*) FROM message_search"), "0");
}

TEST_F(StorePurgeTest, RemovalTurnsAutomaticMergesOffUntilItsLastBatchOrTheNextOpening) {
    for (int i = 0; i < 5; ++i) addMessage("chan", "line");
    const Store::HistoryRemovalFilter clear{"chan", 5, std::nullopt};
    EXPECT_EQ(store->historyRemovalCount(clear).value(), 5);
    EXPECT_EQ(store->removeHistoryBatch(clear, 2).value().lines, 2);
    EXPECT_EQ(automerge(), "0");
    // Cut short by a stop: nothing resumes a removal, so the next opening switches them on.
    open();
    EXPECT_EQ(automerge(), "4");
    EXPECT_EQ(store->removeHistoryBatch(clear, 2).value().lines, 2);
    EXPECT_EQ(automerge(), "0");
    EXPECT_EQ(store->removeHistoryBatch(clear, 2).value().lines, 1);
    EXPECT_EQ(automerge(), "4");
    EXPECT_EQ(store->historyRemovalCount(clear).value(), 0);
    EXPECT_EQ(raw->value("SELECT count(*) FROM message_search WHERE message_search MATCH 'line'"), "0");
}

// A clean-up or retention pass stopped at any point has dropped the words of every line
// it removed: nothing waits for a rebuild, which on a large index takes longer than removed
// text may stay.
TEST_F(StorePurgeTest, RemovalDropsItsLinesWordsAtEachBatchAndOwesNoRebuild) {
    const auto secureDelete = [&] { return raw->value("SELECT v FROM message_search_config WHERE k = 'secure-delete'"); };
    for (int i = 0; i < 6; ++i) addMessage("chan", "line " + std::to_string(i));
    addMessage("chan", "the word quarkleberry once");
    for (int i = 0; i < 3; ++i) addMessage("chan", "line after " + std::to_string(i));
    addMessage("other", "kept line");
    const Store::HistoryRemovalFilter clear{"chan", 10, std::nullopt};
    for (int batch = 0; batch < 3; ++batch) EXPECT_EQ(store->removeHistoryBatch(clear, 3).value().lines, 3);
    EXPECT_EQ(secureDelete(), "1");
    EXPECT_FALSE(store->searchRebuildOwing());
    EXPECT_FALSE(store->purgeOwing());
    // The write-ahead log is all that still holds the line.
    ASSERT_TRUE(store->truncateWriteAheadLog());
    EXPECT_FALSE(testing::databaseFilesHold(folder.file("history.sqlite3"), "quarkleberry"));
    // Stopped before the last batch.
    open();
    EXPECT_FALSE(store->purgeOwing());
    EXPECT_EQ(store->removeHistoryBatch(clear, 3).value().lines, 1);
    EXPECT_EQ(rebuildSteps(), 0);
    EXPECT_EQ(matches("line"), "1");
    EXPECT_EQ(matches("kept"), "1");
}

// Deleting lines between kept ones makes SQLite rebalance the pages of the lines' tables,
// which moves the kept rows about within their pages and between them: the bytes a move
// leaves behind must not keep an older copy of a row deleted since. Which leftovers appear
// depends on the pattern; each case left some in SQLite as released.
struct ScatteredRemoval {
    std::string name;
    int keepEvery = 1;
    enum class Kind { erasure, removal } kind = Kind::erasure;
};
void PrintTo(const ScatteredRemoval& c, std::ostream* out) { *out << c.name; }

class StorePurgeScatteredTest : public StorePurgeTest, public ::testing::WithParamInterface<ScatteredRemoval> {};

TEST_P(StorePurgeScatteredTest, RemovedLinesBetweenKeptOnesLeaveNoWordInTheFiles) {
    const auto& removal = GetParam();
    constexpr int count = 6000;
    auto words = testing::storeWordLines(*store, count, [&](int i) { return i % removal.keepEvery == 0 ? "kept" : "gone"; });
    if (removal.kind == ScatteredRemoval::Kind::erasure) {
        model::NetworkConfiguration keep;
        keep.id = "keep";
        keep.host = "irc.example.org";
        keep.nick = "alice";
        ASSERT_TRUE(store->removeNetwork("net", {"gone"}, {keep}));
        while (store->eraseQueuedHistory(Store::erasureBatchLines).value()) {
        }
    } else {
        const Store::HistoryRemovalFilter clear{"gone", count, std::nullopt};
        while (store->removeHistoryBatch(clear, Store::removalBatchLines).value().more) {
        }
    }
    ASSERT_EQ(rebuildSteps(), 0);
    ASSERT_TRUE(store->truncateWriteAheadLog());

    EXPECT_EQ(testing::wordsInDatabaseFiles(folder.file("history.sqlite3"), words["gone"]), std::set<std::string>{});
    EXPECT_EQ(raw->value("SELECT count(*) FROM message_search"), std::to_string(words["kept"].size()));
    for (int i = 0; i < count; i += 50 * removal.keepEvery) EXPECT_EQ(matches(testing::uniqueWord(i)), "1") << i;
}

const ScatteredRemoval scatteredRemovals[] = {
    {"ErasedKeepingEveryTenth", 10, ScatteredRemoval::Kind::erasure},
    {"RemovedKeepingEveryFifth", 5, ScatteredRemoval::Kind::removal},
};

INSTANTIATE_TEST_SUITE_P(Removals, StorePurgeScatteredTest, ::testing::ValuesIn(scatteredRemovals),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkin::store

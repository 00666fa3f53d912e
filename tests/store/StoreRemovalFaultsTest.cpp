// What a bulk removal (one of more lines than a batch takes) must leave behind, case by case:
// once its purge is through, no word of a removed or deleted line in the file or its
// companions, also after a clean stop, the next start or a kill; and an index whose lines were
// re-indexed during it still passes its integrity check when they are deleted later.

#include <memory>
#include <optional>
#include <random>
#include <functional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/HistorySearch.h"
#include "core/store/Store.h"
#include "store/StoreRemovalRoads.h"
#include "store/StoreTestSupport.h"

namespace velkin::store {
namespace {

using testing::RemovalRoads;

// Seventeen letters no other line holds: the scan looks for its last ten.
constexpr const char* oneWord = "quillworthbrambly";
constexpr const char* faultsNetwork = "2b7e4c1a-6d3f-4e58-9a0b-1c2d3e4f5a6b";

class StoreRemovalFaultsTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }
    void TearDown() override { close(); }

    std::string path() const { return folder.file("history.sqlite3"); }
    void open() {
        close();
        auto opened = Store::open(path());
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        roads = std::make_unique<RemovalRoads>(*store);
    }
    void close() {
        roads.reset();
        store.reset();
    }

    // Lines stored `perCommit` to a commit, line i with `textOf(i)` and server id scope + i.
    std::vector<std::int64_t> storeLines(const std::string& scope, int count,
                                         const std::function<std::string(int)>& textOf, int perCommit = 100) {
        std::vector<std::int64_t> ids;
        for (int i = 0; i < count; ++i) {
            if (i % perCommit == 0) {
                EXPECT_TRUE(store->beginGroup());
            }
            MessageAppend line;
            line.scope = scope;
            line.sender = "bob";
            line.text = textOf(i);
            line.time = "2026-01-01T00:00:00.000Z";
            line.reference = model::IRCMessageReference::validated(scope + std::to_string(i), std::nullopt, "bob",
                                                                   scope, std::nullopt);
            auto stored = store->appendMessage(line);
            EXPECT_TRUE(stored) << stored.error().description;
            if (stored) ids.push_back(stored->id);
            if (i % perCommit == perCommit - 1 || i == count - 1) {
                EXPECT_TRUE(store->commitGroup());
            }
        }
        return ids;
    }
    // A word of sixteen letters for line i, no other line's: neighbours in the index share a
    // few first letters, never its last ten, which the scan looks for.
    static std::string longWord(int i) {
        std::mt19937_64 letters(static_cast<std::uint64_t>(i) * 7919 + 17);
        std::string word;
        for (int n = 0; n < 16; ++n) word += static_cast<char>('a' + letters() % 26);
        return word;
    }
    static std::string wordLine(int i) { return "about " + longWord(i) + " and more"; }
    static std::set<std::string> wordsOf(int first, int count) {
        std::set<std::string> words;
        for (int i = first; i < first + count; ++i) words.insert(longWord(i));
        return words;
    }
    // A small history of a few dozen lines in two channels.
    void smallHistory() {
        storeLines("#one", 24, [](int i) { return wordLine(100'000 + i); });
        storeLines("#two", 18, [](int i) { return wordLine(200'000 + i); });
    }
    Store::HistoryRemovalFilter clearing(const std::string& scope) {
        return {scope, store->historyHighWatermark(scope).value(), std::nullopt};
    }
    void finish(const Future<void>& removed) {
        ASSERT_TRUE(roads->finish(removed));
        ASSERT_TRUE(*removed.peek()) << removed.peek()->error().description;
    }
    std::string redact(const std::string& scope, int line) {
        auto redacted = store->applyMessageRedaction(scope, scope + std::to_string(line), "op",
                                                     "2026-01-01T00:00:01.000Z", std::nullopt);
        EXPECT_TRUE(redacted && *redacted);
        return redacted && *redacted ? (*redacted)->text : std::string();
    }

    // The ids a search of `text` finds in the conversations named, newest first.
    std::vector<std::int64_t> searched(const std::string& text, const std::vector<std::string>& scopes) {
        HistorySearchQuery query;
        query.expression = HistorySearchQuery::matchExpression(text);
        query.limit = 100;
        std::vector<HistorySearchScope> within;
        for (const auto& scope : scopes) within.push_back({faultsNetwork, scope});
        auto page = store->search(query, within);
        EXPECT_TRUE(page) << page.error().description;
        std::vector<std::int64_t> ids;
        if (page)
            for (const auto& result : page->results) ids.push_back(result.message.id);
        return ids;
    }
    // Each word of a deleted line's placeholder text, and the whole text as a phrase.
    static std::vector<std::string> searchesOf(const std::string& placeholder) {
        std::vector<std::string> texts{"\"" + placeholder + "\""};
        std::istringstream words(placeholder);
        for (std::string word; words >> word;) texts.push_back(word);
        return texts;
    }

    testing::TemporaryFolder folder;
    std::unique_ptr<Store> store;
    std::unique_ptr<RemovalRoads> roads;
};

// A deleted line keeps a placeholder in place of its text, which no search finds: not after a
// bulk removal of other lines writes the index afresh from the stored lines, whether the line
// was deleted before the removal, during it or during the rebuild, nor after the next start.
TEST_F(StoreRemovalFaultsTest, ADeletedLinesPlaceholderIsFoundByNoSearchAfterABulkRemoval) {
    smallHistory();
    storeLines("#big", 601, [](int i) { return wordLine(i); });
    const auto placeholder = redact("#one", 3);
    ASSERT_FALSE(placeholder.empty());
    const std::vector<std::string> kept{"#one", "#two"};
    for (const auto& text : searchesOf(placeholder))
        EXPECT_EQ(searched(text, kept), std::vector<std::int64_t>{}) << text << " before the removal";

    auto removed = roads->remove(clearing("#big"));
    roads->turn();
    ASSERT_FALSE(removed.peek()) << "the removal is under way";
    redact("#one", 4);
    bool duringRebuild = false;
    testing::RawDatabase raw(path());
    for (int turns = 0; turns < RemovalRoads::turnLimit && !(removed.peek() && !roads->purging()); ++turns) {
        roads->turn();
        if (!duringRebuild && raw.value("SELECT count(*) FROM sqlite_master WHERE name = 'message_search_next'") == "1") {
            redact("#two", 2);
            duringRebuild = true;
        }
    }
    ASSERT_TRUE(removed.peek() && *removed.peek());
    EXPECT_TRUE(duringRebuild) << "the purge wrote no index beside the old one for the test to look at";
    for (const auto& text : searchesOf(placeholder))
        EXPECT_EQ(searched(text, kept), std::vector<std::int64_t>{}) << text << " after the purge";
    open();
    ASSERT_TRUE(roads->finishPurge());
    for (const auto& text : searchesOf(placeholder))
        EXPECT_EQ(searched(text, kept), std::vector<std::int64_t>{}) << text << " after the next start";
    EXPECT_EQ(searched("about", kept).size(), 39u) << "the kept lines are found";
}

// A conversation whose lines all carry one word, cleared in bulk: its deletions write the
// word's doclist of deletions, which must not outlive the purge. A few dozen lines in two
// channels before it, all stored 25 to a commit, give the index the segments where a full merge
// of them left that doclist in place.
TEST_F(StoreRemovalFaultsTest, AClearedConversationsSharedWordIsGoneAfterThePurgeAndTheNextStart) {
    storeLines("#one", 40, [](int i) { return "hello there " + testing::uniqueWord(i); }, 25);
    storeLines("#two", 40, [](int i) { return "good day " + testing::uniqueWord(1000 + i); }, 25);
    storeLines("#big", 1200, [](int i) { return "line " + std::to_string(i % 7) + " " + oneWord; }, 25);
    finish(roads->remove(clearing("#big")));
    EXPECT_EQ(testing::wordTailsInDatabaseFiles(path(), {oneWord}), std::set<std::string>{}) << "after the purge";
    EXPECT_EQ(testing::integrityFailures(path()), "");

    open();
    ASSERT_TRUE(roads->finishPurge());
    close();
    EXPECT_EQ(testing::wordTailsInDatabaseFiles(path(), {oneWord}), std::set<std::string>{})
        << "after a clean stop and the next start";
    EXPECT_EQ(testing::integrityFailures(path()), "");
}

// A line re-indexed (its entry deleted and written again) while a bulk removal runs, and
// deleted exactly afterwards, by a received deletion or a clean-up that one batch takes.
struct ReindexedCase {
    std::string name;
    bool redactedDuring;  // the re-indexing is a deletion of its text, else an edit
    bool removedAfter;    // the exact deletion is a clean-up of it, else a received deletion
};
void PrintTo(const ReindexedCase& c, std::ostream* out) { *out << c.name; }

class StoreRemovalReindexedTest : public StoreRemovalFaultsTest, public ::testing::WithParamInterface<ReindexedCase> {};

TEST_P(StoreRemovalReindexedTest, ALineReindexedDuringABulkRemovalAndDeletedLaterKeepsTheIndexWhole) {
    const auto& param = GetParam();
    smallHistory();
    storeLines("#side", 30, [](int i) { return wordLine(300'000 + i); });
    storeLines("#big", 1500, [](int i) { return wordLine(i); });
    auto removed = roads->remove(clearing("#big"));
    for (int turn = 0; turn < 3; ++turn) roads->turn();
    ASSERT_FALSE(removed.peek()) << "the removal is under way";
    if (param.redactedDuring) {
        redact("#side", 0);
    } else {
        auto edited = store->applyMessageEdit("#side", "#side0", "about " + longWord(400'000) + " and more",
                                              "bob", "2026-01-01T00:00:01.000Z", std::nullopt);
        ASSERT_TRUE(edited && *edited);
    }
    if (param.redactedDuring) {
        ASSERT_TRUE(roads->purgeBetweenTurns());
    }
    finish(removed);
    if (param.removedAfter) {
        auto once = roads->remove({std::string("#side"), store->historyHighWatermark("#side").value() - 29, {}});
        finish(once);
        ASSERT_EQ(store->historyUsage("#side").value().count, 29);
    } else if (!param.redactedDuring) {
        redact("#side", 0);
        roads->requestPurge();
        ASSERT_TRUE(roads->finishPurge());
    }
    EXPECT_EQ(testing::integrityFailures(path()), "");
    close();
    EXPECT_EQ(testing::integrityFailures(path()), "") << "after a clean stop";
}

const ReindexedCase reindexedCases[] = {
    {"EditedThenDeleted", false, false},
    {"EditedThenRemoved", false, true},
    {"DeletedThenRemoved", true, true},
};
INSTANTIATE_TEST_SUITE_P(Deletions, StoreRemovalReindexedTest, ::testing::ValuesIn(reindexedCases),
                         [](const auto& info) { return info.param.name; });

// The checksum broke because one row was deleted in both of FTS5's modes: no index in the
// file, the one searches read or one written beside it, is ever in the mode that only marks
// a deletion, at any turn of a bulk removal or of the purge after it.
TEST_F(StoreRemovalFaultsTest, NoIndexIsEverLeftToMarkDeletionsDuringABulkRemovalOrItsPurge) {
    smallHistory();
    storeLines("#big", 1500, [](int i) { return wordLine(i); });
    testing::RawDatabase raw(path());
    // The indexes whose secure-delete is not on (FTS5's default is off), with their setting.
    const auto notOn = [&] {
        std::string off;
        for (const auto& table : raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name GLOB "
                                          "'message_search*_config'")) {
            const auto setting = raw.value("SELECT v FROM " + table[0] + " WHERE k = 'secure-delete'");
            if (setting != "1") off += table[0] + "=" + setting + " ";
        }
        return off;
    };
    EXPECT_EQ(notOn(), "");
    auto removed = roads->remove(clearing("#big"));
    bool besideSeen = false;
    for (int turns = 0; turns < RemovalRoads::turnLimit && !(removed.peek() && !roads->purging()); ++turns) {
        roads->turn();
        ASSERT_EQ(notOn(), "") << "at turn " << turns;
        besideSeen = besideSeen || raw.value("SELECT count(*) FROM sqlite_master WHERE name = "
                                             "'message_search_next_config'") == "1";
    }
    ASSERT_TRUE(removed.peek() && *removed.peek());
    EXPECT_FALSE(roads->purging());
    EXPECT_TRUE(besideSeen) << "the purge wrote no index beside the old one for the test to look at";
}

// Outside a bulk removal a received deletion leaves no copy of the text once the purge it asks
// for is through (the index drops the words at once, the purge empties the log): during one
// it leaves none either, while the removal goes on.
TEST_F(StoreRemovalFaultsTest, ADeletionDuringABulkRemovalLeavesNoCopyOnceItsPurgeIsThrough) {
    smallHistory();
    storeLines("#side", 30, [](int i) { return wordLine(300'000 + i); });
    storeLines("#big", 3000, [](int i) { return wordLine(i); });
    auto removed = roads->remove(clearing("#big"));
    for (int turn = 0; turn < 3; ++turn) roads->turn();
    ASSERT_FALSE(removed.peek()) << "the removal is under way";
    redact("#side", 7);
    ASSERT_TRUE(roads->purgeBetweenTurns());
    EXPECT_EQ(testing::wordTailsInDatabaseFiles(path(), {longWord(300'007)}), std::set<std::string>{});
    finish(removed);
    EXPECT_EQ(testing::wordTailsInDatabaseFiles(path(), wordsOf(0, 3000)), std::set<std::string>{});
}

// A kill while a bulk removal runs; the next start applies it again and stops cleanly.
class StoreRemovalKilledTest : public StoreRemovalFaultsTest, public ::testing::WithParamInterface<int> {};

TEST_P(StoreRemovalKilledTest, AKillDuringABulkRemovalThenTheRemovalAgainLeavesNoRemovedWord) {
    const int turns = GetParam();
    smallHistory();
    storeLines("#big", 3000, [](int i) { return wordLine(i); });
    const auto filter = clearing("#big");
    close();
    testing::runKilledChild([&] {
        auto opened = Store::open(path());
        if (!opened) return false;
        RemovalRoads child(**opened);
        auto removed = child.remove(filter);
        for (int turn = 0; turn < turns; ++turn) child.turn();
        return !removed.peek();
    });
    open();
    ASSERT_TRUE(roads->finishPurge());
    finish(roads->remove(filter));
    EXPECT_EQ(store->historyUsage("#big").value().count, 0);
    close();
    EXPECT_EQ(testing::wordTailsInDatabaseFiles(path(), wordsOf(0, 3000)), std::set<std::string>{});
    EXPECT_EQ(testing::integrityFailures(path()), "");
}

INSTANTIATE_TEST_SUITE_P(AfterTurns, StoreRemovalKilledTest, ::testing::Values(2, 7));

}  // namespace
}  // namespace velkin::store

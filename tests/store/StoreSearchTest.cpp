#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/StoreMessageFixture.h"

namespace velkin::store {
namespace {

using testing::Failure;
using testing::failure;
using testing::StoreMessageFixture;

class StoreSearchTest : public StoreMessageFixture {
protected:
    static constexpr const char* network = "0c1d2e3f-4a5b-4c6d-8e7f-000000000001";

    std::vector<HistorySearchScope> scopes(model::IRCCaseMapping mapping = model::IRCCaseMapping::rfc1459) {
        return {{network, channel, mapping}, {network, otherChannel, mapping}};
    }

    // Ids of the hits of a user's search text, newest first.
    std::vector<std::int64_t> find(const std::string& text, int limit = 50,
                                   std::optional<std::int64_t> before = std::nullopt,
                                   std::optional<std::string> sender = std::nullopt,
                                   std::optional<std::vector<HistorySearchScope>> within = std::nullopt) {
        HistorySearchQuery query;
        query.expression = HistorySearchQuery::matchExpression(text);
        query.limit = limit;
        query.before = before;
        query.sender = std::move(sender);
        auto page = store->search(query, within ? *within : scopes());
        EXPECT_TRUE(page) << text << ": " << page.error().description;
        std::vector<std::int64_t> ids;
        if (page)
            for (const auto& result : page->results) ids.push_back(result.message.id);
        return ids;
    }

    using Ids = std::vector<std::int64_t>;
};

TEST_F(StoreSearchTest, FindsEveryWordOrTheWholePhrase) {
    auto quickBrown = appendText("the quick brown fox");
    auto brownQuick = appendText("brown dogs are quick");
    appendText("quick only");
    auto elsewhere = appendText("Quick, brown!", otherChannel);

    EXPECT_EQ(find("quick brown"), (Ids{elsewhere, brownQuick, quickBrown}));
    EXPECT_EQ(find("\"quick brown\""), (Ids{elsewhere, quickBrown}));
    EXPECT_EQ(find("nothing"), Ids{});
}

TEST_F(StoreSearchTest, PunctuationAndEmojiBetweenWordsDoNotEmptyTheSearch) {
    auto rock = appendText("rock & roll tonight");
    auto funny = appendText("haha \xf0\x9f\x98\x82 so funny");
    appendText("rock concert");

    EXPECT_EQ(find("rock & roll"), Ids{rock});
    EXPECT_EQ(find("haha \xf0\x9f\x98\x82"), Ids{funny});
    EXPECT_EQ(find("funny :)"), Ids{funny});
    // Nothing but symbols still finds nothing, rather than everything.
    EXPECT_EQ(find("& \xf0\x9f\x98\x82"), Ids{});
}

TEST_F(StoreSearchTest, ResultsCarryNetworkConversationAndTheStoredLine) {
    auto stored = append(line("hello world", otherChannel));
    HistorySearchQuery query;
    query.expression = HistorySearchQuery::matchExpression("world");
    auto page = store->search(query, scopes());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->apiVersion, 2);
    ASSERT_EQ(page->results.size(), 1u);
    EXPECT_EQ(page->results[0].networkId, network);
    EXPECT_EQ(page->results[0].conversationId, otherChannel);
    EXPECT_EQ(page->results[0].message, stored);
}

TEST_F(StoreSearchTest, PagesBackwardsWithLimitAndBefore) {
    auto a = appendText("match one");
    auto b = appendText("match two");
    auto c = appendText("match three");

    HistorySearchQuery query;
    query.expression = "\"match\"";
    query.limit = 2;
    auto first = store->search(query, scopes()).value();
    EXPECT_TRUE(first.hasMore);
    ASSERT_EQ(first.results.size(), 2u);
    EXPECT_EQ(first.results[1].message.id, b);

    query.before = b;
    auto rest = store->search(query, scopes()).value();
    EXPECT_FALSE(rest.hasMore);
    ASSERT_EQ(rest.results.size(), 1u);
    EXPECT_EQ(rest.results[0].message.id, a);

    EXPECT_EQ(find("match", 3), (Ids{c, b, a}));
    EXPECT_EQ(find("match", 50, c), (Ids{b, a}));
}

TEST_F(StoreSearchTest, ScopesLimitWhereItLooks) {
    appendText("secret here");
    auto there = appendText("secret there", otherChannel);
    EXPECT_EQ(find("secret", 50, std::nullopt, std::nullopt,
                   std::vector<HistorySearchScope>{{network, otherChannel, model::IRCCaseMapping::ascii}}),
              Ids{there});

    HistorySearchQuery query;
    query.expression = "\"secret\"";
    auto none = store->search(query, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->results.empty());
    EXPECT_FALSE(none->hasMore);
}

TEST_F(StoreSearchTest, SenderMatchesUnderTheConversationsCaseMapping) {
    auto append = line("hello from braces");
    append.sender = "nick{x}";
    auto id = StoreMessageFixture::append(append).id;

    EXPECT_EQ(find("hello", 50, std::nullopt, "NICK[X]"), Ids{id});
    EXPECT_EQ(find("hello", 50, std::nullopt, "NICK{X}", scopes(model::IRCCaseMapping::ascii)), Ids{id});
    EXPECT_EQ(find("hello", 50, std::nullopt, "NICK[X]", scopes(model::IRCCaseMapping::ascii)), Ids{});
    EXPECT_EQ(find("hello", 50, std::nullopt, "someone"), Ids{});
}

TEST_F(StoreSearchTest, IndexesTheVisibleTextOnly) {
    auto action = appendText("\x01" "ACTION dances wildly\x01");
    auto coloured = appendText("\x03" "04warn\x03" "ing\x02 bold");
    EXPECT_EQ(find("dances"), Ids{action});
    EXPECT_EQ(find("ACTION"), Ids{});
    EXPECT_EQ(find("warning bold"), Ids{coloured});
    EXPECT_EQ(raw->value("SELECT plain_text FROM message_search WHERE rowid = " + std::to_string(action)),
              "dances wildly");
}

// The user's words are only ever literal words: operators of the index's query language
// typed into a search find those words, never change what the search means.
struct HostileCase {
    const char* name;
    std::string text;
    std::vector<int> hits;  // positions in the corpus below
};

class StoreSearchHostileTest : public StoreSearchTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(StoreSearchHostileTest, TreatsSyntaxAsWords) {
    const std::vector<std::string> corpus = {
        "foobar is long",           // 0
        "foo alone",                // 1
        "alpha beta",               // 2
        "near alpha beta",          // 3
        "alpha gamma",              // 4
        "alpha or gamma",           // 5
        "secret in the plain text", // 6
        "she said \"hi\" twice",    // 7
    };
    std::vector<std::int64_t> ids;
    for (const auto& text : corpus) ids.push_back(appendText(text));

    Ids expected;
    for (auto it = GetParam().hits.rbegin(); it != GetParam().hits.rend(); ++it) expected.push_back(ids[*it]);
    EXPECT_EQ(find(GetParam().text), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, StoreSearchHostileTest,
    ::testing::Values(HostileCase{"PrefixStar", "foo*", {1}},
                      HostileCase{"LoneStar", "*", {}},
                      HostileCase{"Near", "NEAR(alpha beta)", {3}},
                      HostileCase{"Or", "alpha OR gamma", {5}},
                      HostileCase{"Not", "alpha NOT beta", {}},
                      HostileCase{"ColumnFilter", "plain_text:secret", {}},
                      HostileCase{"Caret", "^alpha", {2, 3, 4, 5}},
                      HostileCase{"Minus", "-alpha", {2, 3, 4, 5}},
                      HostileCase{"Parenthesis", "(alpha", {2, 3, 4, 5}},
                      HostileCase{"OnlyQuotes", "\"\"\"", {}},
                      HostileCase{"QuotedWord", "said \"hi\"", {7}},
                      HostileCase{"SqlQuote", "'; DROP TABLE messages; --", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreSearchTest, BroadSearchIsStoppedAndTheConnectionLeftClean) {
    // Many matching lines and a sender that matches none: every hit is examined. The long
    // sender makes each comparison slow enough that no machine gets through them all within
    // the time allowance.
    raw->execute("BEGIN");
    raw->execute(std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
                             "INSERT INTO messages(scope, sender, text, time, outgoing, delivery) SELECT '") +
                 channel + "', 'bob', 'common word ' || i, '2026-01-01T00:00:00.000Z', 0, 'received' FROM n");
    raw->execute("INSERT INTO message_search(rowid, plain_text) SELECT id, text FROM messages");
    raw->execute("COMMIT");
    appendText("common rarity");

    HistorySearchQuery query;
    query.expression = "\"common\"";
    query.sender = "nobody" + std::string(16000, 'y');
    EXPECT_EQ(failure(store->search(query, scopes())),
              (Failure{503, "This search is too broad. Add a word or choose a network or conversation."}));

    // Long statements after it run to the end: no handler is left behind. The search after
    // it finds a word of one line, which no loaded machine can make too slow.
    auto state = store->readState(channel);
    ASSERT_TRUE(state) << state.error().description;
    EXPECT_EQ(state->unreadCount, 200001);
    query.expression = "\"rarity\"";
    query.sender.reset();
    auto found = store->search(query, scopes());
    ASSERT_TRUE(found) << found.error().description;
    EXPECT_EQ(found->results.size(), 1u);
}

TEST_F(StoreSearchTest, InvalidExpressionIsAStorageFailure) {
    appendText("anything");
    HistorySearchQuery query;
    query.expression = "\"unbalanced";
    EXPECT_EQ(failure(store->search(query, scopes())).first, 500);
}

}  // namespace
// Lines an older program left queued (or an upgrade queued) are indexed at the next open,
// both for search and for code blocks, and leave their queues.
TEST_F(StoreSearchTest, OpeningIndexesWhatWasLeftQueued) {
    auto id = appendText("teapot brewing");
    auto fence = appendText("```");
    store.reset();
    raw->execute("DELETE FROM message_search WHERE rowid = " + std::to_string(id));
    raw->execute("INSERT INTO message_search_pending(message_id) VALUES(" + std::to_string(id) + ")");
    raw->execute("DELETE FROM message_code WHERE message_id = " + std::to_string(fence));
    raw->execute("INSERT INTO message_code_pending(message_id) VALUES(" + std::to_string(fence) + ")");

    auto reopened = Store::open(databasePath());
    ASSERT_TRUE(reopened) << reopened.error().description;
    store = std::move(*reopened);
    EXPECT_EQ(find("teapot"), std::vector<std::int64_t>{id});
    EXPECT_EQ(raw->value("SELECT count(*) FROM message_search_pending"), "0");
    EXPECT_EQ(raw->value("SELECT count(*) FROM message_code_pending"), "0");
    EXPECT_EQ(raw->value("SELECT count(*) FROM message_code WHERE message_id = " + std::to_string(fence)), "1");
}

// A file an earlier program wrote: its lines deleted by REDACT kept the placeholder's words in
// the index, and a channel it cleared in bulk left the cleared lines' words there. Such an
// index is written afresh after the opening, a bounded step at a time, and serves searches
// until the new one takes its place: before, during and after that, no search finds a deleted
// or removed line, and every kept line stays found.
TEST_F(StoreSearchTest, AnEarlierProgramsIndexAnswersNoDeletedLineWhileItIsRebuilt) {
    Ids kept, deleted;
    for (int i = 0; i < 100; ++i) {
        const auto id = appendText("kept line " + std::to_string(i));
        (i == 10 || i == 90 ? deleted : kept).push_back(id);
    }
    appendText("cleared line", otherChannel);
    appendText("message deleted by hand", otherChannel);
    store.reset();
    for (auto id : deleted) {
        const auto row = std::to_string(id);
        raw->execute("UPDATE messages SET text = 'Message deleted', kind = 'redacted' WHERE id = " + row);
        raw->execute("DELETE FROM message_search WHERE rowid = " + row);
        raw->execute("INSERT INTO message_search(rowid, plain_text) VALUES(" + row + ", 'Message deleted')");
    }
    raw->execute("DELETE FROM message_search_pending");
    raw->execute(std::string("BEGIN; INSERT INTO search_bulk_deletion(id) VALUES(1); DELETE FROM messages WHERE "
                             "scope = '") +
                 otherChannel + "'; DELETE FROM search_bulk_deletion; COMMIT;");
    raw->execute("DROP TABLE search_index_design");
    ASSERT_EQ(raw->value("SELECT count(*) FROM message_search WHERE message_search MATCH 'deleted'"), "3");

    auto reopened = Store::open(databasePath());
    ASSERT_TRUE(reopened) << reopened.error().description;
    store = std::move(*reopened);
    // What the rebuild lets a search find, on however loaded a machine: its steps still count.
    store->limitSearchTime(std::chrono::minutes(1));
    ASSERT_TRUE(store->searchRebuildOwing());

    const Ids keptNewestFirst(kept.rbegin(), kept.rend());
    const auto searchesAt = [&](const std::string& when) {
        for (const auto* text : {"deleted", "message", "Message deleted", "\"Message deleted\"", "cleared"})
            EXPECT_EQ(find(text, 100), Ids{}) << text << ", " << when;
        EXPECT_EQ(find("kept line", 100), keptNewestFirst) << when;
    };
    searchesAt("before the rebuild");
    bool partlyWritten = false;
    for (int step = 1;; ++step) {
        auto more = store->rebuildSearchIndexStep([] { return true; });
        ASSERT_TRUE(more) << more.error().description;
        const auto through = raw->value("SELECT through FROM search_rebuild");
        // One deleted line is in the new index, the other one only in the old.
        partlyWritten = partlyWritten || (through != "<none>" && std::stoll(through) >= deleted.front() &&
                                          std::stoll(through) < deleted.back());
        searchesAt("after rebuild step " + std::to_string(step));
        if (!*more) break;
        ASSERT_LT(step, 1000);
    }
    EXPECT_TRUE(partlyWritten) << "no search ran while the new index held part of the lines";
    EXPECT_FALSE(store->searchRebuildOwing());
}

// The index refuses the lines of one group at its commit (injected for lines about zebras):
// the group is stored all the same, a later group is indexed at its own commit, and the
// refused lines are indexed by the catch-up, a bounded batch per call, once the index takes
// them again.
TEST_F(StoreSearchTest, LinesTheIndexRefusedAtTheirGroupsCommitAreIndexedByTheCatchUp) {
    raw->execute(
        "CREATE TRIGGER refuse_index BEFORE DELETE ON message_search_pending WHEN (SELECT text FROM messages WHERE "
        "id = OLD.message_id) LIKE 'zebra%' BEGIN SELECT RAISE(ABORT, 'index refused'); END");
    auto group = [&](const std::vector<std::string>& texts) {
        Ids ids;
        EXPECT_TRUE(store->beginGroup());
        for (const auto& text : texts) ids.push_back(appendText(text));
        EXPECT_TRUE(store->commitGroup());
        return ids;
    };
    EXPECT_FALSE(store->searchIndexBehind());
    const auto zebras = group({"zebra one", "zebra two", "zebra three"});
    EXPECT_EQ(raw->value("SELECT count(*) FROM messages"), "3");
    EXPECT_TRUE(find("zebra").empty());
    EXPECT_TRUE(store->searchIndexBehind());

    const auto lions = group({"lion one"});
    EXPECT_EQ(find("lion"), lions);
    EXPECT_EQ(raw->value("SELECT count(*) FROM message_search_pending"), "3");
    // While the index still refuses them, the catch-up fails and they stay queued.
    EXPECT_EQ(failure(store->catchUpSearchIndex(2)), (Failure{500, "History storage failed: index refused"}));
    EXPECT_TRUE(store->searchIndexBehind());

    raw->execute("DROP TRIGGER refuse_index");
    EXPECT_TRUE(store->catchUpSearchIndex(2).value());
    EXPECT_EQ(raw->value("SELECT count(*) FROM message_search_pending"), "1");
    EXPECT_TRUE(store->searchIndexBehind());
    EXPECT_FALSE(store->catchUpSearchIndex(2).value());
    EXPECT_FALSE(store->searchIndexBehind());
    EXPECT_EQ(raw->value("SELECT count(*) FROM message_search_pending"), "0");
    EXPECT_EQ(find("zebra"), (Ids{zebras[2], zebras[1], zebras[0]}));
    EXPECT_FALSE(store->catchUpSearchIndex(2).value());
}

}  // namespace velkin::store

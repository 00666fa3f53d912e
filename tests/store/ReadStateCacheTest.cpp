/*
 * These tests check a cache of per-conversation read states in two ways. The fixture registers an
 * observer that rebuilds a map purely from the before and after states it is told of, and the test
 * compares that map with the cache after each group of changes. The plain test follows counts
 * under way: started, updated through a reference, then ended by a finished state, a forget or a
 * clear.
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/ReadStateCache.h"

namespace velkin::store {
namespace {

ReadState stateOf(const std::string& scope, std::int64_t unread) {
    ReadState state;
    state.conversationId = scope;
    state.unreadCount = unread;
    return state;
}

// What an observer can rebuild from the changes it is told of; it must always equal the cache.
class ReadStateCacheObserverTest : public ::testing::Test {
protected:
    ReadStateCacheObserverTest() {
        cache.observe([this](const std::string& scope, const ReadState* before, const ReadState* after) {
            auto known = replayed.find(scope);
            if (known == replayed.end()) {
                EXPECT_EQ(before, nullptr) << scope << ": told of a state it never cached";
            } else {
                // The null check comes first, so a missing earlier state is reported as a failure
                // instead of being dereferenced.
                EXPECT_TRUE(before && *before == known->second) << scope << ": told of a stale state";
            }
            EXPECT_TRUE(before || after) << scope << ": told of no change";
            if (after) {
                replayed.insert_or_assign(scope, *after);
            } else {
                replayed.erase(scope);
            }
        });
    }

    // Only the scopes passed in are compared, so a replayed entry under an unlisted scope goes
    // unnoticed. Include scopes expected to be absent as well.
    void expectReplayMatches(const std::vector<std::string>& scopes) {
        for (const auto& scope : scopes) {
            const auto* cached = cache.find(scope);
            auto known = replayed.find(scope);
            // Both sides must agree on presence before known is dereferenced below. A failed
            // ASSERT leaves only this helper, and the calling test carries on.
            ASSERT_EQ(cached != nullptr, known != replayed.end()) << scope;
            if (cached) {
                EXPECT_EQ(*cached, known->second) << scope;
            }
            EXPECT_EQ(cache.contains(scope), cached != nullptr) << scope;
        }
    }

    ReadStateCache cache;
    std::map<std::string, ReadState> replayed;
};

TEST_F(ReadStateCacheObserverTest, EveryChangeReachesTheObserver) {
    const std::vector<std::string> scopes{"a", "b", "c"};
    cache.put("a", stateOf("a", 1));
    cache.put("b", stateOf("b", 2));
    expectReplayMatches(scopes);
    cache.put("a", stateOf("a", 3));  // replaces
    expectReplayMatches(scopes);
    cache.forget("c");  // nothing cached: nothing to tell
    cache.forget("b");
    expectReplayMatches(scopes);
    cache.startCount("c", 4);
    cache.finishCount("c", stateOf("c", 5));
    expectReplayMatches(scopes);
    cache.clear();
    expectReplayMatches(scopes);
    // Matching alone would also pass if clear() left the same entries on both sides. Before it,
    // the replay held "a" with 3 unread and "c" with 5.
    EXPECT_TRUE(replayed.empty());
}

TEST(ReadStateCacheTest, CountsUnderWayEndWithTheirStateOrAreDropped) {
    ReadStateCache cache;
    EXPECT_EQ(cache.countUnderWay("a"), nullptr);
    auto& count = cache.startCount("a", 7);
    EXPECT_EQ(count.after, 7);
    EXPECT_EQ(count.through, 7);
    // Written through the returned reference, so the lookup below must see the stored count
    // itself, not a copy.
    count.unread = 2;
    ASSERT_NE(cache.countUnderWay("a"), nullptr);
    EXPECT_EQ(cache.countUnderWay("a")->unread, 2);

    // Forgetting a conversation drops its count as well as its state: the lines it counted
    // may have changed.
    cache.forget("a");
    EXPECT_EQ(cache.countUnderWay("a"), nullptr);

    cache.startCount("a", 0);
    cache.startCount("b", 0);
    cache.clear();
    EXPECT_EQ(cache.countUnderWay("a"), nullptr);
    EXPECT_EQ(cache.countUnderWay("b"), nullptr);

    cache.startCount("a", 0);
    cache.finishCount("a", stateOf("a", 1));
    EXPECT_EQ(cache.countUnderWay("a"), nullptr);
    ASSERT_NE(cache.find("a"), nullptr);
    EXPECT_EQ(cache.find("a")->unreadCount, 1);

    cache.addExamined(3);
    cache.addExamined(4);
    EXPECT_EQ(cache.linesExamined(), 7);
}

}  // namespace
}  // namespace velkin::store

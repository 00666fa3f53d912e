/*
 * Checks how pages of a conversation's history are chosen, with no anchor or before, after or
 * around a given line, and which lines surround one for artwork. `fill` writes the lines through
 * the raw connection and returns the channel's ids, so the tests can state an expected page as a
 * range of indexes into that list. Lines of a second conversation lie between them, which exposes
 * any selection that does arithmetic on ids or forgets the conversation.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/StoreMessageFixture.h"

namespace velkin::store {
namespace {

using testing::Failure;
using testing::failure;
using testing::StoreMessageFixture;
using Anchor = HistoryAnchor;

class StoreHistoryTest : public StoreMessageFixture {
protected:
    // `count` lines of the channel, each followed by a line of another conversation so that
    // ids of one conversation are never consecutive.
    // g++ 12 at -O2 takes the std::string concatenations below for reads and writes out of
    // bounds, false positives of its bounds warnings once operator+ is inlined.
    #if defined(__GNUC__) && !defined(__clang__)
    #pragma GCC diagnostic push
    #pragma GCC diagnostic ignored "-Warray-bounds"
    #pragma GCC diagnostic ignored "-Wstringop-overflow"
    #pragma GCC diagnostic ignored "-Wstringop-overread"
    #endif
    std::vector<std::int64_t> fill(int count) {
        std::vector<std::int64_t> ids;
        // One transaction around all the inserts spares the file database a commit for every line.
        raw->execute("BEGIN");
        for (int i = 0; i < count; ++i) {
            for (const char* scope : {channel, otherChannel})
                raw->execute(std::string("INSERT INTO messages(scope, sender, text, time, outgoing, delivery) "
                                         "VALUES('") +
                             scope + "', 'bob', 'line " + std::to_string(i) +
                             "', '2026-01-01T00:00:00.000Z', 0, 'received')");
            // Reads the id back instead of computing it, as the other conversation's lines use up
            // ids in between.
            ids.push_back(std::stoll(raw->value(std::string("SELECT MAX(id) FROM messages WHERE scope = '") + channel +
                                                "'")));
        }
        raw->execute("COMMIT");
        return ids;
    }
    #if defined(__GNUC__) && !defined(__clang__)
    #pragma GCC diagnostic pop
    #endif

    // Uses EXPECT because GoogleTest's ASSERT macros need a function that returns void. On failure
    // the description is reported and an empty page is returned, so the calling test goes on and
    // fails at its own checks.
    HistoryPage page(std::optional<Anchor> anchor, int limit) {
        auto result = store->history(channel, anchor, limit);
        EXPECT_TRUE(result) << result.error().description;
        return result.value_or(HistoryPage{});
    }

    static std::vector<std::int64_t> idsOf(const HistoryPage& page) {
        std::vector<std::int64_t> ids;
        for (const auto& message : page.messages) ids.push_back(message.id);
        return ids;
    }
    // The range is half-open, so equal bounds give an empty list. `to` may not exceed the number
    // of ids.
    static std::vector<std::int64_t> slice(const std::vector<std::int64_t>& ids, std::size_t from, std::size_t to) {
        return {ids.begin() + from, ids.begin() + to};
    }
};

TEST_F(StoreHistoryTest, NewestPageWithoutAnchor) {
    auto ids = fill(150);
    auto newest = page(std::nullopt, 100);
    // The newest 100 of 150 lines are indexes 50 to 149, and they are returned oldest first even
    // though they are picked from the end.
    EXPECT_EQ(idsOf(newest), slice(ids, 50, 150));
    EXPECT_TRUE(newest.hasMoreBefore);
    EXPECT_FALSE(newest.hasMoreAfter);
    EXPECT_EQ(newest.apiVersion, 2);
    EXPECT_EQ(newest.conversationId, channel);
    EXPECT_EQ(newest.readState, store->readState(channel).value());
    EXPECT_EQ(newest.readState.latestMessageId, ids.back());

    // An unknown conversation is not an error: it gives an empty page with no latest message.
    auto empty = store->history("f0000000-0000-4000-8000-000000000000", std::nullopt, 10);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->messages.empty());
    EXPECT_FALSE(empty->hasMoreBefore || empty->hasMoreAfter);
    EXPECT_FALSE(empty->readState.latestMessageId);
}

// One row of the table below. The anchor is an index and not an id because the ids are known only
// after `fill` has run.
struct PageCase {
    const char* name;
    Anchor::Kind kind;
    int anchor;  // index into the 101 lines of the conversation
    int limit;
    int first, last;  // the page as [first, last) indexes
    bool before, after;
};

class StoreHistoryPageTest : public StoreHistoryTest, public ::testing::WithParamInterface<PageCase> {};

// A page around a line takes up to 20 earlier lines, but always leaves room for the line itself,
// and fills up with newer ones. At index 50 a limit of 100 gives 20 earlier lines and everything
// from the anchor on, [30, 101). A limit of 10 leaves room for 9 earlier ones, [41, 51). At index
// 3 only 3 exist, so 6 newer lines complete [0, 10).
TEST_P(StoreHistoryPageTest, SelectsTheLinesBesideTheAnchor) {
    const auto& c = GetParam();
    auto ids = fill(101);
    auto result = page(Anchor{c.kind, ids[c.anchor]}, c.limit);
    EXPECT_EQ(idsOf(result), slice(ids, c.first, c.last));
    EXPECT_EQ(result.hasMoreBefore, c.before);
    EXPECT_EQ(result.hasMoreAfter, c.after);
}

// Before and after leave out the anchor itself. An empty page therefore still reports more on the
// anchor's side: before the oldest line nothing is found, yet there is more after. The names
// become part of the test names, so they must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Anchors, StoreHistoryPageTest,
    ::testing::Values(
        // 50 older and 50 newer lines around index 50.
        PageCase{"AroundWide", Anchor::Kind::around, 50, 100, 30, 101, true, false},
        PageCase{"AroundNarrow", Anchor::Kind::around, 50, 10, 41, 51, true, true},
        PageCase{"AroundFewEarlier", Anchor::Kind::around, 3, 10, 0, 10, false, true},
        PageCase{"AroundOne", Anchor::Kind::around, 50, 1, 50, 51, true, true},
        PageCase{"AroundNewest", Anchor::Kind::around, 100, 50, 80, 101, true, false},
        PageCase{"Before", Anchor::Kind::before, 50, 10, 40, 50, true, true},
        PageCase{"BeforeNearStart", Anchor::Kind::before, 5, 10, 0, 5, false, true},
        PageCase{"BeforeOldest", Anchor::Kind::before, 0, 10, 0, 0, false, true},
        PageCase{"After", Anchor::Kind::after, 50, 10, 51, 61, true, true},
        PageCase{"AfterNewest", Anchor::Kind::after, 100, 10, 101, 101, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Zero belongs to no line but is accepted for this kind of anchor, while the other two kinds need
// a positive id.
TEST_F(StoreHistoryTest, AroundZeroStartsAtTheOldestLine) {
    auto ids = fill(30);
    auto oldest = page(Anchor::around(0), 10);
    EXPECT_EQ(idsOf(oldest), slice(ids, 0, 10));
    EXPECT_FALSE(oldest.hasMoreBefore);
    EXPECT_TRUE(oldest.hasMoreAfter);
}

TEST_F(StoreHistoryTest, RefusesBadLimitsAndAnchors) {
    auto ids = fill(3);
    // This id exists, but in the other conversation. It must be refused just like 9999, which no
    // line has.
    auto foreign = std::stoll(raw->value(std::string("SELECT MAX(id) FROM messages WHERE scope = '") + otherChannel +
                                         "'"));
    const Failure badLimit{400, "History limit must be between 1 and 100."};
    // The limits are tried with and without an anchor, as both ways have to check them.
    for (int limit : {0, 101, -1}) {
        EXPECT_EQ(failure(store->history(channel, std::nullopt, limit)), badLimit);
        EXPECT_EQ(failure(store->history(channel, Anchor::before(ids[1]), limit)), badLimit);
    }
    const Failure notPositive{400, "Message IDs must be positive."};
    EXPECT_EQ(failure(store->history(channel, Anchor::before(0), 10)), notPositive);
    EXPECT_EQ(failure(store->history(channel, Anchor::after(-5), 10)), notPositive);
    EXPECT_EQ(failure(store->history(channel, Anchor::around(-1), 10)), notPositive);
    const Failure foreignLine{409, "That message does not belong to this conversation."};
    EXPECT_EQ(failure(store->history(channel, Anchor::around(foreign), 10)), foreignLine);
    EXPECT_EQ(failure(store->history(channel, Anchor::after(9999), 10)), foreignLine);
}

TEST_F(StoreHistoryTest, ArtworkContextTakesTwoLinesOnEitherSide) {
    auto ids = fill(6);
    auto lines = store->historyMessages(channel, ids).value();

    // The oldest line has nothing before it, so the result is that line and the two after it; the
    // missing side is not made up for with more newer lines.
    auto first = store->artworkContext(channel, lines[0]);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 3u);
    EXPECT_EQ((*first)[0], lines[0]);
    EXPECT_EQ((*first)[2].id, ids[2]);

    auto middle = store->artworkContext(channel, lines[3]);
    ASSERT_TRUE(middle);
    std::vector<std::int64_t> got;
    for (const auto& each : *middle) got.push_back(each.id);
    // Two lines on either side of index 3, with the line itself, are indexes 1 to 5 in ascending
    // order.
    EXPECT_EQ(got, slice(ids, 1, 6));
}

}  // namespace
}  // namespace velkin::store

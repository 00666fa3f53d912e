/*
 * Tests the read state of a conversation: its latest message id, read position, unread, mention
 * and notification counts, and revision. Lines are stored through one connection, and the state it
 * reports is compared with the state computed by a second connection opened on the same file, or
 * by one SQL statement run through the raw connection. Later tests drive countReadState, which
 * counts a bounded number of lines per call and answers true once the state is complete and
 * cached. Between those calls they append, mark read or remove lines, and the final state must
 * still match the file.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/StoreMessageFixture.h"

namespace velkin::store {
namespace {

using testing::Failure;
using testing::RawDatabase;
using testing::countedInOneStatement;
using testing::failure;
using testing::StoreMessageFixture;

// The two helpers serve the two sides of a comparison: flagged() makes a line whose effect on the
// counters is chosen by the test, and fromFile() gives the state to hold the cached one against.
class StoreReadStatesTest : public StoreMessageFixture {
protected:
    // What a fresh connection, without any cache, computes from the file.
    ReadState fromFile(const std::string& scope = channel) {
        auto reopened = Store::open(databasePath());
        // ASSERT_TRUE needs a function that returns void, so a failed open is recorded with
        // EXPECT_TRUE here and an empty state goes back, which lets the calling test run on.
        EXPECT_TRUE(reopened);
        if (!reopened) return {};
        auto state = (*reopened)->readState(scope);
        EXPECT_TRUE(state);
        return state.value_or(ReadState{});
    }

    // Sets the four flags independently, so combinations such as a mention that is not eligible
    // can be made. The scope stays as line() leaves it; a test with conversations of its own sets
    // it afterwards.
    MessageAppend flagged(bool mention, bool countsUnread, bool eligible, bool outgoing = false) {
        auto append = line("text");
        append.mention = mention;
        append.countsUnread = countsUnread;
        append.notificationEligible = eligible;
        append.outgoing = outgoing;
        return append;
    }
};

TEST_F(StoreReadStatesTest, EmptyConversationHasNothing) {
    auto state = store->readState(channel);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, (ReadState{channel, 0, std::nullopt, 0, 0, 0, 0, 0}));
}

TEST_F(StoreReadStatesTest, CachedStateAfterEachAppendEqualsTheFile) {
    // mention / counts unread / eligible / own, as the storing places pass them.
    const MessageAppend lines[] = {
        flagged(false, true, true),          // ordinary incoming line
        flagged(true, true, true),           // mention
        flagged(true, true, false),          // silenced sender mentioning the user
        flagged(false, false, false, true),  // own line
        flagged(false, false, false),        // channel event
        flagged(false, true, true),
    };
    // The comparison runs after each append and not once at the end, so that an error made by one
    // kind of line cannot be cancelled out by a later one.
    for (const auto& each : lines) {
        append(each);
        auto cached = store->readState(channel);
        ASSERT_TRUE(cached);
        EXPECT_EQ(*cached, fromFile()) << "after line " << cached->latestMessageId.value_or(0);
    }
    auto state = store->readState(channel).value();
    EXPECT_EQ(state.latestMessageId, 6);
    EXPECT_EQ(state.unreadCount, 4);
    EXPECT_EQ(state.mentionCount, 2);
    EXPECT_EQ(state.notificationCount, 3);
    EXPECT_EQ(state.notificationMentionCount, 1);
    EXPECT_EQ(state.revision, 6);
}

TEST_F(StoreReadStatesTest, OwnLinesRaiseOnlyTheLatestId) {
    append(flagged(false, true, true));
    auto before = store->readState(channel).value();
    auto own = append(flagged(false, false, false, true));
    auto after = store->readState(channel).value();
    EXPECT_EQ(after.latestMessageId, own.id);
    EXPECT_EQ(after.unreadCount, before.unreadCount);
    EXPECT_EQ(after.mentionCount, before.mentionCount);
    // The revision moves although no counter does, because the latest id is part of the state too.
    EXPECT_EQ(after.revision, before.revision + 1);
}

TEST_F(StoreReadStatesTest, MarkReadMovesOnlyForward) {
    auto first = appendText("one");
    auto second = append(flagged(true, true, true)).id;
    auto third = appendText("three");

    // Reading through the second line leaves the third as the one unread line and takes the
    // mention with it. Three appends brought the revision to 3, so this mark makes it 4.
    auto marked = store->markRead(channel, second);
    ASSERT_TRUE(marked);
    EXPECT_TRUE(marked->changed);
    EXPECT_EQ(marked->state.readThroughMessageId, second);
    EXPECT_EQ(marked->state.unreadCount, 1);
    EXPECT_EQ(marked->state.mentionCount, 0);
    EXPECT_EQ(marked->state.revision, 4);
    EXPECT_EQ(marked->state, fromFile());

    // Marking at the position already held, or behind it, succeeds but reports no change, and the
    // revision stays at 4. The mark through the third line below therefore gives 5.
    for (auto through : {second, first}) {
        auto again = store->markRead(channel, through);
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->changed);
        EXPECT_EQ(again->state, marked->state);
    }

    auto all = store->markRead(channel, third);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->changed);
    EXPECT_EQ(all->state.unreadCount, 0);
    EXPECT_EQ(all->state.revision, 5);
}

TEST_F(StoreReadStatesTest, MarkReadRefusesForeignAndNonPositiveIds) {
    appendText("here");
    auto elsewhere = appendText("there", otherChannel);
    auto before = store->readState(channel).value();
    EXPECT_EQ(failure(store->markRead(channel, elsewhere)),
              (Failure{409, "That message does not belong to this conversation."}));
    EXPECT_EQ(failure(store->markRead(channel, 0)), (Failure{400, "Message IDs must be positive."}));
    // An id that was never stored gets the same answer as one from another conversation, while
    // zero is turned down earlier with a status of its own.
    EXPECT_EQ(failure(store->markRead(channel, 999)),
              (Failure{409, "That message does not belong to this conversation."}));
    EXPECT_EQ(store->readState(channel).value(), before);
}

TEST_F(StoreReadStatesTest, NotificationIsUnreadOnlyForEligibleChatLinesAfterThePosition) {
    auto ordinary = appendText("ping");
    auto silenced = append(flagged(false, true, false)).id;
    // The event is made with line() and not flagged(), so what sets it apart from a chat line here
    // is its activity. The lambda runs at once and yields the stored id.
    auto event = [&] {
        auto a = line("joined");
        a.activity = "join";
        return append(a).id;
    }();
    auto later = appendText("pong");

    EXPECT_TRUE(store->notificationIsUnread(channel, ordinary).value());
    EXPECT_FALSE(store->notificationIsUnread(channel, silenced).value());
    EXPECT_FALSE(store->notificationIsUnread(channel, event).value());
    // An id asked about under the wrong conversation is answered with false, not with an error.
    EXPECT_FALSE(store->notificationIsUnread(otherChannel, later).value());

    ASSERT_TRUE(store->markRead(channel, ordinary));
    EXPECT_FALSE(store->notificationIsUnread(channel, ordinary).value());
    EXPECT_TRUE(store->notificationIsUnread(channel, later).value());
}

TEST_F(StoreReadStatesTest, CountInStepsGivesTheOneStatementCounts) {
    // Each case has a conversation of its own. Lines cycle through: ordinary, mention,
    // silenced mention, own, event.
    std::string scope;
    std::vector<std::int64_t> ids;
    struct Case {
        const char* name;
        int lines;
        int readThrough;  // how many of the lines are read
        int step;         // lines per step
        // Returns void so that the hooks can use ASSERT_TRUE. A fatal failure inside a hook ends
        // the hook alone, and the counting loop carries on.
        std::function<void(Store& fresh)> between;  // run after the first step
    };
    // The hooks capture scope and ids by reference, because the table is built before the loop
    // below fills them for the running case. Each case with a hook has more unread lines than one
    // step holds, so the count is still open when its hook runs.
    const Case cases[] = {
        {"empty", 0, 0, 3, nullptr},
        {"all read", 20, 20, 3, nullptr},
        {"all unread, one step", 20, 0, 100, nullptr},
        {"all unread, many steps", 20, 0, 3, nullptr},
        {"half read, steps of one", 20, 10, 1, nullptr},
        {"steps that end on the last line", 21, 0, 7, nullptr},
        {"lines appended mid-count", 20, 4, 3,
         [&](Store& fresh) {
             auto mention = flagged(true, true, true);
             mention.scope = scope;
             ASSERT_TRUE(fresh.appendMessage(mention));
             auto own = flagged(false, false, false, true);
             own.scope = scope;
             ASSERT_TRUE(fresh.appendMessage(own));
         }},
        {"another conversation's lines mid-count", 20, 0, 3,
         [&](Store& fresh) { ASSERT_TRUE(fresh.appendMessage(line("elsewhere", otherChannel))); }},
        {"read position moved mid-count", 20, 2, 3,
         [&](Store& fresh) { ASSERT_TRUE(fresh.markRead(scope, ids[11])); }},
        {"lines removed mid-count", 20, 0, 3,
         [&](Store& fresh) { ASSERT_TRUE(fresh.removeHistoryBatch({scope, ids[12], std::nullopt}, 500)); }},
        {"a line deleted mid-count", 20, 0, 3,
         [&](Store& fresh) { ASSERT_TRUE(fresh.removeHistoryBatch({scope, ids[1], std::nullopt}, 1)); }},
    };
    int number = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        scope = "conversation-" + std::to_string(++number);
        ids.clear();
        const MessageAppend kinds[] = {flagged(false, true, true), flagged(true, true, true),
                                       flagged(true, true, false), flagged(false, false, false, true),
                                       flagged(false, false, false)};
        for (int i = 0; i < each.lines; ++i) {
            auto next = kinds[i % 5];
            next.scope = scope;
            ids.push_back(append(next).id);
        }
        if (each.readThrough) {
            ASSERT_TRUE(store->markRead(scope, ids[each.readThrough - 1]));
        }

        // A fresh connection has nothing cached, as after a start.
        auto reopened = Store::open(databasePath());
        ASSERT_TRUE(reopened);
        auto& fresh = **reopened;
        int calls = 0;
        while (true) {
            // The inner value tells whether the count is finished. Until it is, nothing may show
            // as cached, since a partial count would pass for a complete one.
            auto counted = fresh.countReadState(scope, each.step);
            ASSERT_TRUE(counted);
            ++calls;
            if (*counted) break;
            EXPECT_FALSE(fresh.readStateCached(scope));
            if (calls == 1 && each.between) each.between(fresh);
            ASSERT_LT(calls, 100);
        }
        EXPECT_TRUE(fresh.readStateCached(scope));
        if (!each.between) {
            // Each call examined at most its step of lines: the unread span takes that many
            // calls and one more that finds the rest short.
            EXPECT_EQ(calls, (each.lines - each.readThrough) / each.step + 1);
        }
        auto state = fresh.readState(scope);
        ASSERT_TRUE(state);
        EXPECT_EQ(*state, countedInOneStatement(*raw, scope));
    }
}

TEST_F(StoreReadStatesTest, MarkReadGivesWhatTheFileGivesThroughTheNewestLineOrBehindIt) {
    // Lines cycle through: ordinary, mention, silenced mention, own, event.
    const MessageAppend kinds[] = {flagged(false, true, true), flagged(true, true, true), flagged(true, true, false),
                                   flagged(false, false, false, true), flagged(false, false, false)};
    struct Case {
        const char* name;
        int lines;
        int through;       // the line read through, from 1
        bool countFirst;   // a fresh connection starts a count before the mark
    };
    const Case cases[] = {
        {"newest line, ordinary", 6, 6, false},
        {"newest line, own", 4, 4, false},
        {"newest line, event", 5, 5, false},
        {"newest line, count under way", 12, 12, true},
        {"behind the newest", 12, 7, false},
        {"behind the newest, count under way", 12, 7, true},
    };
    int number = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string scope = "conversation-" + std::to_string(++number);
        std::vector<std::int64_t> ids;
        for (int i = 0; i < each.lines; ++i) {
            auto next = kinds[i % 5];
            next.scope = scope;
            ids.push_back(append(next).id);
        }
        // Moves the position to the first line, so the mark under test starts from a position
        // inside the conversation and not from zero.
        ASSERT_TRUE(store->markRead(scope, ids[0]));
        auto reopened = Store::open(databasePath());
        ASSERT_TRUE(reopened);
        auto& fresh = **reopened;
        if (each.countFirst) {
            // Eleven lines are unread and this step takes two, so the count is certain to be
            // unfinished when the mark arrives.
            ASSERT_FALSE(fresh.countReadState(scope, 2).value());
        }
        auto marked = fresh.markRead(scope, ids[each.through - 1]);
        ASSERT_TRUE(marked);
        EXPECT_TRUE(marked->changed);
        EXPECT_TRUE(fresh.readStateCached(scope));
        EXPECT_EQ(marked->state, countedInOneStatement(*raw, scope));
        EXPECT_EQ(marked->state, fromFile(scope));
        // A later line starts from the state kept.
        auto later = kinds[1];
        later.scope = scope;
        ASSERT_TRUE(fresh.appendMessage(later));
        EXPECT_EQ(fresh.readState(scope).value(), countedInOneStatement(*raw, scope));
    }
}

TEST_F(StoreReadStatesTest, ReadStateFinishesACountUnderWay) {
    for (int i = 0; i < 10; ++i) appendText("line");
    auto reopened = Store::open(databasePath());
    ASSERT_TRUE(reopened);
    ASSERT_FALSE((*reopened)->countReadState(channel, 4).value());
    // Four of the ten lines are counted at this point. readState must complete the other six
    // before it answers, and not hand back the partial 4.
    auto state = (*reopened)->readState(channel);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->unreadCount, 10);
    EXPECT_EQ(*state, countedInOneStatement(*raw, channel));
}

// An append to a conversation whose count is under way, and the unread test of a push, do not
// count it: the count goes on a step at a time, takes the new lines in, and ends where a count
// of the whole file ends.
TEST_F(StoreReadStatesTest, AppendsAndTheUnreadTestLeaveACountUnderWayToItsSteps) {
    const MessageAppend kinds[] = {flagged(false, true, true), flagged(true, true, true), flagged(true, true, false),
                                   flagged(false, false, false, true), flagged(false, false, false)};
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 10; ++i) {
        auto next = kinds[i % 5];
        next.scope = channel;
        ids.push_back(append(next).id);
    }
    ASSERT_TRUE(store->markRead(channel, ids[2]));
    auto reopened = Store::open(databasePath());
    ASSERT_TRUE(reopened);
    auto& fresh = **reopened;
    ASSERT_FALSE(fresh.countReadState(channel, 4).value());
    for (int i = 0; i < 5; ++i) {
        // Starts one kind further on, so the five appended lines again cover all five kinds,
        // beginning with a mention.
        auto next = kinds[(i + 1) % 5];
        next.scope = channel;
        auto appended = fresh.appendMessage(next);
        ASSERT_TRUE(appended) << appended.error().description;
        ids.push_back(appended->id);
        // The append must neither finish the count nor put a state in the cache that lacks the
        // lines still uncounted.
        EXPECT_FALSE(fresh.readStateCached(channel));
    }
    for (auto id : ids) {
        auto unread = fresh.notificationIsUnread(channel, id);
        ASSERT_TRUE(unread);
        // The other connection serves as the reference. The ids cover lines read, counted, not yet
        // counted and just appended, so the answer may not depend on how far the count has come.
        EXPECT_EQ(*unread, store->notificationIsUnread(channel, id).value()) << id;
    }
    EXPECT_FALSE(fresh.readStateCached(channel));
    int calls = 0;
    while (true) {
        std::int64_t examined = 0;
        auto counted = fresh.countReadState(channel, 4, &examined);
        ASSERT_TRUE(counted);
        // Bounds the work of a single call, which the number of calls alone would not show.
        EXPECT_LE(examined, 4);
        ++calls;
        if (*counted) break;
        ASSERT_LT(calls, 10);
    }
    // Four of the seven lines after the read position were counted before the appends; the
    // other three and the five appended take two full steps and one that finds the end.
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(fresh.readState(channel).value(), countedInOneStatement(*raw, channel));
}

}  // namespace
}  // namespace velkin::store

#include <string>

#include <gtest/gtest.h>

#include "store/StoreMessageFixture.h"

namespace velkin::store {
namespace {

using testing::Failure;
using testing::failure;
using testing::StoreMessageFixture;

class StoreReadStatesTest : public StoreMessageFixture {
protected:
    // What a fresh connection, without any cache, computes from the file.
    ReadState fromFile(const std::string& scope = channel) {
        auto reopened = Store::open(databasePath());
        EXPECT_TRUE(reopened);
        if (!reopened) return {};
        auto state = (*reopened)->readState(scope);
        EXPECT_TRUE(state);
        return state.value_or(ReadState{});
    }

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
    EXPECT_EQ(after.revision, before.revision + 1);
}

TEST_F(StoreReadStatesTest, MarkReadMovesOnlyForward) {
    auto first = appendText("one");
    auto second = append(flagged(true, true, true)).id;
    auto third = appendText("three");

    auto marked = store->markRead(channel, second);
    ASSERT_TRUE(marked);
    EXPECT_TRUE(marked->changed);
    EXPECT_EQ(marked->state.readThroughMessageId, second);
    EXPECT_EQ(marked->state.unreadCount, 1);
    EXPECT_EQ(marked->state.mentionCount, 0);
    EXPECT_EQ(marked->state.revision, 4);
    EXPECT_EQ(marked->state, fromFile());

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
    EXPECT_EQ(failure(store->markRead(channel, 999)),
              (Failure{409, "That message does not belong to this conversation."}));
    EXPECT_EQ(store->readState(channel).value(), before);
}

TEST_F(StoreReadStatesTest, NotificationIsUnreadOnlyForEligibleChatLinesAfterThePosition) {
    auto ordinary = appendText("ping");
    auto silenced = append(flagged(false, true, false)).id;
    auto event = [&] {
        auto a = line("joined");
        a.activity = "join";
        return append(a).id;
    }();
    auto later = appendText("pong");

    EXPECT_TRUE(store->notificationIsUnread(channel, ordinary).value());
    EXPECT_FALSE(store->notificationIsUnread(channel, silenced).value());
    EXPECT_FALSE(store->notificationIsUnread(channel, event).value());
    EXPECT_FALSE(store->notificationIsUnread(otherChannel, later).value());

    ASSERT_TRUE(store->markRead(channel, ordinary));
    EXPECT_FALSE(store->notificationIsUnread(channel, ordinary).value());
    EXPECT_TRUE(store->notificationIsUnread(channel, later).value());
}

}  // namespace
}  // namespace velkin::store

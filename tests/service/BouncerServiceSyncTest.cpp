/*
 * Checks how clients catch up with the bouncer: a first sync returns full state and a cursor, and
 * a second sync with that cursor waits until something changes, the timeout passes or the service
 * shuts down. Messages go straight in through receiveChannelMessage, so the tests script no IRC
 * server. Answers to polls and read marks arrive as futures, which the helpers look into only
 * after running the loop's ready work. History pages come back directly and need no such step.
 * Both channels belong to one network, so a test can change one conversation and see what happens
 * to the other.
 */
#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include "service/BouncerServiceFixture.h"

namespace velkin::service {
namespace {

// The long poll, read marks and history pages of the service, on a manual loop.
class BouncerServiceSyncTest : public testing::BouncerServiceFixture {
protected:
    model::NetworkConfiguration config = network();
    // The qualified call is needed because this member hides the fixture's function of the same
    // name.
    model::ChannelConfiguration channel = BouncerServiceFixture::channel("#velkin");
    model::ChannelConfiguration other = BouncerServiceFixture::channel("#other");
    const std::string time = "2026-03-04T05:06:07.890Z";

    void SetUp() override {
        BouncerServiceFixture::SetUp();
        config.channels = {channel, other};
        build({config});
    }

    // Each line carries the same time, so tests tell lines apart by id or text. A failed assertion
    // here leaves only this helper; the calling test runs on.
    void receive(const model::ChannelConfiguration& into, const std::string& text) {
        ASSERT_TRUE(service->receiveChannelMessage(config.id, into.id, model::IRCUserIdentity{"maya"}, text, time, false,
                                                   false, model::MessageKind::plain, std::nullopt));
    }

    // Needs at least one stored line, since back() on an empty vector is undefined.
    std::int64_t newestId(const model::ChannelConfiguration& in) { return stored(in.id).back().id; }

    // A mark's answer, once what it counts is counted.
    Result<store::ReadState> markedRead(const ReadRequest& request) {
        auto marked = service->markRead(request);
        loop.runReady();
        // A mark still unanswered after the loop ran becomes an error, so the caller's assertion
        // fails instead of a null pointer being read.
        if (!marked.peek()) return APIError::internal();
        return *marked.peek();
    }

    // Runs the reply building that follows the journal's answer.
    const Result<BouncerSync>* settle(const Future<BouncerSync>& future) {
        // Null means the poll is still waiting. A non-null result may still hold an error, which
        // is why callers test both the pointer and what it points to.
        loop.runReady();
        return future.peek();
    }

    // Without a cursor the service has to answer at once, hence no poll id. A function that
    // returns a value cannot use ASSERT, so a failure is recorded and an empty reply returned.
    BouncerSync firstSync(const std::optional<std::string>& conversationId) {
        auto poll = service->sync(conversationId, std::nullopt);
        EXPECT_FALSE(poll.id);
        auto* reply = settle(poll.future);
        EXPECT_TRUE(reply && *reply);
        return reply && *reply ? **reply : BouncerSync{};
    }
};

TEST_F(BouncerServiceSyncTest, FirstSyncOfAChannelIsAFullReply) {
    receive(channel, "hello");
    auto reply = firstSync(channel.id);
    EXPECT_TRUE(reply.reset);
    EXPECT_EQ(reply.conversationId, channel.id);
    ASSERT_TRUE(reply.networks);
    EXPECT_EQ(reply.networks->size(), 1u);
    ASSERT_EQ(reply.messages.size(), 1u);
    EXPECT_EQ(reply.messages[0].text, "hello");
    ASSERT_TRUE(reply.readStates);
    EXPECT_EQ(reply.readStates->size(), 3u) << "both channels and the status conversation";
    EXPECT_EQ(reply.members, channels::ChannelMembersJSON::of(channels::ChannelMembers::unavailable));
    EXPECT_FALSE(reply.historyRevision.empty());
    EXPECT_FALSE(reply.cursor.empty());
}

TEST_F(BouncerServiceSyncTest, UnknownConversationSelectsNothingButKeepsItsCursor) {
    auto reply = firstSync("no-such-conversation");
    EXPECT_FALSE(reply.conversationId);
    EXPECT_TRUE(reply.messages.empty());
    EXPECT_FALSE(reply.members);
    // A poll id shows that the cursor was accepted and the poll parked; a reply given at once
    // would carry none, as in firstSync.
    auto next = service->sync("no-such-conversation", reply.cursor);
    EXPECT_TRUE(next.id) << "the cursor is keyed to the id as sent";
}

TEST_F(BouncerServiceSyncTest, ParkedPollWakesWithTheNewMessageAndItsReadState) {
    auto first = firstSync(channel.id);
    auto poll = service->sync(channel.id, first.cursor);
    ASSERT_TRUE(poll.id);
    EXPECT_FALSE(settle(poll.future));

    receive(channel, "new line");
    auto* reply = settle(poll.future);
    ASSERT_TRUE(reply && *reply);
    const auto& sync = **reply;
    EXPECT_FALSE(sync.reset);
    EXPECT_FALSE(sync.networks);
    EXPECT_FALSE(sync.members);
    ASSERT_EQ(sync.messages.size(), 1u);
    EXPECT_EQ(sync.messages[0].text, "new line");
    ASSERT_TRUE(sync.readStates);
    // Only the conversation that changed is listed, against three in a full reply.
    ASSERT_EQ(sync.readStates->size(), 1u);
    EXPECT_EQ((*sync.readStates)[0].conversationId, channel.id);
    EXPECT_EQ((*sync.readStates)[0].unreadCount, 1);
}

TEST_F(BouncerServiceSyncTest, QuietPollTimesOutWithAnEmptyIncrementalReply) {
    auto first = firstSync(channel.id);
    auto poll = service->sync(channel.id, first.cursor);
    loop.advance(SyncJournal::pollTimeout);
    auto* reply = settle(poll.future);
    ASSERT_TRUE(reply && *reply);
    EXPECT_FALSE((*reply)->reset);
    // Nothing happened in between, so the client polls again from the same position.
    EXPECT_EQ((*reply)->cursor, first.cursor);
    EXPECT_TRUE((*reply)->messages.empty());
    EXPECT_FALSE((*reply)->readStates);
    EXPECT_FALSE((*reply)->networks);
}

TEST_F(BouncerServiceSyncTest, ShutdownFailsAParkedPoll) {
    auto first = firstSync(channel.id);
    auto poll = service->sync(channel.id, first.cursor);
    service->shutdown();
    auto* reply = settle(poll.future);
    // The future must be answered, but with an error: a null pointer here would mean the poll was
    // left hanging.
    ASSERT_TRUE(reply);
    EXPECT_FALSE(*reply);
}

TEST_F(BouncerServiceSyncTest, MarkingReadOnlyMovesForwardAndWakesEveryPoll) {
    receive(channel, "one");
    receive(channel, "two");
    auto older = stored(channel.id).front().id;
    auto newest = newestId(channel);
    auto first = firstSync(std::nullopt);
    auto poll = service->sync(std::nullopt, first.cursor);
    ASSERT_TRUE(poll.id);

    auto marked = markedRead(ReadRequest{channel.id, newest});
    ASSERT_TRUE(marked) << marked.error().description;
    EXPECT_EQ(marked->readThroughMessageId, newest);
    EXPECT_EQ(marked->unreadCount, 0);
    auto* woken = settle(poll.future);
    ASSERT_TRUE(woken && *woken);
    ASSERT_TRUE((*woken)->readStates);
    EXPECT_EQ((*woken)->readStates->front(), *marked);

    // Taken after the first mark, which did move the position, so that only the two marks below
    // could change it.
    const auto entries = service->syncJournal().revision();
    auto again = markedRead(ReadRequest{channel.id, newest});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *marked);
    auto back = markedRead(ReadRequest{channel.id, older});
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *marked) << "the read position never moves back";
    EXPECT_EQ(service->syncJournal().revision(), entries) << "nothing moved, nothing journalled";
}

TEST_F(BouncerServiceSyncTest, MarkingReadRefusesForeignMessagesAndUnknownConversations) {
    receive(other, "elsewhere");
    EXPECT_TRUE(testing::failsWith(markedRead(ReadRequest{channel.id, newestId(other)}), 409,
                                   "That message does not belong to this conversation."));
    // A fresh id matches no conversation, and the error names the conversation rather than the
    // message.
    EXPECT_TRUE(testing::failsWith(markedRead(ReadRequest{newID(), 1}), 409,
                                   "Unknown conversation. Refresh before using this conversation."));
    EXPECT_TRUE(testing::failsWith(service->history(newID(), std::nullopt, 10), 409,
                                   "Unknown conversation. Refresh before using this conversation."));
}

TEST_F(BouncerServiceSyncTest, HistoryPagesAroundAnAnchor) {
    for (int i = 0; i < 30; ++i) receive(channel, "line " + std::to_string(i));
    auto ids = stored(channel.id);
    const auto anchor = ids[15].id;

    // With 30 lines and the anchor at index 15, a page of 10 covers indexes 6 to 15, leaving lines
    // on both sides.
    auto page = service->history(channel.id, store::HistoryAnchor::around(anchor), 10);
    ASSERT_TRUE(page) << page.error().description;
    ASSERT_EQ(page->messages.size(), 10u);
    EXPECT_EQ(page->messages[9].id, anchor) << "9 older lines, then the anchor";
    EXPECT_TRUE(page->hasMoreBefore);
    EXPECT_TRUE(page->hasMoreAfter);
    EXPECT_EQ(page->readState.conversationId, channel.id);

    // An anchor below every stored id gives the oldest page, not an empty one.
    auto oldest = service->history(channel.id, store::HistoryAnchor::around(0), 5);
    ASSERT_TRUE(oldest);
    EXPECT_EQ(oldest->messages.front().text, "line 0");
    EXPECT_FALSE(oldest->hasMoreBefore);

    // Nothing precedes the first line, yet the empty page still reports more after it, because the
    // anchor line and its successors lie there.
    auto before = service->history(channel.id, store::HistoryAnchor::before(ids.front().id), 5);
    ASSERT_TRUE(before);
    EXPECT_TRUE(before->messages.empty());
    EXPECT_TRUE(before->hasMoreAfter);
}

}  // namespace
}  // namespace velkin::service

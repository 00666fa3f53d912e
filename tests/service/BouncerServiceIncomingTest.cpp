/*
 * Channel lines go straight into receiveChannelMessage, without a connection, and are then looked
 * for in the store, the read state, the journal and the push listener. SetUp saves one network
 * with one channel and the highlight word "deploy", and only then starts listening for push
 * candidates, since the service must exist first. One parameterised test covers the flags; the
 * others cover replies and lines that are dropped or refused.
 */
#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include "core/push/PushCandidate.h"
#include "service/BouncerServiceFixture.h"

namespace velkin::service {
namespace {

class BouncerServiceIncomingTest : public testing::BouncerServiceFixture {
protected:
    model::NetworkConfiguration config = network();
    // The member hides the inherited helper of the same name, so the helper needs its qualified
    // name here.
    model::ChannelConfiguration channel = BouncerServiceFixture::channel("#velkin");
    std::vector<push::PushCandidate> candidates;
    // A fixed time lets the stored line be compared exactly.
    const std::string time = "2026-03-04T05:06:07.890Z";

    void SetUp() override {
        BouncerServiceFixture::SetUp();
        // The configuration must be complete before build(), which saves it and creates the
        // service from it.
        config.channels = {channel};
        config.highlightWords = std::vector<std::string>{"deploy"};
        build({config});
        // The listener writes to a member that is destroyed before the base class's service.
        // TearDown has already reset the service by then.
        service->listenForPushCandidates([this](const push::PushCandidate& candidate) { candidates.push_back(candidate); });
    }

    // The sender is maya even when own is true, so the flag and not the nickname marks a line as
    // the user's own.
    Status receive(const std::string& text, bool mention, bool own,
                   const std::optional<model::IRCMessageReference>& reference = std::nullopt,
                   model::MessageKind kind = model::MessageKind::plain) {
        return service->receiveChannelMessage(config.id, channel.id, model::IRCUserIdentity{"maya"}, text, time, mention,
                                              own, kind, reference);
    }

    // The reference points into the journal's last entry, so call this again after each receive().
    // If that entry is not a message, std::get throws and the test fails.
    const SyncJournal::Message& lastJournalled() {
        const auto& change = service->syncJournal().entries().back().change;
        EXPECT_TRUE(std::holds_alternative<SyncJournal::Message>(change));
        return std::get<SyncJournal::Message>(change);
    }
};

// mention is what the caller passes in, storedMention what must come out; they differ when a
// highlight word raises the flag. The name becomes part of the test's name, so it must be unique
// and made of letters, digits or underscores.
struct FlagCase {
    std::string name;
    std::string text;
    bool mention;
    bool own;
    bool storedMention;
    std::int64_t unread;
    std::int64_t notifications;
    bool pushed;
};

class BouncerServiceIncomingFlagTest : public BouncerServiceIncomingTest,
                                       public ::testing::WithParamInterface<FlagCase> {};

TEST_P(BouncerServiceIncomingFlagTest, StoresFlagsJournalsAndOffersPush) {
    const auto& c = GetParam();
    ASSERT_TRUE(receive(c.text, c.mention, c.own));
    auto messages = stored(channel.id);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].time, time);
    EXPECT_EQ(messages[0].mention, c.storedMention);
    EXPECT_EQ(messages[0].outgoing, c.own);
    EXPECT_EQ(messages[0].delivery, model::Delivery::received);
    auto state = store->readState(channel.id);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->unreadCount, c.unread);
    EXPECT_EQ(state->mentionCount, c.storedMention ? 1 : 0);
    EXPECT_EQ(state->notificationCount, c.notifications);

    const auto& journalled = lastJournalled();
    EXPECT_EQ(journalled.conversationId, channel.id);
    EXPECT_EQ(journalled.message.id, messages[0].id);
    EXPECT_EQ(journalled.message.mention, c.storedMention);
    // The journal entry carries the read state as it stands after this line, equal to what the
    // store gives.
    EXPECT_EQ(journalled.readState, *state);

    // This must be an ASSERT, because candidates[0] is read below.
    ASSERT_EQ(candidates.size(), c.pushed ? 1u : 0u);
    if (c.pushed) {
        EXPECT_EQ(candidates[0].messageId, messages[0].id);
        EXPECT_EQ(candidates[0].mention, c.storedMention);
        EXPECT_FALSE(candidates[0].direct);
        EXPECT_EQ(candidates[0].identity.nickname, "maya");
    }
}

// HighlightWord goes in without a mention and is stored with one, because its text contains
// "deploy". OwnEcho contains the word too, but as an own line it gets no mention, counts nothing
// as unread and is not offered for push.
INSTANTIATE_TEST_SUITE_P(
    Lines, BouncerServiceIncomingFlagTest,
    ::testing::Values(FlagCase{"Plain", "hello", false, false, false, 1, 1, true},
                      FlagCase{"NickMention", "velkin: hi", true, false, true, 1, 1, true},
                      FlagCase{"HighlightWord", "the deploy is done", false, false, true, 1, 1, true},
                      FlagCase{"OwnEcho", "deploy now", false, true, false, 0, 0, false}),
    [](const auto& info) { return info.param.name; });

// No stored line has the id "missing", so the reply is present but equal to a default one: the
// entry still says that the line is an answer, without quoting anything.
TEST_F(BouncerServiceIncomingTest, UnresolvedReplyKeepsItsServerIdAndJournalsAnEmptyQuote) {
    ASSERT_TRUE(receive("answer", false, false,
                        model::IRCMessageReference{"m2", "missing", std::nullopt, "#velkin", std::nullopt}));
    const auto& journalled = lastJournalled();
    ASSERT_TRUE(journalled.message.reply);
    EXPECT_EQ(*journalled.message.reply, model::MessageReply{});
}

// The first line is stored with the server's id "m1". The second refers to "m1", and its reply
// must carry the stored line's own id and text, not the server's id.
TEST_F(BouncerServiceIncomingTest, ReplyToAStoredLineQuotesIt) {
    ASSERT_TRUE(receive("question", false, false,
                        model::IRCMessageReference{"m1", std::nullopt, std::nullopt, "#velkin", std::nullopt}));
    const auto questionId = stored(channel.id)[0].id;
    ASSERT_TRUE(receive("answer", false, false,
                        model::IRCMessageReference{"m2", "m1", std::nullopt, "#velkin", std::nullopt}));
    const auto& reply = lastJournalled().message.reply;
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->messageId, questionId);
    EXPECT_EQ(reply->text, "question");
}

// An unknown channel on a known network is a success without effect: nothing is stored, journalled
// or offered for push. An unknown network is an error, even with a channel id that exists.
TEST_F(BouncerServiceIncomingTest, LinesForUnsavedChannelsAreDroppedAndUnknownNetworksRefused) {
    // Comparing the revision catches a journal entry of any kind, not just a message.
    const auto revision = service->syncJournal().revision();
    auto other = newID();
    ASSERT_TRUE(service->receiveChannelMessage(config.id, other, model::IRCUserIdentity{"maya"}, "hi", time, false, false,
                                               model::MessageKind::plain, std::nullopt));
    EXPECT_TRUE(stored(other).empty());
    EXPECT_EQ(service->syncJournal().revision(), revision);
    EXPECT_TRUE(candidates.empty());
    EXPECT_TRUE(testing::failsWith(service->receiveChannelMessage(newID(), channel.id, model::IRCUserIdentity{"maya"},
                                                                  "hi", time, false, false, model::MessageKind::plain, std::nullopt),
                                   409, "Unknown network."));
}

}  // namespace
}  // namespace velkin::service

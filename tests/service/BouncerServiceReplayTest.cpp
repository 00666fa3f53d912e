// Lines a server sends again: a channel's recent history, replayed inside a chathistory batch
// at every join, brings back lines the conversation holds already, with the ids they had.
// Those are the same messages and are stored once; the lines of the replay missed while the
// bouncer was away are stored as any line that arrives.

#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include "core/push/PushCandidate.h"
#include "service/BouncerServiceLiveFixture.h"

namespace velkin::service {
namespace {

class BouncerServiceReplayTest : public testing::BouncerServiceLiveFixture {
protected:
    void SetUp() override {
        BouncerServiceLiveFixture::SetUp();
        offeredCapabilities = "message-tags batch server-time echo-message";
    }

    void start() {
        connect();
        service->listenForPushCandidates([this](const push::PushCandidate& candidate) { pushed.push_back(candidate); });
    }

    // Every line sent before has been handled once the PONG is back.
    void handled() {
        const std::string token = "sync" + std::to_string(++syncs);
        server.send("PING :" + token);
        ASSERT_TRUE(server.expectLine("PONG :" + token));
    }

    static std::string peerLine(const std::string& msgid, const std::string& time, const std::string& text,
                                const std::string& target = "#velkin") {
        return "@msgid=" + msgid + ";time=" + time + " :maya!m@h PRIVMSG " + target + " :" + text;
    }

    // The connection drops and comes back; the saved channel is joined again.
    void reconnect() {
        server.disconnect();
        ASSERT_TRUE(loop.runUntil([&] { return stateOf(config.id).status == model::ConnectionStatus::reconnecting; }));
        loop.advance(std::chrono::seconds(1));
        acceptRegistration(server);
        ASSERT_TRUE(server.expectLine("JOIN #velkin"));
        server.send(":velkin!u@h JOIN #velkin");
        ASSERT_TRUE(loop.runUntil([&] { return channelStatus(channel.id) == "joined"; }));
    }

    // The lines journalled for the conversation after `revision`, by text.
    std::vector<std::string> journalledSince(std::uint64_t revision, const std::string& scope) {
        std::vector<std::string> texts;
        for (const auto& entry : service->syncJournal().entries()) {
            const auto* line = std::get_if<SyncJournal::Message>(&entry.change);
            if (entry.revision > revision && line && line->conversationId == scope) texts.push_back(line->message.text);
        }
        return texts;
    }

    std::vector<std::string> chatTexts(const std::string& scope) {
        std::vector<std::string> texts;
        for (const auto& line : storedChat(scope)) texts.push_back(line.text);
        return texts;
    }

    std::vector<push::PushCandidate> pushed;
    int syncs = 0;
};

TEST_F(BouncerServiceReplayTest, AReplayedChannelHistoryStoresOnlyTheLinesMissed) {
    start();
    server.send(peerLine("p1", "2026-03-04T10:00:00.000Z", "peer line"));
    server.send(peerLine("p2", "2026-03-04T10:00:01.000Z", "velkin: are you there"));
    handled();
    // An own line, its id given by its echo.
    auto sent = sendMessage(model::SendRequest{newID(), channel.id, "own line"});
    ASSERT_TRUE(server.expectLine("PRIVMSG #velkin :own line"));
    ASSERT_TRUE(settle(std::move(sent)));
    server.send("@msgid=o1;time=2026-03-04T10:00:02.000Z :velkin!u@h PRIVMSG #velkin :own line");
    handled();
    ASSERT_EQ(chatTexts(channel.id), (std::vector<std::string>{"peer line", "velkin: are you there", "own line"}));
    ASSERT_EQ(pushed.size(), 2u);
    const auto unread = store->readState(channel.id)->unreadCount;
    const auto mentions = store->readState(channel.id)->mentionCount;

    reconnect();
    auto opened = service->sync(channel.id, std::nullopt);
    loop.runReady();
    ASSERT_TRUE(opened.future.peek() && *opened.future.peek());
    const std::string cursor = (*opened.future.peek())->cursor;
    const auto revision = service->syncJournal().revision();

    server.send("BATCH +h1 chathistory #velkin");
    for (const auto& line : {peerLine("p1", "2026-03-04T10:00:00.000Z", "peer line"),
                             peerLine("p2", "2026-03-04T10:00:01.000Z", "velkin: are you there"),
                             std::string("@msgid=o1;time=2026-03-04T10:00:02.000Z :velkin!u@h PRIVMSG #velkin :own line"),
                             peerLine("p3", "2026-03-04T10:00:03.000Z", "said while away")})
        server.send("@batch=h1;" + line.substr(1));
    server.send("BATCH -h1");
    handled();

    // Each message once; the one missed comes last, at the time the server gives it.
    const auto lines = storedChat(channel.id);
    ASSERT_EQ(chatTexts(channel.id),
              (std::vector<std::string>{"peer line", "velkin: are you there", "own line", "said while away"}));
    EXPECT_EQ(lines.back().time, "2026-03-04T10:00:03.000Z");
    EXPECT_EQ(lines.back().delivery, model::Delivery::received);
    EXPECT_EQ(journalledSince(revision, channel.id), std::vector<std::string>{"said while away"});
    // It counts and is offered for push as any line that arrives; the others do not again.
    EXPECT_EQ(store->readState(channel.id)->unreadCount, unread + 1);
    EXPECT_EQ(store->readState(channel.id)->mentionCount, mentions);
    ASSERT_EQ(pushed.size(), 3u);
    EXPECT_EQ(pushed.back().messageId, lines.back().id);

    // A device that follows the conversation sees the missed line only.
    auto poll = service->sync(channel.id, cursor);
    std::optional<Result<BouncerSync>> reply;
    poll.future.onSettled([&](Result<BouncerSync> settled) { reply = std::move(settled); });
    ASSERT_TRUE(loop.runUntil([&] { return reply.has_value(); }));
    ASSERT_TRUE(*reply);
    EXPECT_FALSE((*reply)->reset);
    ASSERT_EQ((*reply)->messages.size(), 1u);
    EXPECT_EQ((*reply)->messages[0].text, "said while away");
}

// A server id names a message within its conversation: another conversation's line with the
// same id is a message of its own, and a private line sent again is held once.
TEST_F(BouncerServiceReplayTest, ServerIdsAreHeldPerConversation) {
    start();
    server.send(peerLine("shared", "2026-03-04T10:00:00.000Z", "in the channel"));
    server.send(peerLine("shared", "2026-03-04T10:00:01.000Z", "in private", "velkin"));
    server.send(peerLine("shared", "2026-03-04T10:00:01.000Z", "in private", "velkin"));
    handled();
    EXPECT_EQ(chatTexts(channel.id), std::vector<std::string>{"in the channel"});
    const auto& direct = stateOf(config.id).directMessages;
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(chatTexts(direct[0].id), std::vector<std::string>{"in private"});
}

}  // namespace
}  // namespace velkin::service

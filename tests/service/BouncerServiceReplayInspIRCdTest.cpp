// A real InspIRCd that keeps a channel's recent history (+H) replays it at every join, each line
// with the id and time it had: after a reconnect the conversation shows every message once, the
// one said while the bouncer was away included.

#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include "core/channels/ChannelRequests.h"
#include "core/platform/Crypto.h"
#include "core/store/Store.h"
#include "service/BouncerServiceInspIRCdFixture.h"
#include "support/IRCTestUser.h"

namespace velkin::service {
namespace {

using velkin::testing::IRCTestUser;

class BouncerServiceReplayInspIRCdTest : public testing::BouncerServiceInspIRCdFixture {
protected:
    BouncerServiceReplayInspIRCdTest()
        : BouncerServiceInspIRCdFixture(
              {.withModules = {"chanhistory"}, .configuration = {"<chanhistory maxlines=\"50\" notice=\"no\">"}}) {}

    void SetUp() override {
        BouncerServiceInspIRCdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        peer = connectPeer();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->join("#kept"));
        ASSERT_TRUE(setModes(*peer, "#kept", "+H 50:1d"));
    }

    // Waits until the conversation's chat lines end with `text`; gives their texts.
    std::vector<std::string> untilLast(const std::string& text) {
        std::vector<std::string> texts;
        EXPECT_TRUE(loop.runUntil([&] {
            texts.clear();
            for (const auto& line : storedChat(room)) texts.push_back(line.text);
            return !texts.empty() && texts.back() == text;
        })) << text;
        return texts;
    }

    bool joined() {
        return loop.runUntil([&] {
            for (const auto& channel : stateOf(networkId).channels)
                if (channel.name == "#kept" && channel.status == model::MembershipStatus::joined) room = channel.id;
            return !room.empty() && stateOf(networkId).status == model::ConnectionStatus::connected;
        });
    }

    std::unique_ptr<IRCTestUser> peer;
    std::string networkId;
    std::string room;
};

TEST_F(BouncerServiceReplayInspIRCdTest, ARejoinShowsEachMessageOnce) {
    peer->say("#kept", "before the bouncer");
    networkId = addServerNetwork();
    ASSERT_FALSE(networkId.empty());
    auto join = service->join(channels::JoinRequest{networkId, "#kept", std::nullopt});
    ASSERT_TRUE(join) << join.error().description;
    ASSERT_TRUE(joined());
    // The first join replays what was said before it: stored, as it was never seen.
    EXPECT_EQ(untilLast("before the bouncer"), std::vector<std::string>{"before the bouncer"});

    peer->say("#kept", "peer line");
    untilLast("peer line");
    std::optional<Result<model::ChatMessage>> sent;
    sendMessage(model::SendRequest{platform::UUID::random().lowercase(), room, "own line"})
        .onSettled([&](Result<model::ChatMessage> r) { sent = std::move(r); });
    ASSERT_TRUE(loop.runUntil([&] { return sent.has_value(); }));
    ASSERT_TRUE(*sent);
    auto heard = peer->waitForMessage([](const model::IRCMessage& m) {
        return m.command == "PRIVMSG" && m.parameters.back() == "own line";
    });
    ASSERT_TRUE(heard && heard->tags.contains("msgid"));
    ASSERT_TRUE(loop.runUntil([&] {
        auto found = store->referencedMessage(room, heard->tags.at("msgid"));
        return found && *found;
    }));
    const auto unread = store->readState(room)->unreadCount;

    // Away for a while; the channel goes on without the bouncer.
    auto disconnected = service->disconnect(networkId);
    ASSERT_TRUE(disconnected) << disconnected.error().description;
    ASSERT_TRUE(peer->waitForMessage([](const model::IRCMessage& m) { return m.command == "QUIT"; }));
    peer->say("#kept", "said while away");
    ASSERT_TRUE(peer->waitForMessage([](const model::IRCMessage& m) {
        return m.command == "PRIVMSG" && m.parameters.back() == "said while away";
    }));
    auto connected = service->connect(networkId, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(connected) << connected.error().description;
    room.clear();
    ASSERT_TRUE(joined());
    untilLast("said while away");
    peer->say("#kept", "after the replay");

    EXPECT_EQ(untilLast("after the replay"),
              (std::vector<std::string>{"before the bouncer", "peer line", "own line", "said while away",
                                        "after the replay"}));
    EXPECT_EQ(store->readState(room)->unreadCount, unread + 2);
}

}  // namespace
}  // namespace velkin::service

#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include "service/BouncerServiceFixture.h"

namespace velkin::service {
namespace {

class BouncerServicePushTest : public testing::BouncerServiceFixture {
protected:
    model::NetworkConfiguration config = network();
    model::ChannelConfiguration channel = BouncerServiceFixture::channel("#velkin");
    std::vector<push::PushCandidate> candidates;
    const std::string time = "2026-03-04T05:06:07.890Z";

    void SetUp() override {
        BouncerServiceFixture::SetUp();
        config.channels = {channel};
        build({config});
        service->onPushCandidate = [this](const push::PushCandidate& candidate) { candidates.push_back(candidate); };
        loop.setWallTime(platform::WallTime(std::chrono::seconds(1'700'000'000)));
    }

    push::PushCandidate channelLine(const std::string& sender, const std::string& text, bool mention = false) {
        auto before = candidates.size();
        EXPECT_TRUE(service->receiveChannelMessage(config.id, channel.id, model::IRCUserIdentity{sender}, text, time,
                                                   mention, false, std::nullopt, std::nullopt));
        loop.runReady();
        EXPECT_EQ(candidates.size(), before + 1);
        return candidates.empty() ? push::PushCandidate{} : candidates.back();
    }
};

TEST_F(BouncerServicePushTest, PreviewOfChannelLines) {
    struct Case {
        std::string sender, text, title, body;
    } cases[] = {
        {"maya", "hello \x02world\x02", "maya in #velkin", "hello world"},
        {"maya", "\x01" "ACTION waves\x01", "maya in #velkin", "* maya waves"},
        {"\x01\x02", "\x03" "04 \x02", "Elvane in #velkin", "New message"},
        {"maya", std::string(1200, 'x'), "maya in #velkin", std::string(997, 'x') + "\u2026"},
    };
    for (const auto& c : cases) {
        auto preview = service->pushPreview(channelLine(c.sender, c.text, true));
        ASSERT_TRUE(preview) << preview.error().description;
        EXPECT_EQ(preview->title, c.title);
        EXPECT_EQ(preview->subtitle, "irc.example.net");
        EXPECT_EQ(preview->body, c.body);
        EXPECT_EQ(preview->expiresAt, 1'700'000'120);
    }
}

TEST_F(BouncerServicePushTest, PreviewOfAPrivateLineAndRefusals) {
    ASSERT_TRUE(service->receiveDirectMessage(config.id, "maya", "psst", time, false, std::nullopt, std::nullopt));
    loop.runReady();
    ASSERT_FALSE(candidates.empty());
    auto direct = candidates.back();
    EXPECT_TRUE(direct.direct);
    auto preview = service->pushPreview(direct);
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->title, "maya");
    EXPECT_EQ(preview->body, "psst");

    auto status = direct;
    status.conversationId = config.id;
    EXPECT_TRUE(testing::failsWith(service->pushPreview(status), 400, "Choose a saved conversation on this network."));
    auto unknown = direct;
    unknown.networkId = newID();
    EXPECT_TRUE(testing::failsWith(service->pushPreview(unknown), 409, "Unknown network."));
    auto gone = direct;
    gone.messageId += 1000;
    EXPECT_TRUE(testing::failsWith(service->pushPreview(gone), 409, "This message is no longer available."));
}

TEST_F(BouncerServicePushTest, BadgeCountsChannelMentionsAndEveryPrivateLine) {
    channelLine("maya", "plain");
    channelLine("maya", "velkin: look", true);
    ASSERT_TRUE(service->receiveDirectMessage(config.id, "maya", "one", time, false, std::nullopt, std::nullopt));
    ASSERT_TRUE(service->receiveDirectMessage(config.id, "maya", "two", time, false, std::nullopt, std::nullopt));
    loop.runReady();
    auto direct = candidates.back().conversationId;

    EXPECT_EQ(service->pushBadge({config.id}, {}), 3);
    EXPECT_EQ(service->pushBadge({config.id}, {direct}), 1);
    EXPECT_EQ(service->pushBadge({config.id}, {channel.id}), 2);
    EXPECT_EQ(service->pushBadge({}, {}), 0);
    EXPECT_EQ(service->pushBadge({newID()}, {}), 0);
}

}  // namespace
}  // namespace velkin::service

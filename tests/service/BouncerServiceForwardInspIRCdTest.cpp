// A join that a real InspIRCd forwards to another channel (+L with +l, its redirect
// module): the bouncer shows the refusal and ends up in exactly the channels it shows.

#include "core/service/BouncerService.h"

#include <algorithm>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/channels/ChannelRequests.h"
#include "service/BouncerServiceInspIRCdFixture.h"
#include "support/IRCTestUser.h"

namespace velkin::service {
namespace {

using velkin::testing::IRCTestUser;

class BouncerServiceForwardInspIRCdTest : public testing::BouncerServiceInspIRCdFixture {
protected:
    BouncerServiceForwardInspIRCdTest()
        : BouncerServiceInspIRCdFixture(velkin::testing::InspIRCd::Options{.withModules = {"redirect"}}) {}

    void SetUp() override {
        BouncerServiceInspIRCdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        peer = std::make_unique<IRCTestUser>(loop, IRCTestUser::Options{.nick = "peer"});
        ASSERT_TRUE(peer->connect(server.port()));
    }

    std::optional<ChannelState> channelNamed(const std::string& name) {
        auto channels = stateOf(networkId).channels;
        auto found = std::ranges::find(channels, name, &ChannelState::name);
        if (found == channels.end()) return std::nullopt;
        return *found;
    }

    bool waitForChannel(const std::string& name, model::MembershipStatus status) {
        return loop.runUntil([&] {
            auto channel = channelNamed(name);
            return channel && channel->status == status;
        });
    }

    // The channels the server has velkin in, by the peer's WHOIS.
    std::set<std::string> serverChannels() {
        const auto before = peer->lines().size();
        peer->send("WHOIS velkin");
        if (!peer->waitForMessage([](const model::IRCMessage& m) { return m.command == "318"; })) return {"?"};
        std::set<std::string> channels;
        const auto& lines = peer->lines();
        for (auto i = before; i < lines.size(); ++i) {
            auto message = model::IRCMessage::parse(lines[i]);
            if (!message || message->command != "319") continue;
            std::istringstream words(message->parameters.back());
            for (std::string word; words >> word;) channels.insert(word.substr(word.find('#')));
        }
        return channels;
    }

    // The channels devices see velkin joined.
    std::set<std::string> shownChannels() {
        std::set<std::string> channels;
        for (const auto& channel : stateOf(networkId).channels)
            if (channel.status == model::MembershipStatus::joined) channels.insert(channel.name);
        return channels;
    }

    std::unique_ptr<IRCTestUser> peer;
    std::string networkId;
};

TEST_F(BouncerServiceForwardInspIRCdTest, AForwardedJoinLeavesTheBouncerInTheChannelsItShows) {
    networkId = addServerNetwork();
    ASSERT_FALSE(networkId.empty());
    // #full holds one and forwards to #overflow, whose operator the peer is.
    ASSERT_TRUE(peer->join("#home"));
    ASSERT_TRUE(peer->join("#overflow"));
    ASSERT_TRUE(peer->join("#full"));
    peer->send("MODE #full +lL 1 #overflow");
    ASSERT_TRUE(peer->waitForMessage([](const model::IRCMessage& m) { return m.command == "MODE"; }));

    ASSERT_TRUE(service->join(channels::JoinRequest{networkId, "#home", std::nullopt}));
    ASSERT_TRUE(waitForChannel("#home", model::MembershipStatus::joined));
    ASSERT_TRUE(service->join(channels::JoinRequest{networkId, "#full", std::nullopt}));
    ASSERT_TRUE(waitForChannel("#full", model::MembershipStatus::error));
    auto full = channelNamed("#full");
    ASSERT_TRUE(full->error);
    EXPECT_TRUE(full->error->starts_with("IRC 470: ")) << *full->error;
    ASSERT_TRUE(full->joinFailure);
    EXPECT_EQ(full->joinFailure->code, "unavailable");

    // The server put velkin in #overflow; velkin leaves it again.
    ASSERT_TRUE(peer->waitForMessage([](const model::IRCMessage& m) {
        return m.command == "PART" && m.sender() == "velkin" && m.parameters[0] == "#overflow";
    }));
    EXPECT_FALSE(channelNamed("#overflow"));
    EXPECT_EQ(serverChannels(), shownChannels());
    EXPECT_EQ(shownChannels(), std::set<std::string>{"#home"});

    // A retry is sent at once, and is forwarded again while #full stays full.
    auto retried = service->join(channels::JoinRequest{networkId, "#full", std::nullopt});
    ASSERT_TRUE(retried) << retried.error().description;
    ASSERT_TRUE(peer->waitForMessage([](const model::IRCMessage& m) {
        return m.command == "PART" && m.sender() == "velkin" && m.parameters[0] == "#overflow";
    }));
    ASSERT_TRUE(waitForChannel("#full", model::MembershipStatus::error));
    EXPECT_EQ(serverChannels(), shownChannels());

    // With room again the same saved channel joins.
    peer->send("MODE #full -l");
    ASSERT_TRUE(peer->waitForMessage([](const model::IRCMessage& m) { return m.command == "MODE"; }));
    ASSERT_TRUE(service->join(channels::JoinRequest{networkId, "#full", std::nullopt}));
    ASSERT_TRUE(waitForChannel("#full", model::MembershipStatus::joined));
    EXPECT_EQ(serverChannels(), shownChannels());
    EXPECT_EQ(shownChannels(), (std::set<std::string>{"#full", "#home"}));
}

}  // namespace
}  // namespace velkin::service

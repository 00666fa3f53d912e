// Channels a real InspIRCd joins the bouncer to without a request, then asked for by a
// device: its join on connect (conn_join) and an operator's SAJOIN. InspIRCd answers
// nothing to a JOIN of a channel one is in, so only a join that needs none can succeed.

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

enum class Move { onConnect, operatorSAJOIN };

struct InspIRCdJoinCase {
    std::string name;
    Move move;
    std::string channel;
};

velkin::testing::InspIRCd::Options serverOptions() {
    velkin::testing::InspIRCd::Options options;
    options.withModules = {"conn_join", "sajoin", "sapart"};
    options.autojoin = {"#lobby"};
    options.oper = velkin::testing::InspIRCd::Options::Operator{"boss", "opersecret"};
    return options;
}

class BouncerServiceServerJoinsInspIRCdTest : public testing::BouncerServiceInspIRCdFixture {
protected:
    BouncerServiceServerJoinsInspIRCdTest() : BouncerServiceInspIRCdFixture(serverOptions()) {}

    void SetUp() override {
        BouncerServiceInspIRCdFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The peer is joined to #lobby on connect, first, so it holds its operator status.
        peer = std::make_unique<IRCTestUser>(loop, IRCTestUser::Options{.nick = "peer"});
        ASSERT_TRUE(peer->connect(server.port()));
        ASSERT_TRUE(peer->waitForMessage([](const model::IRCMessage& m) {
            return m.command == "366" && m.parameters.size() >= 2 && m.parameters[1] == "#lobby";
        }));
    }

    bool peerSeesVelkinJoin(const std::string& channel) {
        return peer
            ->waitForMessage([&](const model::IRCMessage& m) {
                return m.command == "JOIN" && m.sender() == "velkin" && !m.parameters.empty() &&
                       m.parameters[0] == channel;
            })
            .has_value();
    }

    // The members of the channel by the peer's NAMES, each with its highest prefix.
    std::set<std::string> namesOf(const std::string& channel) {
        const auto before = peer->lines().size();
        peer->send("NAMES " + channel);
        if (!peer->waitForMessage([](const model::IRCMessage& m) { return m.command == "366"; })) return {"?"};
        std::set<std::string> names;
        const auto& lines = peer->lines();
        for (auto i = before; i < lines.size(); ++i) {
            auto message = model::IRCMessage::parse(lines[i]);
            if (!message || message->command != "353") continue;
            std::istringstream words(message->parameters.back());
            for (std::string word; words >> word;) names.insert(word);
        }
        return names;
    }

    // The members devices see, each with its highest prefix.
    std::set<std::string> shownMembers(const std::string& conversationId) {
        auto snapshot = service->state(conversationId);
        if (!snapshot || !snapshot->members) return {};
        auto members = snapshot->members->decoded();
        if (!members || !members->complete) return {};
        std::set<std::string> names;
        for (const auto& member : members->items) names.insert(member.prefixes.substr(0, 1) + member.nickname);
        return names;
    }

    // The peer becomes an operator who may move others.
    bool operUp() {
        peer->send("OPER boss opersecret");
        return peer->waitForMessage([](const model::IRCMessage& m) { return m.command == "381"; }).has_value();
    }

    // A private line sent after the server's lines reaches the bouncer after them: once it
    // shows, the bouncer has read them.
    bool bouncerCaughtUp(const std::string& networkId, const std::string& marker) {
        peer->say("velkin", marker);
        return loop.runUntil([&] {
            for (const auto& direct : stateOf(networkId).directMessages)
                for (const auto& line : storedChat(direct.id))
                    if (line.text == marker) return true;
            return false;
        });
    }

    std::unique_ptr<IRCTestUser> peer;
};

class BouncerServiceServerJoinsInspIRCdMovesTest : public BouncerServiceServerJoinsInspIRCdTest,
                                                   public ::testing::WithParamInterface<InspIRCdJoinCase> {};

TEST_P(BouncerServiceServerJoinsInspIRCdMovesTest, TheChannelIsJoinedWhenADeviceAsksAndItsLinesAreStored) {
    const auto& c = GetParam();
    if (c.move == Move::operatorSAJOIN) {
        ASSERT_TRUE(peer->join(c.channel));
        peer->send("TOPIC " + c.channel + " :Forced company");
    }
    const std::string networkId = addServerNetwork();
    ASSERT_FALSE(networkId.empty());
    if (c.move == Move::operatorSAJOIN) {
        ASSERT_TRUE(operUp());
        peer->send("SAJOIN velkin " + c.channel);
    }
    ASSERT_TRUE(peerSeesVelkinJoin(c.channel));
    ASSERT_TRUE(bouncerCaughtUp(networkId, "after the join"));

    auto joined = service->join(channels::JoinRequest{networkId, c.channel, std::nullopt});
    ASSERT_TRUE(joined) << joined.error().description;
    const auto& channels = joined->networks.at(0).channels;
    auto shown = std::ranges::find(channels, c.channel, &ChannelState::name);
    ASSERT_NE(shown, channels.end());
    // Not taken, the server answers nothing and every wait below would run to its ceiling.
    ASSERT_EQ(shown->status, model::MembershipStatus::joined)
        << "the channel the server put us in was not taken when asked for";
    const std::string id = shown->id;

    const auto names = namesOf(c.channel);
    EXPECT_EQ(names, (std::set<std::string>{"@peer", "velkin"}));
    ASSERT_TRUE(loop.runUntil([&] { return shownMembers(id) == names; })) << "the roster is not the NAMES reply";

    peer->say(c.channel, "hello from the channel");
    ASSERT_TRUE(loop.runUntil([&] { return !storedChat(id).empty(); }));
    EXPECT_EQ(storedChat(id).back().text, "hello from the channel");
    if (c.move == Move::operatorSAJOIN) {
        auto state = stateOf(networkId);
        auto channel = std::ranges::find(state.channels, id, &ChannelState::id);
        ASSERT_TRUE(channel->topic);
        EXPECT_EQ(channel->topic->text, "Forced company");
    }

    // Nothing ends the join later, and a device's leave takes velkin out of the channel.
    loop.advance(std::chrono::seconds(31));
    loop.runReady();
    auto later = stateOf(networkId);
    EXPECT_EQ(std::ranges::find(later.channels, id, &ChannelState::id)->status, model::MembershipStatus::joined);
    ASSERT_TRUE(service->leave(id));
    ASSERT_TRUE(peer->waitForMessage([&](const model::IRCMessage& m) {
        return m.command == "PART" && m.sender() == "velkin" && m.parameters[0] == c.channel;
    }));
}

INSTANTIATE_TEST_SUITE_P(Moves, BouncerServiceServerJoinsInspIRCdMovesTest,
                         ::testing::Values(InspIRCdJoinCase{"joinOnConnect", Move::onConnect, "#lobby"},
                                           InspIRCdJoinCase{"operatorSAJOIN", Move::operatorSAJOIN, "#forced"}),
                         [](const auto& info) { return info.param.name; });

// Moved in and out again by an operator before a device asks: the bouncer is in no such
// channel any more, so the device's join goes to the server, and its answer brings the roster.
TEST_F(BouncerServiceServerJoinsInspIRCdTest, AChannelAnOperatorMovedTheBouncerOutOfIsJoinedThroughTheServer) {
    ASSERT_TRUE(peer->join("#moved"));
    const std::string networkId = addServerNetwork();
    ASSERT_FALSE(networkId.empty());
    ASSERT_TRUE(operUp());
    peer->send("SAJOIN velkin #moved");
    ASSERT_TRUE(peerSeesVelkinJoin("#moved"));
    peer->send("SAPART velkin #moved");
    ASSERT_TRUE(peer->waitForMessage([](const model::IRCMessage& m) {
        return m.command == "PART" && m.sender() == "velkin" && m.parameters[0] == "#moved";
    }));
    ASSERT_TRUE(bouncerCaughtUp(networkId, "after the part"));

    auto asked = service->join(channels::JoinRequest{networkId, "#moved", std::nullopt});
    ASSERT_TRUE(asked) << asked.error().description;
    auto channels = stateOf(networkId).channels;
    auto shown = std::ranges::find(channels, "#moved", &ChannelState::name);
    ASSERT_NE(shown, channels.end());
    const std::string id = shown->id;
    ASSERT_TRUE(peerSeesVelkinJoin("#moved"));
    ASSERT_TRUE(loop.runUntil([&] {
        auto state = stateOf(networkId);
        auto channel = std::ranges::find(state.channels, id, &ChannelState::id);
        return channel->status == model::MembershipStatus::joined && shownMembers(id).contains("velkin");
    }));
    EXPECT_EQ(shownMembers(id), namesOf("#moved"));
}

}  // namespace
}  // namespace velkin::service

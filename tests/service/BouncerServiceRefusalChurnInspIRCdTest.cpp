// A channel in churn on a real InspIRCd while the server refuses the device's lines in it
// (+M, +m, a ban on us): velkin's roster and membership stay the server's, every line the
// others say is stored, and each device line ends as the server treated it.

#include "core/service/BouncerService.h"

#include <algorithm>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "core/store/Store.h"
#include "service/BouncerServiceInspIRCdFixture.h"
#include "support/IRCTestUser.h"

namespace velkin::service {
namespace {

using velkin::testing::IRCTestUser;

class BouncerServiceRefusalChurnInspIRCdTest : public testing::BouncerServiceInspIRCdFixture {
protected:
    BouncerServiceRefusalChurnInspIRCdTest() : BouncerServiceInspIRCdFixture({.withModules = {"services_account"}}) {}

    // Users who see their own lines echoed, so that a test knows the server took them.
    std::unique_ptr<IRCTestUser> user(std::string nick) {
        auto made = std::make_unique<IRCTestUser>(
            loop, IRCTestUser::Options{.nick = nick, .username = nick, .capabilities = "echo-message"});
        EXPECT_TRUE(made->connect(server.port()));
        return made;
    }

    // The channel's members as the server lists them to `asker`: nickname and highest prefix.
    std::map<std::string, std::string> serverNames(IRCTestUser& asker) {
        std::map<std::string, std::string> names;
        asker.send("NAMES #churn");
        while (true) {
            auto reply = asker.waitForMessage(
                [](const model::IRCMessage& m) { return m.command == "353" || m.command == "366"; });
            if (!reply || reply->command == "366") return names;
            std::string_view list = reply->parameters.back();
            while (!list.empty()) {
                const auto end = std::min(list.find(' '), list.size());
                std::string_view entry = list.substr(0, end);
                list.remove_prefix(std::min(end + 1, list.size()));
                if (entry.empty()) continue;
                const auto nick = entry.find_first_not_of("~&@%+");
                names[std::string(entry.substr(nick))] = std::string(entry.substr(0, std::min<std::size_t>(nick, 1)));
            }
        }
    }

    std::map<std::string, std::string> velkinNames(const std::string& channelId) {
        std::map<std::string, std::string> names;
        auto snapshot = service->state(channelId);
        if (!snapshot || !snapshot->members) return names;
        const auto rows = snapshot->members->decoded();
        if (!rows) return names;
        for (const auto& row : rows->items) names[row.nickname] = row.prefixes.substr(0, 1);
        return names;
    }
};

TEST_F(BouncerServiceRefusalChurnInspIRCdTest, RosterAndMembershipFollowTheServerWhileLinesAreRefused) {
    auto peer = user("peer");
    auto maya = user("maya");
    auto nora = user("nora");
    ASSERT_TRUE(peer->join("#churn"));  // the channel's operator

    const std::string networkId = addServerNetwork();
    ASSERT_FALSE(networkId.empty());
    ASSERT_TRUE(service->join(channels::JoinRequest{networkId, "#churn", std::nullopt}));
    std::string channelId;
    ASSERT_TRUE(loop.runUntil([&] {
        for (const auto& channel : stateOf(networkId).channels)
            if (channel.name == "#churn" && channel.status == model::MembershipStatus::joined) channelId = channel.id;
        return !channelId.empty();
    }));

    // What the server was told, and so how it treats each line.
    bool registeredOnly = false, moderated = false, banned = false;
    std::map<std::string, bool> inChannel{{"maya", false}, {"nora", false}};
    std::map<std::string, bool> voiced{{"maya", false}, {"nora", false}};
    std::vector<std::string> othersSaid;
    struct DeviceLine {
        std::int64_t id;
        bool refused;
    };
    std::vector<DeviceLine> deviceLines;
    IRCTestUser* users[] = {maya.get(), nora.get()};

    auto waitOwn = [&](IRCTestUser& who, std::string_view command) {
        ASSERT_TRUE(who.waitForMessage([&](const model::IRCMessage& m) {
            return m.sender() == who.nick() && m.command == command;
        })) << who.nick() << " " << command;
    };
    auto mode = [&](const std::string& change) {
        peer->send("MODE #churn " + change);
        waitOwn(*peer, "MODE");
    };
    int sent = 0;
    auto deviceSays = [&]() -> std::int64_t {
        const auto refused = registeredOnly || moderated || banned;
        auto result = [&] {
            std::optional<Result<model::ChatMessage>> settled;
            sendMessage(model::SendRequest{newID(), channelId, "device line " + std::to_string(++sent)})
                .onSettled([&](Result<model::ChatMessage> r) { settled = std::move(r); });
            EXPECT_TRUE(loop.runUntil([&] { return settled.has_value(); }));
            return settled.value_or(APIError::internal());
        }();
        EXPECT_TRUE(result) << result.error().description;
        if (!result) return 0;
        deviceLines.push_back({result->id, refused});
        return result->id;
    };
    // A device line, then its end: the server's refusal or its echo. Whatever the server
    // sent velkin before has been handled by then.
    auto settleEverything = [&] {
        const bool refused = registeredOnly || moderated || banned;
        const auto id = deviceSays();
        ASSERT_TRUE(loop.runUntil([&] {
            if (refused) {
                auto rows = store->historyMessages(channelId, {id});
                return rows && rows->size() == 1 && rows->front().delivery == model::Delivery::failed;
            }
            auto target = store->replyTarget(channelId, id);
            return target && target->serverId.has_value();
        })) << "device line " << sent << " never ended";
    };
    auto check = [&](int step) {
        settleEverything();
        const auto channels = stateOf(networkId).channels;
        auto state = std::ranges::find(channels, channelId, &ChannelState::id);
        ASSERT_NE(state, channels.end());
        EXPECT_EQ(state->status, model::MembershipStatus::joined) << "step " << step;
        EXPECT_EQ(state->error, std::nullopt) << "step " << step;
        EXPECT_EQ(velkinNames(channelId), serverNames(*peer)) << "step " << step;
        auto lines = store->messages(channelId, 100000);
        ASSERT_TRUE(lines);
        std::vector<std::string> stored;
        for (const auto& line : *lines) stored.push_back(line.text);
        for (const auto& line : othersSaid)
            EXPECT_NE(std::ranges::find(stored, line), stored.end()) << "not stored: " << line << " (step " << step << ")";
        for (const auto& line : deviceLines) {
            auto rows = store->historyMessages(channelId, {line.id});
            ASSERT_TRUE(rows && rows->size() == 1);
            EXPECT_EQ(rows->front().delivery, line.refused ? model::Delivery::failed : model::Delivery::submitted)
                << "device line " << line.id << " (step " << step << ")";
        }
    };

    // Fixed, so that a failure replays; the steps are spelled out in the failure messages.
    std::mt19937 random(76);
    constexpr int steps = 160;
    for (int step = 1; step <= steps; ++step) {
        auto& someone = *users[random() % 2];
        const std::string name = someone.nick();
        switch (random() % 8) {
        case 0:
            registeredOnly = !registeredOnly;
            mode(registeredOnly ? "+M" : "-M");
            break;
        case 1:
            moderated = !moderated;
            mode(moderated ? "+m" : "-m");
            break;
        case 2:
            banned = !banned;
            mode(banned ? "+b velkin!*@*" : "-b velkin!*@*");
            break;
        case 3:
        case 4:
            (void)deviceSays();
            break;
        case 5:
            if (inChannel[name]) {
                if (random() % 2) {
                    someone.send("PART #churn :bye");
                    waitOwn(someone, "PART");
                } else {
                    peer->send("KICK #churn " + name + " :out");
                    waitOwn(*peer, "KICK");
                }
                inChannel[name] = voiced[name] = false;
            } else {
                ASSERT_TRUE(someone.join("#churn"));
                inChannel[name] = true;
            }
            break;
        case 6:
            if (!inChannel[name]) break;
            voiced[name] = !voiced[name];
            mode((voiced[name] ? "+v " : "-v ") + name);
            break;
        case 7: {
            // Lines the server lets through; the peer is the channel's operator.
            IRCTestUser& speaker = inChannel[name] && (voiced[name] || !moderated) && !registeredOnly ? someone : *peer;
            if (registeredOnly && &speaker == peer.get()) break;
            const std::string text = speaker.nick() + " at step " + std::to_string(step);
            speaker.say("#churn", text);
            waitOwn(speaker, "PRIVMSG");
            othersSaid.push_back(text);
            break;
        }
        }
        if (HasFatalFailure()) return;
        if (step % 40 == 0) check(step);
    }
    EXPECT_GT(std::ranges::count_if(deviceLines, [](const DeviceLine& line) { return line.refused; }), 0);
    EXPECT_GT(std::ranges::count_if(deviceLines, [](const DeviceLine& line) { return !line.refused; }), 0);
}

}  // namespace
}  // namespace velkin::service

// A device pastes 150 lines into a channel of a real InspIRCd whose flood control holds back a
// client that writes faster than it reads (fakelag: five lines at once, then one a second),
// echoing own lines without labels. velkin paces what it writes, so the server never holds a
// pile of our lines with the heartbeat behind them: the connection stays up, the channel's
// other member sees each line once and in order, and every row ends "submitted".
//
// It takes about 150 s of real time, the server's own rate; velkin's clock moves on by one
// interval each time the other member has seen a line, never faster than the server reads.

#include "core/service/BouncerService.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/irc/IRCWritePacer.h"
#include "core/store/Store.h"
#include "service/BouncerServiceInspIRCdFixture.h"
#include "support/IRCTestUser.h"

namespace velkin::service {
namespace {

using velkin::testing::IRCTestUser;

velkin::testing::InspIRCd::Options floodControlledServer() {
    return {.floodControl = true, .withoutModules = {"ircv3_labeledresponse"}};
}

class BouncerServicePasteInspIRCdTest : public testing::BouncerServiceInspIRCdFixture {
protected:
    BouncerServicePasteInspIRCdTest() : BouncerServiceInspIRCdFixture(floodControlledServer()) {}
};

TEST_F(BouncerServicePasteInspIRCdTest, APasteKeepsTheConnectionAndArrivesOnceInOrder) {
    auto peer = std::make_unique<IRCTestUser>(loop, IRCTestUser::Options{.nick = "peer"});
    ASSERT_TRUE(peer->connect(server.port()));
    ASSERT_TRUE(peer->join("#paste"));
    const std::string networkId = addServerNetwork();
    ASSERT_FALSE(networkId.empty());
    ASSERT_TRUE(service->join(channels::JoinRequest{networkId, "#paste", std::nullopt}));
    std::string channelId;
    ASSERT_TRUE(loop.runUntil([&] {
        for (const auto& channel : stateOf(networkId).channels)
            if (channel.name == "#paste" && channel.status == model::MembershipStatus::joined) channelId = channel.id;
        return !channelId.empty();
    }));
    ASSERT_TRUE(peer->waitForMessage([](const model::IRCMessage& m) { return m.command == "JOIN"; }));
    // A device pastes after the join has settled: the connection has its whole burst.
    loop.advance(irc::IRCWritePacer::interval * irc::IRCWritePacer::burst);

    constexpr int lines = 150;
    std::vector<std::optional<Result<model::ChatMessage>>> answers(lines);
    for (int i = 0; i < lines; ++i) {
        sendMessage(model::SendRequest{newID(), channelId, "paste line " + std::to_string(i)})
            .onSettled([&answers, i](Result<model::ChatMessage> answer) { answers[i] = std::move(answer); });
    }

    for (int i = 0; i < lines; ++i) {
        auto seen = peer->waitForMessage([](const model::IRCMessage& m) { return m.command == "PRIVMSG"; });
        ASSERT_TRUE(seen) << "the channel saw " << i << " lines";
        ASSERT_EQ(seen->parameters.back(), "paste line " + std::to_string(i));
        ASSERT_EQ(stateOf(networkId).status, model::ConnectionStatus::connected) << "after " << i << " lines";
        loop.advance(irc::IRCWritePacer::interval);
    }

    // Every send was answered, and once the server's echoes are in, every row is "submitted".
    ASSERT_TRUE(loop.runUntil([&] {
        return std::ranges::all_of(answers, [](const auto& answer) { return answer.has_value(); });
    }));
    for (int i = 0; i < lines; ++i) {
        ASSERT_TRUE(*answers[i]) << i << " " << answers[i]->error().description;
        EXPECT_EQ((*answers[i])->delivery, model::Delivery::submitted) << i;
    }
    std::vector<std::int64_t> ids;
    for (const auto& answer : answers) ids.push_back((*answer)->id);
    auto rows = store->historyMessages(channelId, ids);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), static_cast<std::size_t>(lines));
    for (const auto& row : *rows) EXPECT_EQ(row.delivery, model::Delivery::submitted) << row.text;
    EXPECT_EQ(stateOf(networkId).status, model::ConnectionStatus::connected);

    // A line after the paste is the next one the channel sees: none of the paste came twice.
    auto after = sendMessage(model::SendRequest{newID(), channelId, "after the paste"});
    loop.advance(irc::IRCWritePacer::interval);
    auto next = peer->waitForMessage([](const model::IRCMessage& m) { return m.command == "PRIVMSG"; });
    ASSERT_TRUE(next);
    EXPECT_EQ(next->parameters.back(), "after the paste");
}

}  // namespace
}  // namespace velkin::service

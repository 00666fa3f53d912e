// "/ctcp" and "/nick" through the service, on the scripted server.

#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/platform/JSON.h"
#include "core/store/Store.h"
#include "service/BouncerServiceLiveFixture.h"

namespace velkin::service {
namespace {

using testing::failsWith;

// Sends slash commands from the network's status conversation and plays the server's part by hand,
// so a test decides when and how each command is answered.
class BouncerServiceUserQueriesTest : public testing::BouncerServiceLiveFixture {
protected:
    // The second id is the conversation the command is typed in, here the status. The client id is
    // fresh unless a test wants to repeat one.
    Future<CommandResult> run(const std::string& text, const std::string& clientId = newID()) {
        return service->commandRoutes().command(CommandRequest{config.id, config.id, clientId, text});
    }

    // Reads the store and not the snapshot, so it shows what would survive a restart.
    std::string savedNick() {
        auto networks = store->networks();
        EXPECT_TRUE(networks);
        for (const auto& network : *networks)
            if (network.id == config.id) return network.nick;
        return "";
    }
};

TEST_F(BouncerServiceUserQueriesTest, CTCPAnswersNothingAndARepeatedIdSendsAgain) {
    connect();
    const std::string id = newID();
    // Both rounds use one client id. A CTCP query leaves no stored message to recognise a repeat
    // by, so the second must reach the server again.
    for (int i = 0; i < 2; ++i) {
        auto result = settle(run("/ctcp maya version", id));
        ASSERT_TRUE(result) << result.error().description;
        EXPECT_FALSE(result->state || result->message || result->notice);
        // The lower-case "version" goes out in capitals, between the \x01 bytes that mark a CTCP
        // query.
        EXPECT_TRUE(server.expectLine("PRIVMSG maya :\x01VERSION\x01"));
    }
    // "velkin" is our own nickname on this connection.
    EXPECT_TRUE(failsWith(settle(run("/ctcp velkin PING")), 400, "Choose another nickname for the CTCP query."));

    server.send(":maya!m@h NOTICE velkin :\x01VERSION irssi 1.4\x01");
    // Without a conversation with maya, the reply lands in the network's status.
    ASSERT_TRUE(loop.runUntil([&] {
        return std::ranges::any_of(stored(config.id), [](const model::ChatMessage& line) {
            return line.sender == "maya" && line.text == "CTCP VERSION reply: irssi 1.4";
        });
    }));

    ASSERT_TRUE(service->disconnect(config.id));
    EXPECT_TRUE(failsWith(settle(run("/ctcp maya TIME")), 503, "Connect this network before sending a CTCP query."));
}

TEST_F(BouncerServiceUserQueriesTest, ConfirmedNicknameIsSaved) {
    connect();
    auto change = run("/nick maya");
    // The future settles only on the server's reply, so the line has to be seen before that reply
    // is sent.
    ASSERT_TRUE(server.expectLine("NICK maya"));
    // The server confirms with another spelling than the one asked for. Its "Maya" is what must be
    // saved, not the typed "maya".
    server.send(":velkin!u@h NICK :Maya");
    auto result = settle(std::move(change));
    ASSERT_TRUE(result) << result.error().description;
    ASSERT_TRUE(result->state);
    EXPECT_EQ(savedNick(), "Maya");
    // Devices learn of the saved change.
    const auto& entries = service->syncJournal().entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_TRUE(std::holds_alternative<SyncJournal::Metadata>(entries.back().change));

    auto refused = run("/nick taken");
    ASSERT_TRUE(server.expectLine("NICK taken"));
    // The refusal is addressed to "Maya", the nickname in force since the confirmation above, and
    // names the one that was refused.
    server.send(":irc.test 433 Maya taken :Nickname is already in use");
    EXPECT_TRUE(failsWith(settle(std::move(refused)), 409,
                          "The IRC server refused the nickname change (433). Choose another nickname."));
    // A refused change must leave the saved nickname alone.
    EXPECT_EQ(savedNick(), "Maya");

    ASSERT_TRUE(service->disconnect(config.id));
    EXPECT_TRUE(failsWith(settle(run("/nick other")), 503, "Connect this network before changing your nickname."));
}

TEST_F(BouncerServiceUserQueriesTest, WhoisAnswersTheResultWithTheStatusSnapshot) {
    connect();
    auto lookup = run("/whois Maya");
    // The nickname is given twice, the IRC form that directs the query to the server the user is
    // on, which can also tell the idle time.
    ASSERT_TRUE(server.expectLine("WHOIS Maya Maya"));
    // The replies spell the nickname "maya" and must still be matched to the lookup for "Maya".
    // 311 and 319 bring the details, and 318 ends the list and completes the result.
    server.send(":irc.test 311 velkin maya mu host.example * :Maya");
    server.send(":irc.test 319 velkin maya :@#velkin");
    server.send(":irc.test 318 velkin maya :End of /WHOIS list.");
    auto result = settle(std::move(lookup));
    ASSERT_TRUE(result) << result.error().description;
    ASSERT_TRUE(result->whois);
    EXPECT_TRUE(result->whois->complete);
    EXPECT_EQ(result->whois->networkId, config.id);
    EXPECT_EQ(result->whois->channels, std::vector<std::string>{"@#velkin"});
    ASSERT_TRUE(result->state);
    // Moves from the result, so the checks on its fields have to come first.
    const auto json = std::move(*result).serialized(platform::json::Slash::plain);
    EXPECT_NE(json.find(R"("whois":{"networkId":")"), std::string::npos) << json;

    ASSERT_TRUE(service->disconnect(config.id));
    // Without a connection the lookup fails at once instead of waiting for replies that cannot
    // come.
    EXPECT_TRUE(failsWith(settle(run("/whois maya")), 503, "Connect this network before looking up a nickname."));
}

}  // namespace
}  // namespace velkin::service

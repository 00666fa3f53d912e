#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include "service/BouncerServiceFixture.h"
#include "support/FakeIRCServer.h"

namespace velkin::service {
namespace {

class BouncerServiceConnectionTest : public testing::BouncerServiceFixture {
protected:
    velkin::testing::FakeIRCServer server{loop};

    model::NetworkConfiguration loopbackNetwork() {
        auto config = network("127.0.0.1");
        config.port = server.port();
        config.tls = false;
        config.enabled = true;
        return config;
    }

    bool waitForStatus(const std::string& networkId, const std::string& status) {
        return loop.runUntil([&] { return stateOf(networkId).status == status; });
    }

    void registerClient() {
        ASSERT_TRUE(server.waitForClient());
        ASSERT_EQ(server.nextLine(), "CAP LS 302");
        server.send("CAP * LS :");
        ASSERT_TRUE(server.expectLine("CAP END"));
        server.send(":irc.test 001 velkin :Welcome");
    }
};

TEST_F(BouncerServiceConnectionTest, StartWritesConnectingAndConnectedLinesAndStopQuits) {
    auto config = loopbackNetwork();
    build({config});
    service->startEnabledNetworks();
    EXPECT_EQ(stateOf(config.id).status, "connecting");
    registerClient();
    ASSERT_TRUE(waitForStatus(config.id, "connected"));

    const std::string endpoint = "127.0.0.1:" + std::to_string(server.port());
    // The server's own lines (the welcome) sit between the service's status lines.
    std::vector<std::string> ownLines;
    for (const auto& message : stored(config.id))
        if (message.sender == "Elvane") ownLines.push_back(message.text);
    EXPECT_EQ(ownLines,
              (std::vector<std::string>{"Connecting to " + endpoint + ".", "Connected to 127.0.0.1 as velkin."}));

    auto answered = service->disconnect(config.id);
    ASSERT_TRUE(answered) << answered.error().description;
    EXPECT_TRUE(server.expectLine("QUIT :Client disconnected"));
    EXPECT_EQ(stateOf(config.id).status, "idle");
    EXPECT_EQ(storedTexts(config.id).back(), "Disconnected from 127.0.0.1.");
}

TEST_F(BouncerServiceConnectionTest, ConnectIsANoOpWhileActiveAndRefusesIdentityChanges) {
    auto config = loopbackNetwork();
    build({config});
    service->startEnabledNetworks();
    registerClient();
    ASSERT_TRUE(waitForStatus(config.id, "connected"));
    const auto revision = service->syncJournal().revision();

    auto same = service->connect(config.id, "velkin", std::nullopt, std::nullopt);
    ASSERT_TRUE(same) << same.error().description;
    EXPECT_EQ(service->syncJournal().revision(), revision);
    EXPECT_EQ(server.connectionCount(), 1u);

    EXPECT_TRUE(testing::failsWith(service->connect(config.id, "other", std::nullopt, std::nullopt), 409,
                                   "Disconnect this network before changing its nickname."));
    EXPECT_TRUE(testing::failsWith(service->connect(config.id, std::nullopt, "New Name", std::nullopt), 409,
                                   "Disconnect this network before changing its real name."));
    EXPECT_TRUE(testing::failsWith(service->connect(config.id, std::nullopt, std::nullopt, "newident"), 409,
                                   "Disconnect this network before changing its ident."));
}

TEST_F(BouncerServiceConnectionTest, ServerErrorIsShownWithSecretsRedacted) {
    auto config = loopbackNetwork();
    config.serverPassword = "hunter22";
    build({config});
    service->startEnabledNetworks();
    registerClient();
    ASSERT_TRUE(waitForStatus(config.id, "connected"));
    server.send("ERROR :Closing link: bad pass hunter22");
    ASSERT_TRUE(loop.runUntil([&] { return stateOf(config.id).status != "connected"; }));
    auto state = stateOf(config.id);
    ASSERT_TRUE(state.error);
    EXPECT_EQ(state.error->find("hunter22"), std::string::npos);
    EXPECT_EQ(storedTexts(config.id).back(), *state.error);
}

}  // namespace
}  // namespace velkin::service

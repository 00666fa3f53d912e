#pragma once
// The service against a real InspIRCd the test starts itself: skipped where inspircd is not
// installed, and a network added as a device adds it, plain text on loopback.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/BouncerServiceFixture.h"
#include "support/IRCTestUser.h"
#include "support/InspIRCd.h"

namespace velkin::service::testing {

class BouncerServiceInspIRCdFixture : public BouncerServiceFixture {
protected:
    explicit BouncerServiceInspIRCdFixture(velkin::testing::InspIRCd::Options options = {}) : server(std::move(options)) {}

    void SetUp() override {
        if (!velkin::testing::InspIRCd::available()) GTEST_SKIP() << "inspircd is not installed";
        BouncerServiceFixture::SetUp();
        ASSERT_TRUE(server.start());
    }

    // Builds the service, adds the server as a network named "velkin" and waits until it is
    // connected; gives the network's id, empty when it was refused.
    std::string addServerNetwork(std::optional<std::vector<std::string>> connectCommands = std::nullopt) {
        build();
        model::NetworkRequest request;
        request.host = "127.0.0.1";
        request.port = server.port();
        request.nick = "velkin";
        request.tls = false;
        request.connectCommands = std::move(connectCommands);
        auto added = service->addNetwork(request);
        EXPECT_TRUE(added && added->createdNetworkId) << (added ? "" : added.error().description);
        if (!added || !added->createdNetworkId) return "";
        const std::string id = *added->createdNetworkId;
        EXPECT_TRUE(loop.runUntil([&] { return stateOf(id).status == model::ConnectionStatus::connected; }));
        return id;
    }

    // Another user, "peer", connected; it sees server times and its own lines, so tests can
    // compare with them. Null when it could not register.
    std::unique_ptr<velkin::testing::IRCTestUser> connectPeer() {
        auto peer = std::make_unique<velkin::testing::IRCTestUser>(
            loop, velkin::testing::IRCTestUser::Options{.nick = "peer",
                                                        .capabilities = "echo-message server-time message-tags"});
        if (!peer->connect(server.port())) return nullptr;
        return peer;
    }

    // `user` sets `modes` ("+H 50:1d") on a channel it operates and waits for the server's word.
    static bool setModes(velkin::testing::IRCTestUser& user, const std::string& channel, const std::string& modes) {
        user.send("MODE " + channel + " " + modes);
        const std::string set = modes.substr(0, modes.find(' '));
        return user
            .waitForMessage([&](const model::IRCMessage& m) {
                return m.command == "MODE" && m.parameters.size() >= 2 && m.parameters[1] == set;
            })
            .has_value();
    }

    velkin::testing::InspIRCd server;
};

}  // namespace velkin::service::testing

#pragma once
// The service against a real InspIRCd the test starts itself: skipped where inspircd is not
// installed, and a network added as a device adds it, plain text on loopback.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/BouncerServiceFixture.h"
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

    velkin::testing::InspIRCd server;
};

}  // namespace velkin::service::testing

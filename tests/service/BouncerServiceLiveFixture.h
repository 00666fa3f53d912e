#pragma once
// A service whose one network is connected to the scripted server, registered, with one
// saved channel joined.

#include "service/BouncerServiceFixture.h"
#include "support/FakeIRCServer.h"

namespace velkin::service::testing {

class BouncerServiceLiveFixture : public BouncerServiceFixture {
protected:
    velkin::testing::FakeIRCServer server{loop};
    model::NetworkConfiguration config;
    model::ChannelConfiguration channel = BouncerServiceFixture::channel("#velkin");
    // What the server offers at registration (values included); all that is asked is granted.
    std::string offeredCapabilities;
    std::optional<std::string> serverPassword;

    model::NetworkConfiguration loopbackNetwork() {
        auto made = network("127.0.0.1");
        made.port = server.port();
        made.tls = false;
        made.enabled = true;
        return made;
    }

    // Whether the server confirms the saved channel's JOIN.
    enum class Join { confirmed, unanswered };

    // Builds, connects and registers; the saved channel is joined and, unless asked
    // otherwise, confirmed.
    void connect(const std::vector<store::DirectConversation>& direct = {}, Join join = Join::confirmed) {
        config = loopbackNetwork();
        config.channels = {channel};
        config.serverPassword = serverPassword;
        for (auto conversation : direct) {
            conversation.networkId = config.id;
            ASSERT_TRUE(store->saveDirectConversation(conversation));
        }
        build({config});
        service->startEnabledNetworks();
        acceptRegistration(server);
        ASSERT_TRUE(server.expectLine("JOIN #velkin"));
        if (join == Join::unanswered) {
            ASSERT_TRUE(loop.runUntil([&] { return channelStatus(channel.id) == "joining"; }));
            return;
        }
        server.send(":velkin!u@h JOIN #velkin");
        ASSERT_TRUE(loop.runUntil([&] { return channelStatus(channel.id) == "joined"; }));
    }

    // The server's side of registration on `on`: `offeredCapabilities`, all that is asked
    // granted, then the welcome, until the network counts as connected.
    void acceptRegistration(velkin::testing::FakeIRCServer& on) {
        ASSERT_TRUE(on.waitForClient());
        ASSERT_EQ(on.nextLine(), "CAP LS 302");
        on.send("CAP * LS :" + offeredCapabilities);
        if (!offeredCapabilities.empty()) {
            auto request = on.expectPrefix("CAP REQ :");
            ASSERT_TRUE(request);
            on.send("CAP velkin ACK :" + request->substr(std::string_view("CAP REQ :").size()));
        }
        ASSERT_TRUE(on.expectLine("CAP END"));
        on.send(":irc.test 001 velkin :Welcome");
        ASSERT_TRUE(loop.runUntil([&] { return stateOf(config.id).status == model::ConnectionStatus::connected; }));
    }

    std::string channelStatus(const std::string& id) {
        for (const auto& state : stateOf(config.id).channels)
            if (state.id == id) return std::string(model::wireName(state.status));
        return "";
    }

    template <class T>
    Result<T> settle(Future<T> future) {
        std::optional<Result<T>> result;
        future.onSettled([&](Result<T> settled) { result = std::move(settled); });
        EXPECT_TRUE(loop.runUntil([&] { return result.has_value(); }));
        if (!result) return APIError::internal();
        return std::move(*result);
    }
};

}  // namespace velkin::service::testing

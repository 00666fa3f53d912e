#pragma once
// The route tests' set-up: a service over a store in memory, on a loop whose clocks stand
// still, and a harness that sends it requests as the administrator connection does. A test
// fills the store before the service starts, or builds the service its own way.

#include <memory>
#include <string>
#include <utility>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/model/NetworkConfiguration.h"
#include "core/platform/Loop.h"
#include "core/service/BouncerService.h"
#include "core/store/Store.h"
#include "api/HTTPHandlerHarness.h"
#include "service/ServiceInTurns.h"

namespace velkin::api::testing {

class ServiceRouteFixture : public ::testing::Test {
protected:
    platform::Loop loop{platform::Loop::Time::manual};
    std::unique_ptr<store::Store> store;
    service::testing::ServiceInTurns bouncer;
    HandlerHarness harness{loop, [this] { return bouncer.get(); }};

    // What the store holds when the service starts; empty unless a test fills it.
    virtual void fillStore() {}
    virtual Result<std::unique_ptr<service::BouncerService>> makeService() {
        return service::BouncerService::create(*store, loop, false);
    }

    void SetUp() override {
        auto opened = store::Store::open(":memory:");
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        fillStore();
        if (HasFatalFailure()) return;
        auto made = makeService();
        ASSERT_TRUE(made) << made.error().description;
        bouncer = service::testing::ServiceInTurns(std::move(*made), *store);
    }

    // The handlers go first: they hold the service's futures.
    void TearDown() override {
        harness.connections.clear();
        if (bouncer) bouncer->shutdown();
        bouncer.reset();
        loop.runReady();
    }

    // A network of irc.example.net with one channel, "#velkin", that it joins.
    static model::NetworkConfiguration oneChannelNetwork(std::string networkId, std::string channelId) {
        model::NetworkConfiguration config;
        config.id = std::move(networkId);
        config.host = "irc.example.net";
        config.port = 6697;
        config.nick = "velkin";
        config.channels = {model::ChannelConfiguration{std::move(channelId), "#velkin", true, std::nullopt}};
        return config;
    }

    Connection& send(std::string method, std::string target, std::string body = {}) {
        return harness.send(std::move(method), std::move(target), std::move(body));
    }
    velkin::testing::ParsedReply answer(std::string method, std::string target, std::string body = {}) {
        return harness.answer(std::move(method), std::move(target), std::move(body));
    }
    static boost::json::object json(const velkin::testing::ParsedReply& reply) { return HandlerHarness::json(reply); }
    static std::string error(const velkin::testing::ParsedReply& reply) { return HandlerHarness::error(reply); }
};

}  // namespace velkin::api::testing

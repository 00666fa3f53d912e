// A paired device clears a conversation over the server listener: the clean-up runs in
// batches on the loop, goes on when the phone drops its connection, and stops as soon as
// the device may no longer act.

#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/access/LocalNetworkController.h"
#include "access/LocalNetworkControllerTestPeer.h"
#include "core/model/NetworkConfiguration.h"
#include "core/platform/Crypto.h"
#include "core/service/BouncerService.h"
#include "core/store/Store.h"
#include "support/DeviceTLSClient.h"
#include "support/TempDirectory.h"

namespace {

using velkin::access::LocalNetworkController;
using velkin::access::LocalNetworkControllerTestPeer;
using velkin::access::ServerConfiguration;
using velkin::platform::base64Encode;
using velkin::platform::Loop;
using velkin::testing::DeviceTLSClient;

// Both tokens are base64 of 32 repeated bytes, and the byte differs between them. The case that
// pairs again uses 'q', so that its token matches neither of these.
const std::string adminToken = base64Encode(std::string(32, 'a'));
const std::string phoneToken = base64Encode(std::string(32, 'p'));
const std::string phoneId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* channelId = "00000000-0000-4000-8000-00000000000a";
// Four batches of 500.
constexpr std::int64_t channelLines = 2000;

// Holds a whole server in one process: a store with 2000 lines, the service over it, the
// controller with its listener, and a phone that is already paired. The test rebuilds all of it
// for each case by calling TearDown and SetUp itself.
class DeviceHistoryCleanupTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory = std::make_unique<velkin::testing::TempDirectory>();
        auto opened = velkin::store::Store::open(":memory:");
        ASSERT_TRUE(opened);
        store = std::move(*opened);
        velkin::model::NetworkConfiguration network;
        network.id = "net-a";
        network.host = "irc.example.net";
        network.nick = "velkin";
        network.enabled = false;
        network.channels = {velkin::model::ChannelConfiguration{channelId, "#velkin", true, std::nullopt}};
        ASSERT_TRUE(store->saveNetworks({network}));
        // Every line has the channel's id as its scope, the same id that the preview sends and
        // remaining() counts.
        for (std::int64_t i = 0; i < channelLines; ++i) {
            velkin::store::MessageAppend line;
            line.scope = channelId;
            line.sender = "bob";
            line.text = "line " + std::to_string(i);
            line.time = "2026-03-01T10:00:00.000Z";
            line.delivery = velkin::model::Delivery::received;
            // A failed assertion here leaves SetUp only, not the test that called it, so the test
            // has to look at HasFatalFailure afterwards.
            ASSERT_TRUE(store->appendMessage(line));
        }
        auto made = velkin::service::BouncerService::create(*store, loop, false);
        ASSERT_TRUE(made);
        bouncer = std::move(*made);

        // Port 0 lets the system choose a free one. The phone reads the real port from
        // serverListenPort below, so the listener has to be started before the phone is made.
        controller = std::make_unique<LocalNetworkController>(
            loop, bouncer.get(),
            LocalNetworkController::Options{
                .directory = directory->path(),
                .administratorToken = adminToken,
                .serverConfiguration = ServerConfiguration{"127.0.0.1", 0, "bouncer.example.com", 443},
            });
        auto started = controller->startServer();
        // The loop isn't run between the start and this check, so the result must be there
        // already: peek has to give something, and that has to be true.
        ASSERT_TRUE(started.peek() && *started.peek());
        auto reply = controller->directInvitation();
        ASSERT_TRUE(reply);
        auto invited = velkin::testing::decodeInvitation(std::string(reply->as_object().at("invitation").as_string()));
        ASSERT_TRUE(invited);
        phone.emplace(DeviceTLSClient{loop, controller->serverListenPort(), invited->certificateDER, invited->serverName});
        // Pairing sends no token of its own as credentials. The invitation's secret vouches for
        // the phone, and the token it will use from then on travels in the body.
        auto paired = phone->request("POST", "/v2/pair", std::nullopt, pairBody(invited->secret, phoneToken));
        ASSERT_TRUE(paired && paired->status == 200);
    }

    // Runs at the start of each case and once more after the test, also when SetUp stopped
    // halfway, hence the null checks. Both objects are shut down and the loop drained before
    // either is destroyed, so queued tasks run while they still exist. The controller goes first
    // because it was given a plain pointer to the bouncer, which in turn was built on the store.
    void TearDown() override {
        if (controller) controller->shutdown();
        if (bouncer) bouncer->shutdown();
        loop.runReady();
        controller.reset();
        bouncer.reset();
        loop.runReady();
    }

    static std::string pairBody(const std::string& secret, const std::string& token) {
        return boost::json::serialize(boost::json::object{
            {"secret", secret}, {"deviceId", phoneId}, {"deviceName", "Phone"}, {"token", token}});
    }

    std::int64_t remaining() { return store->historyUsage(channelId).value().count; }

    // The phone's preview of clearing the channel.
    std::string preview() {
        // The helper returns a value, so it can't use ASSERT, which needs a void function. Without
        // a reply it records the failure and gives an empty id.
        auto reply = phone->request("POST", "/v2/storage/preview", phoneToken,
                                    boost::json::serialize(boost::json::object{{"conversationId", channelId}}));
        EXPECT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
        if (!reply) return {};
        return std::string(boost::json::parse(reply->body).at("previewId").as_string());
    }

    // Declared first and so destroyed last, after the members that were built with a reference to
    // it.
    Loop loop{Loop::Time::manual};
    std::unique_ptr<velkin::testing::TempDirectory> directory;
    std::unique_ptr<velkin::store::Store> store;
    std::unique_ptr<velkin::service::BouncerService> bouncer;
    std::unique_ptr<LocalNetworkController> controller;
    std::optional<DeviceTLSClient> phone;
};

TEST_F(DeviceHistoryCleanupTest, GoesOnWithoutItsConnectionAndStopsWhenTheDeviceMayNoLongerAct) {
    struct Case {
        std::string name;
        // Runs once the first batch is removed; the apply's connection is still open.
        std::function<void(DeviceTLSClient::OpenExchange&)> meanwhile;
        // Lines expected once the loop has nothing ready: 0 when the clean-up went on to its end,
        // 2000 - 500 = 1500 when it stopped after the first batch.
        std::int64_t left;
        bool replied = false;
    };
    const std::vector<Case> cases = {
        {"nothing happens", [](auto&) {}, 0, true},
        {"the phone drops its connection",
         [this](DeviceTLSClient::OpenExchange& apply) {
             apply.close();
             // The loop runs only until the controller has let go of the connection. The check
             // after it proves that lines were left at that moment; otherwise the case would say
             // nothing about going on without a connection.
             ASSERT_TRUE(loop.runUntil([&] {
                 return LocalNetworkControllerTestPeer::connectionCount(*controller) == 0;
             }));
             // Gone while batches were still left to remove.
             EXPECT_GT(remaining(), 0);
         },
         0},
        {"the device is revoked",
         [this](auto&) { ASSERT_TRUE(controller->revoke(phoneId)); },
         channelLines - 500},
        {"the device pairs again with another token",
         [this](auto&) {
             // Pairs through the registry directly instead of over the network, so the loop
             // doesn't run and no further batch can slip in before the token has changed. The
             // device id stays the same.
             auto registry = controller->readyRegistry();
             ASSERT_TRUE(registry);
             auto issued = (*registry)->issueInvitation(loop.now());
             velkin::api::LocalNetworkPairRequest request{issued.secret, phoneId, "Phone",
                                                          base64Encode(std::string(32, 'q'))};
             ASSERT_TRUE((*registry)->pair(request, loop.now(), loop.wallNow()));
         },
         channelLines - 500},
        {"its listener stops", [this](auto&) { controller->shutdown(); },
         channelLines - 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp before the test body, so even the first case tears
        // down before it builds.
        TearDown();
        SetUp();
        ASSERT_FALSE(HasFatalFailure());
        auto previewId = preview();
        auto apply = phone->start(phone->requestBytes("POST", "/v2/storage/apply", phoneToken,
                                                      boost::json::serialize(boost::json::object{{"previewId", previewId}})));
        // Stops at the first drop in the count. The exact 1500 below shows that one batch ran and
        // that control came back to the loop before the next.
        ASSERT_TRUE(loop.runUntil([&] { return remaining() < channelLines; }));
        ASSERT_EQ(remaining(), channelLines - 500);
        c.meanwhile(apply);
        // An assertion that fails inside the case's lambda leaves only the lambda, so it is picked
        // up here.
        ASSERT_FALSE(HasFatalFailure());
        // Every batch still to come is a task already queued or queued by the one before.
        loop.runReady();
        EXPECT_EQ(remaining(), c.left);
        if (c.replied) {
            // The reply still has to cross the socket, which draining the ready tasks doesn't
            // guarantee, so this waits for it.
            ASSERT_TRUE(loop.runUntil([&] { return apply.finished(); }));
            auto reply = velkin::testing::parseReply(apply.received());
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 200) << reply->body;
            // It is 0 although 2000 lines were removed, so the field doesn't count removed lines.
            EXPECT_EQ(boost::json::parse(reply->body).at("messageCount"), 0);
        }
    }
}

}  // namespace

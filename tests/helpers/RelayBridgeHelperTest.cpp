// The relay bridge program's work against the stand-in relay: it publishes the namespace,
// reports its state, and carries a device's TLS connection byte for byte to the bouncer's
// loopback relay listener, where the device pairs and is served.

#include <functional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/access/LocalNetworkController.h"
#include "core/helpers/RelayBridgeHelper.h"
#include "core/platform/AsioLoop.h"
#include "core/platform/Crypto.h"
#include "support/DeviceTLSClient.h"
#include "support/HTTPSStandIn.h"
#include "support/RelayStandIn.h"
#include "support/TempDirectory.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using velkin::access::LocalNetworkController;
using velkin::access::RelayBridgeManaging;
using velkin::access::RelayBridgeState;
using velkin::access::RelayBridgeStatus;
using velkin::access::RelaySetup;
using velkin::helpers::RelayBridgeHelper;
using velkin::helpers::RelayBridgeRequest;
using velkin::platform::Loop;

// The controller's side of the bridge, told by the test what the program reports.
struct ReportedBridge : RelayBridgeManaging {
    void start(const RelaySetup&, int, Update onUpdate) override {
        update = std::move(onUpdate);
        update(RelayBridgeStatus{RelayBridgeState::connecting});
    }
    void stop() override {}
    Update update;
};

TEST(RelayBridgeHelperTest, RequestLineIsReadStrictly) {
    auto good = bj::object{{"version", 1},          {"host", "relay.example.net"},     {"port", 443},
                           {"namespace", "0b7a2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d"}, {"publisherToken", std::string(43, 'p')},
                           {"localPort", 40000}};
    EXPECT_TRUE(RelayBridgeRequest::parse(bj::serialize(good)));
    for (auto [key, value] : {std::pair<const char*, bj::value>{"version", 2}, {"localPort", 0}, {"localPort", 65536},
                              {"namespace", "a b"}, {"publisherToken", "x\ny"}, {"host", ""}}) {
        auto bad = good;
        bad[key] = value;
        EXPECT_FALSE(RelayBridgeRequest::parse(bj::serialize(bad))) << key;
    }
    EXPECT_FALSE(RelayBridgeRequest::parse("not json"));
}

TEST(RelayBridgeHelperTest, DevicePairsThroughTheRelayAndTheBridge) {
    Loop loop(Loop::Time::real);
    velkin::testing::TempDirectory directory;
    auto setup = RelaySetup{1, std::string(RelaySetup::relayHost()), 443, "0b7a2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d",
                            velkin::platform::base64URLEncode(std::string(32, 'p')),
                            velkin::platform::base64URLEncode(std::string(32, 'c'))};
    velkin::testing::RelayStandIn relay(loop, setup.namespaceId, setup.publisherToken);

    auto reported = std::make_shared<ReportedBridge>();
    LocalNetworkController::Options options{.directory = directory.path(),
                                            .administratorToken = velkin::platform::base64Encode(std::string(32, 'a')),
                                            .lanPort = 0,
                                            .directPort = 0,
                                            .allowInsecureLoopback = true,
                                            .addressProvider = [] { return std::vector<velkin::access::LocalNetworkAddress>{}; },
                                            .relayBridge = reported};
    std::unique_ptr<LocalNetworkController> controller;
    velkin::Future<bj::value> enabled = velkin::makeReadyFuture<bj::value>(loop, velkin::APIError{});
    loop.execute([&] {
        controller = std::make_unique<LocalNetworkController>(loop, nullptr, std::move(options));
        enabled = controller->configureRelay({true, setup.code()});
    });
    ASSERT_TRUE(loop.runUntil([&] { return controller && enabled.settled(); }));
    ASSERT_TRUE(*enabled.peek()) << enabled.peek()->error().description;

    std::vector<std::string> statuses;
    RelayBridgeHelper::Options bridgeOptions{
        .connectTo = std::pair<std::string, std::uint16_t>{"127.0.0.1", relay.relayPort()},
        .authorityFile = velkin::testing::RelayStandIn::authorityFile(),
        .status = [&](const std::string& line) { statuses.push_back(line); }};
    RelayBridgeHelper bridge(loop,
                             {setup.host, 443, setup.namespaceId, setup.publisherToken, controller->relayListenPort()},
                             std::move(bridgeOptions));
    loop.execute([&] { bridge.start(); });
    ASSERT_TRUE(loop.runUntil([&] { return !statuses.empty() && statuses.back() == R"({"state":"online"})"; }));
    EXPECT_EQ(statuses.front(), R"({"state":"connecting"})");
    EXPECT_TRUE(relay.published());
    for (const auto& line : statuses) EXPECT_EQ(line.find(setup.publisherToken), std::string::npos);

    std::optional<velkin::testing::DecodedInvitation> invited;
    loop.execute([&] {
        reported->update(RelayBridgeStatus{RelayBridgeState::online});
        auto invitation = controller->relayInvitation();
        if (invitation)
            invited = velkin::testing::decodeInvitation(std::string(invitation->at("invitation").as_string()));
    });
    ASSERT_TRUE(loop.runUntil([&] { return invited.has_value(); }));
    velkin::testing::DeviceTLSClient device{loop, relay.devicePort(), invited->certificateDER, invited->serverName};
    auto token = velkin::platform::base64Encode(std::string(32, 'r'));
    auto body = bj::serialize(bj::object{{"secret", invited->secret},
                                         {"deviceId", "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
                                         {"deviceName", "Phone"},
                                         {"token", token}});
    auto paired = device.request("POST", "/v2/pair", std::nullopt, body);
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->status, 200) << paired->body;
    auto routes = device.request("GET", "/v2/connection-routes?version=3", token);
    ASSERT_TRUE(routes);
    EXPECT_EQ(routes->status, 200);
    EXPECT_EQ(bj::parse(routes->body).at("routes").as_array().back().at("kind"), "relay");

    // Another installation's token is refused by the relay, and the bridge says so.
    std::vector<std::string> refusedStatuses;
    RelayBridgeHelper impostor(loop, {setup.host, 443, setup.namespaceId, "wrong", controller->relayListenPort()},
                               {.connectTo = std::pair<std::string, std::uint16_t>{"127.0.0.1", relay.relayPort()},
                                .authorityFile = velkin::testing::RelayStandIn::authorityFile(),
                                .status = [&](const std::string& line) { refusedStatuses.push_back(line); }});
    loop.execute([&] { impostor.start(); });
    ASSERT_TRUE(loop.runUntil([&] { return relay.refusedPublishers() > 0 && refusedStatuses.size() >= 2; }));
    EXPECT_EQ(bj::parse(refusedStatuses.back()).at("state"), "error");
    loop.execute([&] { controller->shutdown(); });
    loop.runUntil([] { return false; }, 50ms);
}

// Dials a relay on loopback that never lets the bridge go online: the bridge must give its
// connection up and dial again within a minute of the manual clock. `attempts` counts the
// connections the relay has taken.
void expectGivenUpAndTriedAgain(Loop& loop, std::uint16_t port, const std::string& authority,
                                const std::function<std::size_t()>& attempts) {
    std::vector<std::string> statuses;
    RelayBridgeHelper bridge(loop,
                             {"relay.example.net", 443, "0b7a2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d", "publisher", 40000},
                             {.connectTo = std::pair<std::string, std::uint16_t>{"127.0.0.1", port},
                              .authorityFile = authority,
                              .status = [&](const std::string& line) { statuses.push_back(line); }});
    loop.execute([&] { bridge.start(); });
    ASSERT_TRUE(loop.runUntil([&] { return attempts() == 1; }));
    for (int second = 0; second < 60 && attempts() < 2; ++second) {
        loop.advance(1s);
        loop.runUntil([] { return false; }, 20ms);
    }
    // A dial made within the minute may reach the relay after the last look above.
    EXPECT_TRUE(loop.runUntil([&] { return attempts() >= 2; }));
    EXPECT_EQ(attempts(), 2u);
    for (const auto& line : statuses) EXPECT_NE(line, R"({"state":"online"})");
}

TEST(RelayBridgeHelperTest, RelayThatStallsTheHandshakeIsLeftAndTriedAgain) {
    // The relay accepts the connection and then never answers the TLS greeting.
    Loop loop(Loop::Time::manual);
    namespace asio = boost::asio;
    asio::ip::tcp::acceptor stalling(velkin::platform::asioContext(loop),
                                     asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> held;
    std::function<void()> acceptNext = [&] {
        auto socket = std::make_shared<asio::ip::tcp::socket>(velkin::platform::asioContext(loop));
        stalling.async_accept(*socket, [&, socket](boost::system::error_code error) {
            if (error) return;
            held.push_back(socket);
            acceptNext();
        });
    };
    acceptNext();
    expectGivenUpAndTriedAgain(loop, stalling.local_endpoint().port(), velkin::testing::RelayStandIn::authorityFile(),
                               [&] { return held.size(); });
    stalling.close();
}

TEST(RelayBridgeHelperTest, RelayThatNeverAnswersThePublicationIsLeftAndTriedAgain) {
    // The relay completes TLS, reads the publication and then says nothing at all.
    Loop loop(Loop::Time::manual);
    namespace asio = boost::asio;
    namespace ssl = boost::asio::ssl;
    auto authority = velkin::testing::HTTPSStandIn::authorityFile();
    auto sibling = [&](const std::string& name) { return authority.substr(0, authority.rfind('/') + 1) + name; };
    ssl::context context(ssl::context::tls_server);
    context.use_certificate_chain_file(sibling("cert.pem"));
    context.use_private_key_file(sibling("key.pem"), ssl::context::pem);
    asio::ip::tcp::acceptor silent(velkin::platform::asioContext(loop),
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    using Stream = ssl::stream<asio::ip::tcp::socket>;
    std::vector<std::shared_ptr<Stream>> secured;
    std::function<void()> acceptNext = [&] {
        silent.async_accept([&](boost::system::error_code error, asio::ip::tcp::socket socket) {
            if (error) return;
            auto stream = std::make_shared<Stream>(std::move(socket), context);
            stream->async_handshake(ssl::stream_base::server, [&, stream](boost::system::error_code error) {
                if (!error) secured.push_back(stream);
            });
            acceptNext();
        });
    };
    acceptNext();
    expectGivenUpAndTriedAgain(loop, silent.local_endpoint().port(), authority, [&] { return secured.size(); });
    silent.close();
}

}  // namespace

// The server-mode device listener of the controller, reached by a TLS client that trusts only
// the invitation's certificate, on a loop whose clock the test moves.

#include "core/access/LocalNetworkController.h"
#include "access/LocalNetworkControllerTestPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/platform/AsioLoop.h"
#include "core/platform/Crypto.h"
#include "e2e/DaemonHarness.h"
#include "support/DeviceTLSClient.h"
#include "support/HTTPTestClient.h"
#include "support/TempDirectory.h"

namespace {

using namespace std::chrono_literals;
using velkin::access::LocalNetworkController;
using velkin::access::LocalNetworkControllerTestPeer;
using velkin::access::ServerConfiguration;
using velkin::platform::base64Encode;
using velkin::platform::Loop;
using velkin::testing::DeviceTLSClient;
using velkin::testing::ParsedReply;

const std::string controllerAdminToken = base64Encode(std::string(32, 'a'));
const std::string controllerPhoneToken = base64Encode(std::string(32, 'p'));
const std::string controllerPhoneId = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string errorOf(const std::optional<ParsedReply>& reply) {
    if (!reply) return "<no reply>";
    boost::system::error_code error;
    auto value = boost::json::parse(reply->body, error);
    if (error || !value.is_object() || !value.as_object().contains("error") || !value.at("error").is_string())
        return reply->body;
    return std::string(value.as_object().at("error").as_string());
}

// An open-file limit that leaves 16 places to connections on their way to authorization,
// beside the devices' 48: a table of 64 that a test fills quickly.
constexpr std::uint64_t smallOpenFileLimit = LocalNetworkController::reservedDescriptors + 2 * 16;
constexpr std::size_t smallTable = 16 + LocalNetworkController::maximumAuthorizedConnections;

class LocalNetworkControllerTest : public ::testing::Test {
protected:
    LocalNetworkControllerTest() : loop(Loop::Time::manual) {
        LocalNetworkController::Options options{
            .directory = directory.path(),
            .administratorToken = controllerAdminToken,
            .serverConfiguration = ServerConfiguration{"127.0.0.1", 0, "bouncer.example.com", 443},
            .openFileLimit = smallOpenFileLimit,
        };
        controller = std::make_unique<LocalNetworkController>(loop, nullptr, std::move(options));
        auto started = controller->startServer();
        EXPECT_TRUE(started.peek() && *started.peek());
    }
    ~LocalNetworkControllerTest() override {
        controller->shutdown();
        loop.runReady();
    }

    // A fresh invitation, as the administrator's route gives it.
    velkin::testing::DecodedInvitation invitation() {
        auto reply = controller->directInvitation();
        EXPECT_TRUE(reply);
        auto decoded = velkin::testing::decodeInvitation(std::string(reply->as_object().at("invitation").as_string()));
        EXPECT_TRUE(decoded);
        return *decoded;
    }

    // A device connecting from `source`: another loopback address stands for another host.
    DeviceTLSClient client(const velkin::testing::DecodedInvitation& from, const std::string& source = {}) {
        return DeviceTLSClient{loop, controller->serverListenPort(), from.certificateDER, from.serverName, "127.0.0.1",
                               source};
    }

    std::string pairBody(const std::string& secret, const std::string& token = controllerPhoneToken) {
        return boost::json::serialize(boost::json::object{
            {"secret", secret}, {"deviceId", controllerPhoneId}, {"deviceName", "Phone"}, {"token", token}});
    }

    velkin::testing::TempDirectory directory;
    Loop loop;
    std::unique_ptr<LocalNetworkController> controller;
};

TEST_F(LocalNetworkControllerTest, DevicePairsRepeatsRenamesAndMeetsEachRefusal) {
    auto invited = invitation();
    EXPECT_EQ(invited.serverName.size(), 50u);
    EXPECT_NE(invited.payload.find(R"("routes":[{"kind":"direct","host":"bouncer.example.com","port":443}])"),
              std::string::npos);
    auto device = client(invited);

    // A client expecting another name refuses the bouncer.
    auto wrongName = device;
    wrongName.serverName = "bouncer-00000000-0000-4000-8000-000000000000.local";
    EXPECT_FALSE(wrongName.request("POST", "/v2/pair", std::nullopt, pairBody(invited.secret)));

    auto adminAsDevice = device.request("POST", "/v2/pair", std::nullopt, pairBody(invited.secret, controllerAdminToken));
    EXPECT_EQ(adminAsDevice->status, 400);
    EXPECT_EQ(errorOf(adminAsDevice), "A device must use its own token, separate from the local administrator token.");
    auto wrongSecret = device.request("POST", "/v2/pair", std::nullopt, pairBody(base64Encode(std::string(32, 'w'))));
    EXPECT_EQ(wrongSecret->status, 403);

    auto paired = device.request("POST", "/v2/pair", std::nullopt, pairBody(invited.secret));
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->status, 200);
    EXPECT_EQ(paired->body, R"({"deviceId":")" + controllerPhoneId + R"("})");
    EXPECT_EQ(paired->header("Cache-Control"), "no-store");
    // The reply was lost: the same request answers the same, with the invitation used up.
    EXPECT_EQ(device.request("POST", "/v2/pair", std::nullopt, pairBody(invited.secret))->status, 200);

    auto renamed = device.request("POST", "/v2/device/name", controllerPhoneToken, R"({"deviceName":" Kitchen "})");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->status, 200);
    EXPECT_NE(renamed->body.find(R"("name":"Kitchen")"), std::string::npos);
}

TEST_F(LocalNetworkControllerTest, DeviceCallerRules) {
    auto invited = invitation();
    auto device = client(invited);
    ASSERT_EQ(device.request("POST", "/v2/pair", std::nullopt, pairBody(invited.secret))->status, 200);
    struct Case {
        std::string name;
        std::string method, target;
        std::optional<std::string> token;
        std::vector<std::string> headers;
        int status;
        std::string sentence;
    };
    const std::string tokenRequired = "A paired device token is required.";
    const std::string administration = "Local network administration requires the local app.";
    std::vector<Case> cases = {
        {"admin path without token", "GET", "/v2/local-network", std::nullopt, {}, 403, administration},
        {"any /v2/host path", "GET", "/v2/hostile", controllerPhoneToken, {}, 403, administration},
        {"account subpath", "GET", "/v2/account/whatever", controllerPhoneToken, {}, 403, administration},
        {"no token", "GET", "/v2/device/account", std::nullopt, {}, 401, tokenRequired},
        {"administrator token", "GET", "/v2/device/account", controllerAdminToken, {}, 401, tokenRequired},
        {"lower-case scheme", "GET", "/v2/device/account", std::nullopt, {"Authorization: bearer " + controllerPhoneToken}, 401,
         tokenRequired},
        {"two values", "GET", "/v2/device/account", controllerPhoneToken, {"Authorization: Bearer " + controllerPhoneToken}, 401,
         tokenRequired},
        {"GET pair is not exempt", "GET", "/v2/pair", std::nullopt, {}, 401, tokenRequired},
        {"account query", "GET", "/v2/device/account?x=1", controllerPhoneToken, {}, 400,
         "Paired account information does not accept a query."},
        {"push query", "GET", "/v2/device/push?x", controllerPhoneToken, {}, 400, "Push settings do not accept a query."},
        {"account of a paired device", "GET", "/v2/device/account", controllerPhoneToken, {}, 200,
         R"({"serviceKind":"relay","managed":false,"account":null,"expiresAt":null,"error":null})"},
        {"unknown route", "GET", "/v2/nothing", controllerPhoneToken, {}, 404, "Unknown API endpoint."},
    };
    for (const auto& c : cases) {
        auto reply = device.request(c.method, c.target, c.token, std::nullopt, c.headers);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, c.status) << c.name;
        EXPECT_EQ(errorOf(reply), c.sentence) << c.name;
        if (c.status == 401) {
            EXPECT_EQ(reply->header("WWW-Authenticate"), "Bearer") << c.name;
        }
    }
}

TEST_F(LocalNetworkControllerTest, TwentyPairingAttemptsAMinuteAndFiveOfThemFromOneHost) {
    auto invited = invitation();
    auto attempt = [&](const std::string& source) {
        return client(invited, source).request("POST", "/v2/pair", std::nullopt, "{}")->status;
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("127.0.0.1"), 400) << i;
    // One host has had its share...
    auto limited = client(invited, "127.0.0.1").request("POST", "/v2/pair", std::nullopt, "{}");
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(errorOf(limited), "Too many pairing attempts. Try again in a minute.");
    // ...and a phone on another address still pairs.
    auto paired = client(invited, "127.0.0.2").request("POST", "/v2/pair", std::nullopt, pairBody(invited.secret));
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->status, 200) << paired->body;

    // The twenty of the window stay the ceiling across hosts; refused attempts never counted.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt("127.0.0.2"), 400) << i;
    for (auto source : {"127.0.0.3", "127.0.0.4"})
        for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt(source), 400) << source << " " << i;
    EXPECT_EQ(attempt("127.0.0.5"), 429);
    loop.advance(59s);
    EXPECT_EQ(attempt("127.0.0.5"), 429);
    EXPECT_EQ(attempt("127.0.0.1"), 429);
    // A new window gives every host its share again.
    loop.advance(1s);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("127.0.0.1"), 400) << i;
    EXPECT_EQ(attempt("127.0.0.1"), 429);
    EXPECT_EQ(attempt("127.0.0.5"), 400);
}

TEST_F(LocalNetworkControllerTest, SixtyFourConnectionsAtMostEachForFifteenSeconds) {
    ASSERT_EQ(LocalNetworkControllerTestPeer::places(*controller), smallTable);
    // Four hosts of one /24.
    std::vector<std::unique_ptr<velkin::testing::LoopbackClient>> open;
    for (int host = 1; host <= 4; ++host)
        for (int i = 0; i < 16; ++i)
            open.push_back(std::make_unique<velkin::testing::LoopbackClient>(loop, controller->serverListenPort(),
                                                                            "127.0.0." + std::to_string(host)));
    ASSERT_TRUE(loop.runUntil([&] { return LocalNetworkControllerTestPeer::connectionCount(*controller) == 64; }));
    // A 65th, from a fifth host, takes the place of the oldest of them.
    open.push_back(
        std::make_unique<velkin::testing::LoopbackClient>(loop, controller->serverListenPort(), "127.0.0.5"));
    EXPECT_TRUE(loop.runUntil([&] { return open.front()->closed(); }));
    EXPECT_EQ(LocalNetworkControllerTestPeer::connectionCount(*controller), 64u);
    EXPECT_EQ(LocalNetworkControllerTestPeer::unauthorizedConnectionCount(*controller), 64u);

    // Idle connections go at their deadline, not a moment before.
    loop.advance(14s);
    loop.runUntil([] { return false; }, 50ms);
    EXPECT_FALSE(open[1]->closed());
    EXPECT_FALSE(open.back()->closed());
    loop.advance(1s);
    EXPECT_TRUE(loop.runUntil([&] {
        return std::ranges::all_of(open, [](const auto& c) { return c->closed(); }) &&
               LocalNetworkControllerTestPeer::connectionCount(*controller) == 0;
    }));
    EXPECT_EQ(LocalNetworkControllerTestPeer::unauthorizedConnectionCount(*controller), 0u);

    // Room again: the next connection is served.
    auto device = client(invitation());
    EXPECT_EQ(device.request("POST", "/v2/pair", std::nullopt, "{}")->status, 400);
}

TEST_F(LocalNetworkControllerTest, OneHostMayFillTheTableButNeverDisplacesAnAuthorizedRequest) {
    auto invited = invitation();
    auto phone = client(invited, "127.0.0.2");
    ASSERT_EQ(phone.request("POST", "/v2/pair", std::nullopt, pairBody(invited.secret))->status, 200);

    std::vector<std::unique_ptr<velkin::testing::LoopbackClient>> idle;
    auto hold = [&](const std::string& source) {
        idle.push_back(std::make_unique<velkin::testing::LoopbackClient>(loop, controller->serverListenPort(), source));
        return idle.back().get();
    };
    // One host's connections take places while there are any; once they are all taken, its
    // newest takes the place of its own oldest.
    for (std::size_t i = 0; i < smallTable; ++i) hold("127.0.0.1");
    ASSERT_TRUE(loop.runUntil([&] { return LocalNetworkControllerTestPeer::connectionCount(*controller) == smallTable; }));
    auto oldest = idle.front().get();
    auto newest = hold("127.0.0.1");
    EXPECT_TRUE(loop.runUntil([&] { return oldest->closed(); }));
    EXPECT_EQ(LocalNetworkControllerTestPeer::connectionCount(*controller), smallTable);
    EXPECT_FALSE(newest->closed());

    // The paired phone on another address is served all the while: one host over its share
    // gives up its own connections, never another's.
    auto account = phone.request("GET", "/v2/device/account", controllerPhoneToken);
    ASSERT_TRUE(account);
    EXPECT_EQ(account->status, 200) << account->body;

    // Once authorized, a paired device's connections no longer give way to newcomers: the
    // same host holds requests still sending their bodies beside idle connections filling
    // the rest, and a newcomer takes the place of an idle one, never of a request.
    loop.advance(15s);
    ASSERT_TRUE(loop.runUntil([&] { return LocalNetworkControllerTestPeer::connectionCount(*controller) == 0; }));
    idle.clear();
    auto sameHost = client(invited, "127.0.0.1");
    std::vector<DeviceTLSClient::OpenExchange> sending;
    const auto partial = sameHost.requestBytes("POST", "/v2/device/name", controllerPhoneToken, R"({"deviceName":"Kitchen"})");
    for (int i = 0; i < 16; ++i) sending.push_back(sameHost.start(partial.substr(0, partial.size() - 3)));
    ASSERT_TRUE(loop.runUntil([&] {
        return LocalNetworkControllerTestPeer::connectionCount(*controller) == 16 &&
               LocalNetworkControllerTestPeer::unauthorizedConnectionCount(*controller) == 0;
    }));
    for (std::size_t i = 16; i < smallTable; ++i) hold("127.0.0.1");
    ASSERT_TRUE(loop.runUntil([&] { return LocalNetworkControllerTestPeer::connectionCount(*controller) == smallTable; }));
    for (int i = 0; i < 20; ++i) hold("127.0.0.1");
    EXPECT_TRUE(loop.runUntil([&] { return idle[19]->closed(); }));
    EXPECT_EQ(LocalNetworkControllerTestPeer::connectionCount(*controller), smallTable);
    for (auto& exchange : sending) EXPECT_FALSE(exchange.finished());
}

TEST_F(LocalNetworkControllerTest, TheInvitationsSecretPairsAfterOtherHostsSpentTheMinuteOnGuesses) {
    auto invited = invitation();
    const auto guess = pairBody(base64Encode(std::string(32, 'w')));
    auto attempt = [&](const std::string& source, const std::string& body) {
        return client(invited, source).request("POST", "/v2/pair", std::nullopt, body)->status;
    };
    for (int host = 1; host <= 4; ++host)
        for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("127.0.0." + std::to_string(host), guess), 403) << host;
    // Guesses stay refused, from a fifth host as from one that had its share, and so does a
    // body that is no pairing request at all.
    EXPECT_EQ(attempt("127.0.0.5", guess), 429);
    EXPECT_EQ(attempt("127.0.0.1", guess), 429);
    EXPECT_EQ(attempt("127.0.0.5", "{}"), 429);

    EXPECT_EQ(attempt("127.0.0.5", pairBody(invited.secret)), 200);
    // Used up, the secret is a guess again for any request but a repeat of that pairing.
    EXPECT_EQ(attempt("127.0.0.6", pairBody(invited.secret, base64Encode(std::string(32, 'q')))), 429);
    // A new invitation's secret goes through even from a host that spent its share.
    invited = invitation();
    EXPECT_EQ(attempt("127.0.0.1", pairBody(invited.secret)), 200);
    EXPECT_EQ(attempt("127.0.0.1", guess), 429);
}

TEST_F(LocalNetworkControllerTest, ARepeatOfASuccessfulPairingIsAnsweredAfterOtherHostsSpentTheMinute) {
    auto invited = invitation();
    auto attempt = [&](const std::string& source, const std::string& body) {
        return client(invited, source).request("POST", "/v2/pair", std::nullopt, body)->status;
    };
    ASSERT_EQ(attempt("127.0.0.9", pairBody(invited.secret)), 200);
    // The reply was lost; meanwhile other hosts spend the rest of the minute on guesses.
    const auto guess = pairBody(base64Encode(std::string(32, 'w')));
    for (int host = 1; host <= 4; ++host)
        for (int i = 0; i < 5; ++i) attempt("127.0.0." + std::to_string(host), guess);
    EXPECT_EQ(attempt("127.0.0.5", guess), 429);

    // The same request again is answered as the success it repeats, also from a host that
    // had its share, and also under another name, which a repeat ignores.
    EXPECT_EQ(attempt("127.0.0.9", pairBody(invited.secret)), 200);
    EXPECT_EQ(attempt("127.0.0.1", pairBody(invited.secret)), 200);
    auto renamed = boost::json::serialize(boost::json::object{
        {"secret", invited.secret}, {"deviceId", controllerPhoneId}, {"deviceName", "Tablet"}, {"token", controllerPhoneToken}});
    EXPECT_EQ(attempt("127.0.0.9", renamed), 200);

    // Only an exact repeat, one that would be answered as a success, goes past the limit.
    auto body = [](const std::string& secret, const std::string& id, const std::string& token,
                   const std::string& name = "Phone") {
        return boost::json::serialize(
            boost::json::object{{"secret", secret}, {"deviceId", id}, {"deviceName", name}, {"token", token}});
    };
    struct Case {
        const char* name;
        std::string body;
    };
    for (const auto& c : std::vector<Case>{
             {"another secret", body(base64Encode(std::string(32, 'w')), controllerPhoneId, controllerPhoneToken)},
             {"another token", body(invited.secret, controllerPhoneId, base64Encode(std::string(32, 'q')))},
             {"another device", body(invited.secret, "1f8fad5b-d9cb-469f-a165-70867728950e", controllerPhoneToken)},
             {"an invalid name", body(invited.secret, controllerPhoneId, controllerPhoneToken, " ")},
             {"the administrator's token", body(invited.secret, controllerPhoneId, controllerAdminToken)},
         })
        EXPECT_EQ(attempt("127.0.0.9", c.body), 429) << c.name;

    // Paired again under a newer invitation, the old request is no longer a repeat.
    loop.advance(60s);
    auto newer = invitation();
    ASSERT_EQ(attempt("127.0.0.9", pairBody(newer.secret)), 200);
    for (int host = 1; host <= 4; ++host)
        for (int i = 0; i < 5; ++i) attempt("127.0.0." + std::to_string(host), guess);
    EXPECT_EQ(attempt("127.0.0.9", pairBody(invited.secret)), 429);
    EXPECT_EQ(attempt("127.0.0.9", pairBody(newer.secret)), 200);
}

TEST_F(LocalNetworkControllerTest, OnePairedDeviceHoldsItsShareOfPlacesAndGivesUpItsOldestForItsNewest) {
    auto invited = invitation();
    ASSERT_EQ(client(invited).request("POST", "/v2/pair", std::nullopt, pairBody(invited.secret))->status, 200);
    const std::string tabletId = "1f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string tabletToken = base64Encode(std::string(32, 't'));
    invited = invitation();
    auto tabletPairing = boost::json::serialize(boost::json::object{
        {"secret", invited.secret}, {"deviceId", tabletId}, {"deviceName", "Tablet"}, {"token", tabletToken}});
    ASSERT_EQ(client(invited).request("POST", "/v2/pair", std::nullopt, tabletPairing)->status, 200);

    // The phone leaves request after request waiting (here: bodies that never finish), more
    // than the table has places, from hosts of its own network.
    auto phone = client(invited);
    const auto partial = phone.requestBytes("POST", "/v2/device/name", controllerPhoneToken, R"({"deviceName":"Kitchen"})");
    std::vector<DeviceTLSClient::OpenExchange> waiting;
    auto closed = [&] { return std::ranges::count_if(waiting, [](const auto& e) { return e.finished(); }); };
    for (int i = 1; i <= 70; ++i) {
        phone.source = "127.0.0." + std::to_string(1 + i % 4);
        waiting.push_back(phone.start(partial.substr(0, partial.size() - 3)));
        // Each is authorized, or closed, before the next comes.
        ASSERT_TRUE(loop.runUntil([&] {
            return LocalNetworkControllerTestPeer::authorizedConnectionCount(*controller, controllerPhoneId) + closed() ==
                   std::size_t(i);
        })) << i;
    }

    // The tablet is answered all the while...
    auto tablet = client(invited, "127.0.0.5");
    for (int i = 0; i < 5; ++i) {
        auto account = tablet.request("GET", "/v2/device/account", tabletToken);
        ASSERT_TRUE(account) << i;
        EXPECT_EQ(account->status, 200) << account->body;
    }
    // ...for the phone holds 16 places, its newest requests, still waiting; each newer one
    // took the place of its oldest, which was told when to come back.
    EXPECT_EQ(LocalNetworkControllerTestPeer::authorizedConnectionCount(*controller, controllerPhoneId), 16u);
    EXPECT_EQ(LocalNetworkControllerTestPeer::connectionCount(*controller), 16u);
    EXPECT_TRUE(std::ranges::all_of(waiting.begin(), waiting.end() - 16, [](const auto& e) {
        auto reply = velkin::testing::parseReply(e.received());
        return e.finished() && reply && reply->status == 503 && reply->header("Retry-After") == "1";
    }));
    EXPECT_TRUE(std::ranges::none_of(waiting.end() - 16, waiting.end(), [](const auto& e) { return e.finished(); }));
}

TEST_F(LocalNetworkControllerTest, ABodyThatDoesNotArriveWithinTenSecondsOfItsHeadIsAnswered408) {
    auto invited = invitation();
    auto phone = client(invited, "127.0.0.2");
    ASSERT_EQ(phone.request("POST", "/v2/pair", std::nullopt, pairBody(invited.secret))->status, 200);
    const auto partial =
        phone.requestBytes("POST", "/v2/device/name", controllerPhoneToken, R"({"deviceName":"Kitchen"})");
    auto sending = phone.start(partial.substr(0, partial.size() - 3));
    ASSERT_TRUE(loop.runUntil(
        [&] { return LocalNetworkControllerTestPeer::authorizedConnectionCount(*controller, controllerPhoneId) == 1; }));
    loop.advance(9s);
    loop.runUntil([] { return false; }, 50ms);
    EXPECT_FALSE(sending.finished());
    // Well within the connection's lifetime of 15 s.
    loop.advance(1s);
    ASSERT_TRUE(loop.runUntil([&] { return sending.finished(); }));
    auto reply = velkin::testing::parseReply(sending.received());
    ASSERT_TRUE(reply) << "closed without a reply";
    EXPECT_EQ(reply->status, 408);
    EXPECT_EQ(errorOf(reply), "The request body did not arrive in time.");
    EXPECT_TRUE(loop.runUntil([&] { return LocalNetworkControllerTestPeer::connectionCount(*controller) == 0; }));
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST_F(LocalNetworkControllerTest, APeerThatResetsLeavesNoDescriptorBehind) {
    namespace asio = boost::asio;
    auto invited = invitation();
    const auto request = client(invited).requestBytes("POST", "/v2/pair", std::nullopt, "{}");
    const auto before = openDescriptors();

    // A healthy peer that never answers the close_notify after its reply holds the
    // connection's descriptor for the wait, on the loop's clock.
    auto healthy = client(invited).start(request);
    ASSERT_TRUE(
        loop.runUntil([&] { return healthy.finished() && LocalNetworkControllerTestPeer::connectionCount(*controller) == 0; }));
    loop.runUntil([] { return false; }, 50ms);
    EXPECT_EQ(openDescriptors(), before + 2);
    loop.advance(1s);
    EXPECT_TRUE(loop.runUntil([&] { return openDescriptors() == before + 1; }));
    healthy.close();

    // A peer that resets the connection (a close with a zero linger) once its handshake is
    // through leaves nothing open, before the clock moves at all.
    struct Case {
        const char* name;
        std::string sent;
        bool readsReply;
    };
    for (const auto& c : std::vector<Case>{{"right after the handshake", "", false},
                                           {"halfway through its request", request.substr(0, 10), false},
                                           {"after reading its reply", request, true}}) {
        const auto settled = openDescriptors();
        asio::ssl::context context(asio::ssl::context::tls_client);
        asio::ssl::stream<asio::ip::tcp::socket> peer(velkin::platform::asioContext(loop), context);
        bool ready = false;
        std::array<char, 4096> reply{};
        peer.lowest_layer().async_connect(
            {asio::ip::make_address("127.0.0.1"), controller->serverListenPort()}, [&](const boost::system::error_code& error) {
                ASSERT_FALSE(error);
                peer.async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& error) {
                    ASSERT_FALSE(error) << error.message();
                    asio::async_write(peer, asio::buffer(c.sent), [&](const boost::system::error_code&, std::size_t) {
                        if (!c.readsReply) return void(ready = true);
                        peer.async_read_some(asio::buffer(reply),
                                             [&](const boost::system::error_code&, std::size_t) { ready = true; });
                    });
                });
            });
        ASSERT_TRUE(loop.runUntil([&] { return ready; })) << c.name;
        peer.lowest_layer().set_option(asio::socket_base::linger(true, 0));
        peer.lowest_layer().close();
        EXPECT_TRUE(loop.runUntil(
            [&] { return openDescriptors() == settled && LocalNetworkControllerTestPeer::connectionCount(*controller) == 0; }))
            << c.name << ": " << openDescriptors() - settled << " left open";
        loop.runReady();
    }
}

TEST_F(LocalNetworkControllerTest, ConnectionsWaitingForTheirPeersCloseNotifyHoldAtMostUDescriptors) {
    auto device = client(invitation());
    const auto request = device.requestBytes("GET", "/v2/device/account", controllerPhoneToken);
    const auto before = openDescriptors();
    // Peers that read their replies and never answer the close_notify after them, faster
    // than the waits end: each wait takes one of U = 16 places, and a newcomer finding them
    // all taken ends the oldest at once.
    constexpr std::size_t peerCount = 40, places = 16;
    std::vector<DeviceTLSClient::OpenExchange> peers;
    for (std::size_t i = 0; i < peerCount; ++i) {
        peers.push_back(device.start(request));
        ASSERT_TRUE(loop.runUntil([&] {
            return peers.back().finished() && LocalNetworkControllerTestPeer::connectionCount(*controller) == 0;
        })) << i;
        EXPECT_EQ(LocalNetworkControllerTestPeer::closingConnectionCount(*controller), std::min(i + 1, places)) << i;
    }
    loop.runUntil([] { return false; }, 50ms);
    // The peers' own, and the newest waits.
    EXPECT_EQ(openDescriptors(), before + peerCount + places);

    // The waits left end at their second.
    loop.advance(1s);
    EXPECT_TRUE(loop.runUntil([&] { return openDescriptors() == before + peerCount; }));
    EXPECT_EQ(LocalNetworkControllerTestPeer::closingConnectionCount(*controller), 0u);
    for (auto& peer : peers) peer.close();
}

// How the hosts of a flood hold their connections open without ever sending a request.
enum class Flood { idle, slowClientHello, slowHeaders };

// A paired phone's requests, one every 250 ms for 20 s of the loop's clock, while each
// entry of `attackers` (a source address) holds a connection whenever it gets one,
// reopening it at the next turn once it closes, so that the attackers hold `held` places
// (every place, or their hosts' whole shares) whenever the phone comes. Gives how many were
// answered with 200, and of how many.
std::pair<int, int> answeredDuringFlood(Loop& loop, const LocalNetworkController& controller,
                                        const DeviceTLSClient& phone, DeviceTLSClient attacker,
                                        const std::vector<std::string>& attackers, Flood flood,
                                        std::size_t held = smallTable) {
    struct Connection {
        std::unique_ptr<velkin::testing::LoopbackClient> raw;
        std::optional<DeviceTLSClient::OpenExchange> tls;
        bool open() const { return raw ? !raw->closed() : tls && !tls->finished(); }
    };
    std::vector<Connection> connections(attackers.size());
    const auto partialHead = attacker.requestBytes("POST", "/v2/pair", std::nullopt, "{}").substr(0, 20);
    auto reopen = [&](Connection& connection, const std::string& source) {
        connection.raw.reset();
        connection.tls.reset();
        attacker.source = source;
        if (flood == Flood::slowHeaders) return void(connection.tls = attacker.start(partialHead));
        connection.raw = std::make_unique<velkin::testing::LoopbackClient>(loop, attacker.port, source);
        // The first bytes of a TLS record, the rest of the ClientHello never following.
        if (flood == Flood::slowClientHello) connection.raw->send(std::string("\x16\x03\x01\x02", 4));
    };

    int requests = 0, answered = 0;
    for (auto elapsed = 0ms; elapsed < 20s; elapsed += 250ms) {
        for (std::size_t i = 0; i < attackers.size(); ++i)
            if (!connections[i].open()) reopen(connections[i], attackers[i]);
        // Reopened connections beyond those places displace as many others, all of them older
        // than the phone's.
        EXPECT_TRUE(loop.runUntil([&] { return LocalNetworkControllerTestPeer::connectionCount(controller) == held; }))
            << elapsed.count();
        ++requests;
        auto exchange = phone.start(phone.requestBytes("GET", "/v2/device/account", controllerPhoneToken));
        loop.runUntil([&] { return exchange.finished(); });
        auto reply = velkin::testing::parseReply(exchange.received());
        if (exchange.finished() && reply && reply->status == 200) ++answered;
        exchange.close();
        loop.advance(250ms);
    }
    return {answered, requests};
}

class DeviceFloodTest : public LocalNetworkControllerTest, public ::testing::WithParamInterface<Flood> {};

TEST_P(DeviceFloodTest, PairedDeviceIsAnsweredWhileFourHostsTakeEveryPlace) {
    auto invited = invitation();
    auto phone = client(invited, "127.0.9.1");
    ASSERT_EQ(phone.request("POST", "/v2/pair", std::nullopt, pairBody(invited.secret))->status, 200);
    // Four hosts on four networks, sixteen connections each.
    std::vector<std::string> attackers;
    for (int host = 1; host <= 4; ++host) attackers.insert(attackers.end(), 16, "127.0." + std::to_string(host) + ".1");
    auto [answered, requests] = answeredDuringFlood(loop, *controller, phone, client(invited), attackers, GetParam());
    EXPECT_GE(answered, requests * 95 / 100) << answered << " of " << requests;
}

INSTANTIATE_TEST_SUITE_P(Floods, DeviceFloodTest,
                         ::testing::Values(Flood::idle, Flood::slowClientHello, Flood::slowHeaders),
                         [](const auto& info) {
                             switch (info.param) {
                             case Flood::idle: return "Idle";
                             case Flood::slowClientHello: return "SlowClientHello";
                             case Flood::slowHeaders: return "SlowHeaders";
                             }
                             return "";
                         });

// Slow attackers sharing the phone's address or network: idle connections reopened a turn
// after they close, holding as many places as they open, or every place. The phone's
// connection is the newest, and takes the place of the oldest.
struct OwnNetworkFlood {
    std::string name;
    std::vector<std::string> attackers;
    std::size_t held;
};

void PrintTo(const OwnNetworkFlood& flood, std::ostream* out) { *out << flood.name; }

class DeviceOwnNetworkFloodTest : public LocalNetworkControllerTest,
                                  public ::testing::WithParamInterface<OwnNetworkFlood> {};

TEST_P(DeviceOwnNetworkFloodTest, PairedDeviceIsAnsweredWhileItsOwnAddressOrNetworkHoldsPlaces) {
    auto invited = invitation();
    auto phone = client(invited, "127.0.9.1");
    ASSERT_EQ(phone.request("POST", "/v2/pair", std::nullopt, pairBody(invited.secret))->status, 200);
    const auto& flood = GetParam();
    auto [answered, requests] =
        answeredDuringFlood(loop, *controller, phone, client(invited), flood.attackers, Flood::idle, flood.held);
    EXPECT_GE(answered, requests * 95 / 100) << answered << " of " << requests;
}

std::vector<std::string> ownNetworkHosts() {
    std::vector<std::string> hosts;
    for (int host = 2; host <= 9; ++host) hosts.insert(hosts.end(), 8, "127.0.9." + std::to_string(host));
    return hosts;
}

INSTANTIATE_TEST_SUITE_P(
    Floods, DeviceOwnNetworkFloodTest,
    ::testing::Values(OwnNetworkFlood{"SixteenFromItsOwnAddress", std::vector<std::string>(16, "127.0.9.1"), 16},
                      OwnNetworkFlood{"FortyFromItsOwnAddress", std::vector<std::string>(40, "127.0.9.1"), 40},
                      OwnNetworkFlood{"EightHostsOfItsSlash24ByEight", ownNetworkHosts(), 64}),
    [](const auto& info) { return info.param.name; });

// A household of five phones in one /24 asking at once, again and again, while strangers of
// 64 other /24s hold every place and open more connections during each round of the
// phones' handshakes than the phones have: each stranger takes the place of the oldest
// stranger, and a phone's connection would give way only once 16 (U) newer ones came
// before its head.
TEST_F(LocalNetworkControllerTest, AHouseholdInOneSlash24IsAnsweredWhileSixtyFourOtherSlash24sOpenFasterThanItsHandshakes) {
    auto invited = invitation();
    ASSERT_EQ(client(invited, "127.0.9.1").request("POST", "/v2/pair", std::nullopt, pairBody(invited.secret))->status, 200);
    std::vector<DeviceTLSClient> household;
    for (int phone = 1; phone <= 5; ++phone) household.push_back(client(invited, "127.0.9." + std::to_string(phone)));

    std::vector<std::unique_ptr<velkin::testing::LoopbackClient>> strangers;
    int next = 0;
    auto stranger = [&] {
        auto network = next++ % 64;
        strangers.push_back(std::make_unique<velkin::testing::LoopbackClient>(
            loop, controller->serverListenPort(), "127.0." + std::to_string(10 + network) + ".1"));
    };
    for (std::size_t i = 0; i < smallTable; ++i) stranger();
    ASSERT_TRUE(loop.runUntil([&] { return LocalNetworkControllerTestPeer::connectionCount(*controller) == smallTable; }));

    int requests = 0, answered = 0;
    for (int round = 0; round < 20; ++round) {
        std::vector<DeviceTLSClient::OpenExchange> asking;
        for (const auto& phone : household)
            asking.push_back(phone.start(phone.requestBytes("GET", "/v2/device/account", controllerPhoneToken)));
        // Ten strangers connect behind the phones, before any of their handshakes is read.
        for (int i = 0; i < 10; ++i) stranger();
        EXPECT_TRUE(loop.runUntil([&] { return std::ranges::all_of(asking, [](const auto& e) { return e.finished(); }); }));
        for (auto& exchange : asking) {
            ++requests;
            auto reply = velkin::testing::parseReply(exchange.received());
            answered += reply && reply->status == 200;
            exchange.close();
        }
        std::erase_if(strangers, [](const auto& connection) { return connection->closed(); });
        loop.advance(500ms);
    }
    EXPECT_EQ(answered, requests);
}

// In a network namespace of its own, where loopback carries addresses of two IPv6 sites.
TEST(DeviceFloodNamespaceTest, PairedDeviceIsAnsweredWhileEightSlash64sOfOneSlash48TakeEveryPlace) {
    auto run = velkin::e2e::forkIsolated([] {
        if (::unshare(CLONE_NEWNET) != 0) return velkin::e2e::isolationFailed("unshare(CLONE_NEWNET)");
        if (!velkin::e2e::loopbackInterfaceUp()) return false;
        std::string addresses = "ip -6 addr add 2001:db8:2::1/128 dev lo nodad";
        for (int site = 1; site <= 8; ++site)
            addresses += " && ip -6 addr add 2001:db8:1:" + std::to_string(site) + "::1/128 dev lo nodad";
        EXPECT_EQ(std::system(addresses.c_str()), 0);

        velkin::testing::TempDirectory directory;
        Loop loop(Loop::Time::manual);
        LocalNetworkController controller(
            loop, nullptr,
            {.directory = directory.path(),
             .administratorToken = controllerAdminToken,
             .serverConfiguration = ServerConfiguration{"::1", 0, "bouncer.example.com", 443},
             .openFileLimit = smallOpenFileLimit});
        EXPECT_TRUE(*controller.startServer().peek());
        auto invited = velkin::testing::decodeInvitation(
            std::string(controller.directInvitation()->as_object().at("invitation").as_string()));
        DeviceTLSClient phone{loop, controller.serverListenPort(), invited->certificateDER, invited->serverName, "::1",
                              "2001:db8:2::1"};
        auto body = boost::json::serialize(boost::json::object{
            {"secret", invited->secret}, {"deviceId", controllerPhoneId}, {"deviceName", "P"}, {"token", controllerPhoneToken}});
        EXPECT_EQ(phone.request("POST", "/v2/pair", std::nullopt, body)->status, 200);

        // Eight /64s of one /48, sixteen connections each.
        std::vector<std::string> attackers;
        for (int site = 1; site <= 8; ++site)
            attackers.insert(attackers.end(), 16, "2001:db8:1:" + std::to_string(site) + "::1");
        auto [answered, requests] = answeredDuringFlood(loop, controller, phone, phone, attackers, Flood::idle);
        EXPECT_GE(answered, requests * 95 / 100) << answered << " of " << requests;
        controller.shutdown();
        loop.runReady();
        return true;
    });
    if (run == velkin::e2e::IsolatedRun::cannotIsolate) GTEST_SKIP() << velkin::e2e::namespaceNotMade();
    EXPECT_EQ(run, velkin::e2e::IsolatedRun::passed);
}

TEST(DeviceTableSizeTest, HalfTheDescriptorsBeyondTheReserveGoToConnectionsOnTheirWayBetweenSixteenAnd1024) {
    struct Case {
        std::uint64_t openFileLimit;
        std::size_t places;
    };
    // 1,024 is a common soft limit, 524,288 a common hard one.
    const std::vector<Case> cases = {
        {0, 16},      {256, 16},    {288, 16},      {290, 17},          {1024, 384},
        {2303, 1023}, {2304, 1024}, {524288, 1024}, {UINT64_MAX, 1024},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LocalNetworkController::unauthorizedPlaces(c.openFileLimit), c.places) << c.openFileLimit;
}

TEST(DeviceTableSizeTest, AHostsShareIsSixteenOrHalfOfUWhereThatIsFewer) {
    struct Case {
        std::uint64_t openFileLimit;
        std::size_t places, hostShare;
    };
    const std::vector<Case> cases = {
        {0, 64, 8}, {300, 70, 11}, {320, 80, 16}, {512, 176, 16}, {1024, 432, 16}, {524288, 1072, 16},
    };
    for (const auto& c : cases) {
        auto limits = LocalNetworkController::admissionLimits(c.openFileLimit);
        EXPECT_EQ(limits.places, c.places) << c.openFileLimit;
        EXPECT_EQ(limits.hostShare, c.hostShare) << c.openFileLimit;
        EXPECT_EQ(limits.devicePlaces, LocalNetworkController::maximumAuthorizedConnections) << c.openFileLimit;
    }
}

TEST(DeviceSourceTest, AnIPv6HostIsItsSlash64AndAMappedIPv4AddressIsThatAddress) {
    struct Case {
        std::string address, source;
    };
    const std::vector<Case> cases = {
        {"127.0.0.2", "127.0.0.2"},
        {"::ffff:127.0.0.2", "127.0.0.2"},
        {"::ffff:203.0.113.9", "203.0.113.9"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"not an address", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(velkin::access::deviceSource(c.address), c.source) << c.address;
}

TEST_F(LocalNetworkControllerTest, RevokedDeviceIsRefusedAndAShutdownListenerServesNoOne) {
    auto invited = invitation();
    auto device = client(invited);
    ASSERT_EQ(device.request("POST", "/v2/pair", std::nullopt, pairBody(invited.secret))->status, 200);
    auto status = controller->revoke(boost::to_upper_copy(controllerPhoneId));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->as_object().at("devices").as_array().empty());
    EXPECT_EQ(device.request("POST", "/v2/device/name", controllerPhoneToken, R"({"deviceName":"x"})")->status, 401);

    controller->shutdown();
    EXPECT_FALSE(device.request("POST", "/v2/pair", std::nullopt, "{}"));
    EXPECT_EQ(controller->directStatus().as_object().at("enabled"), false);
}

TEST(LocalNetworkControllerStartTest, MissingIdentityWithPairedDevicesStopsTheServer) {
    velkin::testing::TempDirectory directory;
    Loop loop(Loop::Time::manual);
    LocalNetworkController::Options options{
        .directory = directory.path(),
        .administratorToken = controllerAdminToken,
        .serverConfiguration = ServerConfiguration{"127.0.0.1", 0, "bouncer.example.com", 443},
    };
    {
        LocalNetworkController controller(loop, nullptr, options);
        ASSERT_TRUE(*controller.startServer().peek());
        auto invited = velkin::testing::decodeInvitation(
            std::string(controller.directInvitation()->as_object().at("invitation").as_string()));
        DeviceTLSClient device{loop, controller.serverListenPort(), invited->certificateDER, invited->serverName};
        auto body = boost::json::serialize(boost::json::object{
            {"secret", invited->secret}, {"deviceId", controllerPhoneId}, {"deviceName", "P"}, {"token", controllerPhoneToken}});
        ASSERT_EQ(device.request("POST", "/v2/pair", std::nullopt, body)->status, 200);
        controller.shutdown();
        loop.runReady();
    }
    std::filesystem::remove(directory / "lan-identity.json");
    LocalNetworkController controller(loop, nullptr, options);
    auto started = controller.startServer();
    ASSERT_TRUE(started.peek());
    ASSERT_FALSE(*started.peek());
    EXPECT_EQ(started.peek()->error().description,
              "The identity for paired devices is missing; refusing to replace it silently.");
    EXPECT_FALSE(std::filesystem::exists(directory / "lan-identity.json"));
}

}  // namespace

namespace {

// The listening socket bound to `port` in this process.
int listeningSocket(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int accepting = 0;
        socklen_t size = sizeof accepting;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 &&
            accepting)
            return fd;
    }
    return -1;
}

TEST_F(LocalNetworkControllerTest, ServerListenerStoppingOnItsOwnIsReportedOnce) {
    std::vector<velkin::APIError> failures;
    controller->onServerFailure = [&](const velkin::APIError& error) { failures.push_back(error); };
    int fd = listeningSocket(controller->serverListenPort());
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_RDWR);
    ASSERT_TRUE(loop.runUntil([&] { return !failures.empty(); }));
    EXPECT_EQ(failures.front().status, 503);
    EXPECT_EQ(failures.front().description, "The server's encrypted listener stopped. Restart the bouncer.");
    EXPECT_EQ(controller->directStatus().as_object().at("error"),
              "The server's encrypted listener stopped. Restart the bouncer.");
    // Closing through the controller reports nothing.
    controller->shutdown();
    loop.runReady();
    EXPECT_EQ(failures.size(), 1u);
}

}  // namespace

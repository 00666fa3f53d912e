// A paired device reads and changes its push settings over the server listener; the
// controller's push engine registers it through the transport it was given.

#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/access/LocalNetworkController.h"
#include "core/platform/Crypto.h"
#include "support/DeviceTLSClient.h"
#include "support/TempDirectory.h"

namespace {

using velkin::access::HostedAccountLink;
using velkin::access::LocalNetworkController;
using velkin::access::ServerConfiguration;
using velkin::discovery::DiscoveryHTTPResponse;
using velkin::discovery::HTTPMethod;
using velkin::platform::base64Encode;
using velkin::platform::Loop;
using velkin::testing::DeviceTLSClient;
using velkin::testing::ParsedReply;

// Drives a real controller over TLS as a paired phone, while an in-memory transport stands in for
// the account service. The fixture writes an account file, starts the listener and pairs the
// phone; tests then send push settings and look at three places: the reply, the requests the
// transport recorded and the saved settings file. Controller and transport share one manually
// clocked loop, so work queued outside a device request has to be run by the test before its
// effects are checked.
const std::string pushAdminToken = base64Encode(std::string(32, 'a'));
const std::string pushPhoneToken = base64Encode(std::string(32, 'p'));
const std::string pushPhoneId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A missing reply and a body that is not JSON both give null, so tests check the reply itself
// first where the difference matters.
boost::json::value jsonOf(const std::optional<ParsedReply>& reply) {
    if (!reply) return nullptr;
    boost::system::error_code error;
    auto value = boost::json::parse(reply->body, error);
    return error ? boost::json::value(nullptr) : value;
}

// Answers every account-service request at once with the status the test chose.
struct AnsweringTransport {
    struct Sent {
        HTTPMethod method;
        std::string path;
        std::optional<std::string> body;
    };
    Loop& loop;
    std::vector<Sent> sent;
    // Read when a request is answered, not when the controller is built, so a test can change it
    // between two requests.
    int status = 200;
    std::string body = R"({"registered":true})";
};

// Call start() first in each test. Members are destroyed in reverse order, so the controller goes
// before the transport and the loop that its callback uses.
class LocalNetworkControllerPushTest : public ::testing::Test {
protected:
    // Listen port 0 lets the system choose a free port; the client asks the controller which one
    // it got.
    LocalNetworkController::Options options(bool withTransport) {
        LocalNetworkController::Options options{
            .directory = directory.path(),
            .administratorToken = pushAdminToken,
            .serverConfiguration = ServerConfiguration{"127.0.0.1", 0, "bouncer.example.com", 443},
        };
        // The callback holds a pointer to the fixture, so no controller built from these options
        // may outlive it.
        options.account.pushTransport = [this, withTransport](const HostedAccountLink::Credentials&, HTTPMethod method,
                                                                  const std::string& path,
                                                                  const std::optional<std::string>& body)
            -> velkin::Result<velkin::discovery::DiscoveryFetch> {
            // Without a way to the account service the request fails before it is sent.
            if (!withTransport) return velkin::APIError{503, "The account service cannot be reached."};
            transport.sent.push_back({method, path, body});
            auto [promise, future] = velkin::makePromise<DiscoveryHTTPResponse>(loop);
            // Resolved before the future is handed over, so the answer is already there when the
            // controller receives it, and the cancel function has nothing to do.
            promise.resolve(DiscoveryHTTPResponse{transport.status, "application/json", transport.body});
            return velkin::discovery::DiscoveryFetch{std::move(future), [] {}};
        };
        return options;
    }

    // The account file has to be written before the controller is built, so that the controller
    // finds an active link. A failed assertion here only leaves this function; the calling test
    // carries on.
    void start(bool withAccount, bool withTransport = true) {
        if (withAccount) writeActiveAccount();
        controller = std::make_unique<LocalNetworkController>(loop, nullptr, options(withTransport));
        auto started = controller->startServer();
        // peek() is checked for null first: the start must have finished at once, without a turn
        // of the loop, and must have succeeded.
        ASSERT_TRUE(started.peek() && *started.peek());
        controller->resume();
        auto reply = controller->directInvitation();
        ASSERT_TRUE(reply);
        auto invited = velkin::testing::decodeInvitation(std::string(reply->as_object().at("invitation").as_string()));
        ASSERT_TRUE(invited);
        device.emplace(DeviceTLSClient{loop, controller->serverListenPort(), invited->certificateDER, invited->serverName});
        // The token sent here is the one the phone presents as its bearer token in later requests.
        auto pairBody = boost::json::serialize(boost::json::object{
            {"secret", invited->secret}, {"deviceId", pushPhoneId}, {"deviceName", "Phone"}, {"token", pushPhoneToken}});
        ASSERT_EQ(device->request("POST", "/v2/pair", std::nullopt, pairBody)->status, 200);
    }
    // The controller is null if start() never got that far. Running the loop after shutdown lets
    // callbacks already queued finish while the fixture's members still exist.
    ~LocalNetworkControllerPushTest() override {
        if (controller) controller->shutdown();
        loop.runReady();
    }

    // An installation whose account link is active, as activation leaves it.
    void writeActiveAccount() {
        HostedAccountLink::Credentials credentials;
        credentials.active = true;
        credentials.token = velkin::platform::base64URLEncode(velkin::platform::randomBytes(32));
        credentials.setup = {1,
                             "relay.example.net",
                             443,
                             "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                             velkin::platform::base64URLEncode(velkin::platform::randomBytes(32)),
                             velkin::platform::base64URLEncode(velkin::platform::randomBytes(32))};
        // The temporary stream closes at the end of this statement, so the file is complete before
        // anything reads it.
        std::ofstream(directory / "hosted-account.json") << boost::json::serialize(credentials.toJSON());
    }

    // Token and environment are added only when enabling; with false the body ends after the empty
    // conversations list. The token is 64 upper-case C's so that tests can see it change to lower
    // case.
    std::string settingsBody(bool enabled) {
        std::string body = R"({"expectedDeviceId":")" + pushPhoneId + R"(","enabled":)" + (enabled ? "true" : "false") +
                           R"(,"conversations":[])";
        if (enabled) body += R"(,"token":")" + std::string(64, 'C') + R"(","environment":"production")";
        return body + "}";
    }

    // Gives an empty string when the file cannot be opened.
    std::string savedFile() const {
        std::ifstream in(directory / "push-settings.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    velkin::testing::TempDirectory directory;
    // Time stands still unless a test advances it, so no timer on this loop fires by surprise.
    Loop loop{Loop::Time::manual};
    AnsweringTransport transport{loop};
    std::unique_ptr<LocalNetworkController> controller;
    std::optional<DeviceTLSClient> device;
};

TEST_F(LocalNetworkControllerPushTest, DeviceRegistersAndRevocationUnregisters) {
    start(true);
    auto read = device->request("GET", "/v2/device/push", pushPhoneToken);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 200);
    auto settings = jsonOf(read).as_object();
    // Pairing alone does not turn push on.
    EXPECT_EQ(settings.at("enabled"), false);
    EXPECT_EQ(settings.at("installationId"), "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
    EXPECT_EQ(settings.at("deviceId"), pushPhoneId.c_str());
    EXPECT_TRUE(settings.contains("previewEncryption"));

    auto put = device->request("PUT", "/v2/device/push", pushPhoneToken, settingsBody(true));
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 200) << put->body;
    EXPECT_EQ(jsonOf(put).at("registered"), true);
    // The reply must not repeat the push token. The search uses lower case because that is the
    // form the token is sent on in.
    EXPECT_EQ(put->body.find(std::string(64, 'c')), std::string::npos);
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.sent[0].method, HTTPMethod::put);
    EXPECT_EQ(transport.sent[0].path, "/api/push/devices/" + pushPhoneId);
    // The phone sent 64 C's and the account service gets 64 c's.
    EXPECT_NE(transport.sent[0].body->find(R"("token":")" + std::string(64, 'c')), std::string::npos);
    EXPECT_NE(transport.sent[0].body->find(R"("environment":"production")"), std::string::npos);

    // Set before the revocation, because its DELETE is answered with whatever status stands at
    // that moment. Even when the service does not know the device, the phone's entry has to leave
    // the settings file.
    transport.status = 404;
    ASSERT_TRUE(controller->revoke(pushPhoneId));
    loop.runReady();
    ASSERT_EQ(transport.sent.size(), 2u);
    EXPECT_EQ(transport.sent[1].method, HTTPMethod::del);
    EXPECT_EQ(savedFile().find(pushPhoneId), std::string::npos);
}

TEST_F(LocalNetworkControllerPushTest, AnUnreadableRegistryLeavesPushSettingsAlone) {
    start(true);
    ASSERT_EQ(device->request("PUT", "/v2/device/push", pushPhoneToken, settingsBody(true))->status, 200);
    // Kept whole, so that the last check catches any rewrite of the file and not just a lost
    // device.
    const auto saved = savedFile();
    ASSERT_NE(saved.find(pushPhoneId), std::string::npos);
    controller->shutdown();
    loop.runReady();

    // Restarted on a registry file with a typo: the phone is still paired once it is
    // mended, so its push settings and its registration must outlive the failed start.
    std::ofstream(directory / "local-network.json", std::ios::trunc) << "{";
    // The new controller is built before the assignment destroys the old one, so the two briefly
    // exist together; the old one has to be shut down first, as it is above.
    controller = std::make_unique<LocalNetworkController>(loop, nullptr, options(true));
    ASSERT_FALSE(controller->status().as_object().at("error").is_null());
    controller->resume();
    loop.runReady();
    // The single request is the PUT from before the restart. A second one would be the DELETE that
    // unregisters a phone wrongly taken for revoked.
    EXPECT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(savedFile(), saved);
}

TEST_F(LocalNetworkControllerPushTest, RefusalsOfTheRoute) {
    start(true);
    // An empty body means that the request is sent without one. Each case changes one thing, so
    // the expected sentence shows which check refused it.
    struct Case {
        std::string name, method, target, body;
        int status;
        std::string sentence;
    } cases[] = {
        {"query", "GET", "/v2/device/push?x=1", "", 400, "Push settings do not accept a query."},
        {"not JSON", "PUT", "/v2/device/push", "{", 400, "Invalid JSON request or missing fields."},
        {"extra key", "PUT", "/v2/device/push",
         R"({"expectedDeviceId":")" + pushPhoneId + R"(","enabled":false,"conversations":[],"deviceId":"x"})", 400,
         "Invalid JSON request or missing fields."},
        {"another device", "PUT", "/v2/device/push",
         R"({"expectedDeviceId":"1f8fad5b-d9cb-469f-a165-70867728950e","enabled":false,"conversations":[]})", 409,
         "The paired device changed. Refresh before updating push notifications."},
    };
    for (const auto& c : cases) {
        auto reply = c.body.empty() ? device->request(c.method, c.target, pushPhoneToken)
                                    : device->request(c.method, c.target, pushPhoneToken, c.body);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, c.status) << c.name;
        EXPECT_EQ(jsonOf(reply).at("error"), c.sentence.c_str()) << c.name;
    }
    EXPECT_EQ(device->request("GET", "/v2/device/push", std::nullopt)->status, 401);
}

TEST_F(LocalNetworkControllerPushTest, WithoutTransportSettingsAreSavedAndTheErrorShown) {
    // The account is active but the transport fails each request before recording it.
    start(true, false);
    auto put = device->request("PUT", "/v2/device/push", pushPhoneToken, settingsBody(true));
    ASSERT_TRUE(put);
    // Saving and registering are judged apart: the request succeeds because the settings were
    // stored, while "registered" and "error" report that the account service was not reached.
    EXPECT_EQ(put->status, 200);
    EXPECT_EQ(jsonOf(put).at("registered"), false);
    EXPECT_EQ(jsonOf(put).at("error"),
              "Push notifications could not reach Elvane. Your settings are saved; try again shortly.");
    EXPECT_NE(savedFile().find(pushPhoneId), std::string::npos);
}

}  // namespace

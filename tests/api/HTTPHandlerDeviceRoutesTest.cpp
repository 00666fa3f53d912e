// The pairing, paired-device and device-access routes as the administrator meets them: the
// caller rule comes first, then the query, then the body, and only then the controller.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "HTTPHandlerHarness.h"
#include "core/api/DeviceAccess.h"

namespace {

using velkin::api::HTTPHandler;
using velkin::api::testing::adminToken;
using velkin::api::testing::HandlerHarness;
using velkin::api::testing::RecordingChannel;

// Counts what reaches the controller; answers as a controller with no devices would.
class CountingDeviceAccess final : public velkin::api::DeviceAccess {
public:
    velkin::Status authorize(const std::vector<std::string>&, const velkin::api::HTTPChannel&) override {
        return velkin::APIError{401, "A paired device token is required."};
    }
    velkin::Result<std::string> authenticatedDeviceID(const velkin::api::HTTPChannel&) const override {
        return velkin::APIError{401, "A paired device token is required."};
    }
    std::function<velkin::Status()> reauthorizer(const std::vector<std::string>&,
                                                 const velkin::api::HTTPChannel&) override {
        return [] { return velkin::Status{velkin::APIError{401, "A paired device token is required."}}; };
    }
    velkin::Status admitPairingAttempt(const velkin::api::HTTPChannel&, const velkin::api::LocalNetworkPairRequest*) override { return {}; }
    velkin::Result<boost::json::value> pair(const velkin::api::LocalNetworkPairRequest&,
                                            const velkin::api::HTTPChannel&) override {
        return reached();
    }
    velkin::Result<boost::json::value> renameDevice(const velkin::api::PairedDeviceNameRequest&,
                                                    const velkin::api::HTTPChannel&) override {
        return reached();
    }
    boost::json::value status() const override {
        ++calls;
        return boost::json::object{{"devices", boost::json::array{}}};
    }
    velkin::Result<boost::json::value> revoke(const std::string& deviceId) override {
        revoked = deviceId;
        return reached();
    }
    boost::json::value directStatus() const override {
        ++calls;
        return boost::json::object{{"enabled", false}};
    }
    velkin::Result<boost::json::value> directInvitation() override { return reached(); }
    velkin::Result<boost::json::value> pushSettings(const velkin::api::HTTPChannel&) override { return reached(); }
    velkin::Future<boost::json::value> configurePush(const velkin::push::PushSettingsRequest&,
                                                     const velkin::api::HTTPChannel&) override {
        return velkin::makeReadyFuture<boost::json::value>(*loop, reached());
    }
    velkin::Future<boost::json::value> configureDirect(const velkin::api::DirectAccessRequest& request) override {
        directPort = request.port;
        return velkin::makeReadyFuture<boost::json::value>(*loop, reached());
    }
    boost::json::value relayStatus() const override {
        ++calls;
        return boost::json::object{{"state", "off"}};
    }
    velkin::Future<boost::json::value> configureRelay(const velkin::api::RelayAccessRequest& request) override {
        relayCode = request.setupCode;
        return velkin::makeReadyFuture<boost::json::value>(*loop, reached());
    }
    velkin::Result<boost::json::value> relayInvitation() override { return reached(); }
    velkin::Result<boost::json::value> disable() override { return reached(); }
    velkin::Future<boost::json::value> invitation(const std::string& address) override {
        invited = address;
        return velkin::makeReadyFuture<boost::json::value>(*loop, reached());
    }

    boost::json::value connectionsStatus() override {
        ++calls;
        return boost::json::object{{"awayEnabled", false}};
    }
    velkin::Future<boost::json::value> configureAway(const velkin::api::ConnectionsAwayRequest& request) override {
        awayEnabled = request.enabled;
        return velkin::makeReadyFuture<boost::json::value>(*loop, reached());
    }
    velkin::Future<boost::json::value> connectionInvitation(const velkin::api::ConnectionsInvitationRequest& request) override {
        invited = request.address.value_or("(chosen)");
        return velkin::makeReadyFuture<boost::json::value>(*loop, reached());
    }
    velkin::Result<boost::json::value> connectionRoutes(int version) override {
        ++calls;
        routeVersions.push_back(version);
        return boost::json::object{{"version", version}};
    }

    boost::json::value accountStatus() override { return boost::json::object{{"managed", false}}; }
    boost::json::value pairedAccountStatus() override { return boost::json::object{{"managed", false}}; }
    velkin::Result<boost::json::value> prepareAccount() override { return reached(); }
    velkin::Future<boost::json::value> activateAccount() override { return later(); }
    velkin::Future<boost::json::value> refreshAccount() override { return later(); }
    velkin::Result<boost::json::value> prepareHostedAccount() override { return reached(); }
    velkin::Future<boost::json::value> activateHostedAccount() override { return later(); }
    boost::json::value managedDNSStatus() override { return boost::json::object{{"state", "off"}}; }
    velkin::Result<boost::json::value> configureManagedDNS(const velkin::api::ManagedDNSRequest&) override {
        return reached();
    }
    velkin::Future<boost::json::value> later() { return velkin::makeReadyFuture<boost::json::value>(*loop, reached()); }

    mutable int calls = 0;
    std::optional<bool> awayEnabled;
    std::optional<std::int64_t> directPort;
    std::optional<std::string> relayCode;
    std::vector<int> routeVersions;
    std::string revoked;
    std::string invited;
    velkin::platform::Loop* loop = nullptr;

private:
    velkin::Result<boost::json::value> reached() {
        ++calls;
        return boost::json::object{{"ok", true}};
    }
};

struct CallerCase {
    std::string name;
    std::string method, target, body;
    int status;
    std::string sentence;
};

TEST(HTTPHandlerDeviceRoutesTest, AdministratorCallerRulesComeFirst) {
    velkin::platform::Loop loop(velkin::platform::Loop::Time::manual);
    CountingDeviceAccess access;
    std::vector<CallerCase> cases = {
        {"pair on the administrator connection", "POST", "/v2/pair", R"({"secret":"s"})", 404,
         "Pairing is available only over the encrypted local network connection."},
        {"rename", "POST", "/v2/device/name", "{}", 403, "Device names can only be updated by the paired device."},
        {"account, query refused after the caller", "GET", "/v2/device/account?x=1", "", 403,
         "Paired account information requires a paired device."},
        {"push with a query", "GET", "/v2/device/push?x=1", "", 403, "Push settings require a paired device."},
        {"push by PUT", "PUT", "/v2/device/push", "{}", 403, "Push settings require a paired device."},
        {"revoke without a body type", "POST", "/v2/local-network/revoke", "[]", 400,
         "Invalid JSON request or missing fields."},
        {"invitation without an address", "POST", "/v2/local-network/invitations", R"({"address":7})", 400,
         "Invalid JSON request or missing fields."},
        {"away without enabled", "POST", "/v2/connections/away", R"({"relaySetupCode":"x"})", 400,
         "Invalid JSON request or missing fields."},
        {"away with a text for enabled", "POST", "/v2/connections/away", R"({"enabled":"true"})", 400,
         "Invalid JSON request or missing fields."},
        {"combined invitation with a numeric address", "POST", "/v2/connections/invitations", R"({"address":1})", 400,
         "Invalid JSON request or missing fields."},
        {"route version 2 spelled out", "GET", "/v2/connection-routes?version=2", "", 400,
         "Unsupported connection route version."},
        {"route version without a value", "GET", "/v2/connection-routes?version", "", 400,
         "Unsupported connection route version."},
        {"route version twice", "GET", "/v2/connection-routes?version=3&version=3", "", 400,
         "Unsupported connection route version."},
        {"route version under another name", "GET", "/v2/connection-routes?v=3", "", 400,
         "Unsupported connection route version."},
    };
    for (const auto& c : cases) {
        RecordingChannel channel;
        HTTPHandler handler(loop, channel, HTTPHandler::Administrator{std::string(adminToken), nullptr, nullptr, &access});
        velkin::api::HTTPRequestHead head{.method = c.method, .target = c.target};
        head.headers = {{"Authorization", "Bearer " + std::string(adminToken)}};
        if (!c.body.empty()) head.headers.emplace_back("Content-Type", "application/json");
        handler.channelReadHead(std::move(head));
        if (!c.body.empty()) handler.channelReadBody(c.body);
        handler.channelReadEnd();
        auto reply = velkin::testing::parseReply(channel.written);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, c.status) << c.name;
        EXPECT_EQ(HandlerHarness::error(*reply), c.sentence) << c.name;
    }
    EXPECT_EQ(access.calls, 0);
}

TEST(HTTPHandlerDeviceRoutesTest, AdministrationRoutesReachTheControllerOrNameTheirArea) {
    velkin::platform::Loop loop(velkin::platform::Loop::Time::manual);
    CountingDeviceAccess access;
    access.loop = &loop;
    auto send = [&](velkin::api::DeviceAccess* controller, std::string method, std::string target, std::string body) {
        RecordingChannel channel;
        HTTPHandler handler(loop, channel, HTTPHandler::Administrator{std::string(adminToken), nullptr, nullptr, controller});
        velkin::api::HTTPRequestHead head{.method = std::move(method), .target = std::move(target)};
        head.headers = {{"Authorization", "Bearer " + std::string(adminToken)}, {"Content-Type", "application/json"}};
        handler.channelReadHead(std::move(head));
        if (!body.empty()) handler.channelReadBody(body);
        handler.channelReadEnd();
        loop.runReady();
        return velkin::testing::parseReply(channel.written).value_or(velkin::testing::ParsedReply{});
    };
    // A query is ignored by these routes.
    EXPECT_EQ(send(&access, "GET", "/v2/local-network?any=1", "").status, 200);
    EXPECT_EQ(send(&access, "GET", "/v2/direct-access", "").status, 200);
    EXPECT_EQ(send(&access, "POST", "/v2/direct-access/invitations", "ignored").status, 200);
    EXPECT_EQ(send(&access, "POST", "/v2/local-network/revoke", R"({"deviceId":"ABC"})").status, 200);
    EXPECT_EQ(access.revoked, "ABC");
    EXPECT_EQ(send(&access, "POST", "/v2/local-network/disable", "ignored").status, 200);
    // The invitation's reply comes later, from the controller's future.
    EXPECT_EQ(send(&access, "POST", "/v2/local-network/invitations?x=1", R"({"address":"192.168.1.20"})").status, 200);
    EXPECT_EQ(access.invited, "192.168.1.20");
    EXPECT_EQ(access.calls, 6);

    EXPECT_EQ(send(&access, "GET", "/v2/connections?x=1", "").status, 200);
    EXPECT_EQ(send(&access, "POST", "/v2/connections/away", R"({"enabled":true,"other":1})").status, 200);
    EXPECT_EQ(access.awayEnabled, true);
    EXPECT_EQ(send(&access, "POST", "/v2/connections/invitations", "{}").status, 200);
    EXPECT_EQ(access.invited, "(chosen)");
    EXPECT_EQ(send(&access, "GET", "/v2/connection-routes", "").status, 200);
    EXPECT_EQ(send(&access, "GET", "/v2/connection-routes?version=3", "").status, 200);
    EXPECT_EQ(access.routeVersions, (std::vector<int>{2, 3}));
    EXPECT_EQ(HandlerHarness::error(send(nullptr, "GET", "/v2/connections", "")),
              "Connection administration requires the local app.");
    auto noRoutes = send(nullptr, "GET", "/v2/connection-routes", "");
    EXPECT_EQ(noRoutes.status, 503);
    EXPECT_EQ(HandlerHarness::error(noRoutes), "Paired device access is unavailable.");

    auto noController = send(nullptr, "GET", "/v2/local-network", "");
    EXPECT_EQ(noController.status, 403);
    EXPECT_EQ(HandlerHarness::error(noController), "Local network administration requires the local app.");
    auto noDirect = send(nullptr, "GET", "/v2/direct-access", "");
    EXPECT_EQ(HandlerHarness::error(noDirect), "Direct access administration requires the local app.");

    // Direct and relay settings: the body is decoded before the controller hears of it.
    EXPECT_EQ(send(&access, "POST", "/v2/direct-access/configure", R"({"enabled":true,"port":8443})").status, 200);
    EXPECT_EQ(access.directPort, 8443);
    EXPECT_EQ(send(&access, "POST", "/v2/direct-access/configure", R"({"port":8443})").status, 400);
    EXPECT_EQ(send(&access, "GET", "/v2/relay-access?x=1", "").status, 200);
    EXPECT_EQ(send(&access, "POST", "/v2/relay-access/configure", R"({"enabled":true,"setupCode":"irc://relay/x"})").status,
              200);
    EXPECT_EQ(access.relayCode, "irc://relay/x");
    EXPECT_EQ(send(&access, "POST", "/v2/relay-access/configure", R"({"setupCode":"x"})").status, 400);
    EXPECT_EQ(send(&access, "POST", "/v2/relay-access/invitations", "ignored").status, 200);
    for (auto [method, path] : {std::pair{"GET", "/v2/relay-access"}, std::pair{"POST", "/v2/relay-access/configure"},
                                std::pair{"POST", "/v2/relay-access/invitations"}})
        EXPECT_EQ(HandlerHarness::error(send(nullptr, method, path, "{}")), "Relay administration requires the local app.");
    EXPECT_EQ(HandlerHarness::error(send(nullptr, "POST", "/v2/direct-access/configure", "{}")),
              "Direct access administration requires the local app.");
}

}  // namespace

TEST(HTTPHandlerDeviceRoutesTest, AccountAndManagedHostnameRoutesReachTheControllerOrNameTheirArea) {
    velkin::platform::Loop loop(velkin::platform::Loop::Time::manual);
    CountingDeviceAccess access;
    access.loop = &loop;
    auto send = [&](velkin::api::DeviceAccess* controller, std::string method, std::string target, std::string body) {
        RecordingChannel channel;
        HTTPHandler handler(loop, channel, HTTPHandler::Administrator{std::string(adminToken), nullptr, nullptr, controller});
        velkin::api::HTTPRequestHead head{.method = std::move(method), .target = std::move(target)};
        head.headers = {{"Authorization", "Bearer " + std::string(adminToken)}, {"Content-Type", "application/json"}};
        handler.channelReadHead(std::move(head));
        if (!body.empty()) handler.channelReadBody(body);
        handler.channelReadEnd();
        loop.runReady();
        return velkin::testing::parseReply(channel.written).value_or(velkin::testing::ParsedReply{});
    };
    // Queries and bodies are ignored by the account routes.
    for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/v2/account?x=1"}, {"POST", "/v2/account/prepare"}, {"POST", "/v2/account/activate"},
             {"POST", "/v2/account/refresh"}, {"POST", "/v2/account/hosted/prepare"},
             {"POST", "/v2/account/hosted/activate"}, {"GET", "/v2/managed-dns"}})
        EXPECT_EQ(send(&access, method, target, "ignored").status, 200) << target;
    EXPECT_EQ(send(&access, "POST", "/v2/managed-dns/configure", R"({"enabled":true,"setupCode":"c"})").status, 200);
    EXPECT_EQ(HandlerHarness::error(send(&access, "POST", "/v2/managed-dns/configure", R"({"setupCode":"c"})")),
              "Invalid JSON request or missing fields.");
    EXPECT_EQ(access.calls, 6);

    for (auto [target, sentence] : std::vector<std::pair<std::string, std::string>>{
             {"/v2/account/prepare", "Account administration requires the local app."},
             {"/v2/account/refresh", "Account administration requires the local app."},
             {"/v2/account/hosted/activate", "Hosted administration requires local access."},
             {"/v2/managed-dns/configure", "Managed hostname administration requires the local app."}}) {
        auto refused = send(nullptr, "POST", target, "{}");
        EXPECT_EQ(refused.status, 403) << target;
        EXPECT_EQ(HandlerHarness::error(refused), sentence) << target;
    }
}

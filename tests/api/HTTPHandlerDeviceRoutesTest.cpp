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
    velkin::Status admitPairingAttempt(const velkin::api::HTTPChannel&) override { return {}; }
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
    velkin::Result<boost::json::value> disable() override { return reached(); }
    velkin::Future<boost::json::value> invitation(const std::string& address) override {
        invited = address;
        return velkin::makeReadyFuture<boost::json::value>(*loop, reached());
    }

    mutable int calls = 0;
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

    auto noController = send(nullptr, "GET", "/v2/local-network", "");
    EXPECT_EQ(noController.status, 403);
    EXPECT_EQ(HandlerHarness::error(noController), "Local network administration requires the local app.");
    auto noDirect = send(nullptr, "GET", "/v2/direct-access", "");
    EXPECT_EQ(HandlerHarness::error(noDirect), "Direct access administration requires the local app.");
}

}  // namespace

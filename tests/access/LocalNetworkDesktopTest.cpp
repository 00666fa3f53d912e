// Desktop mode of the device-access controller: nearby access starting by itself on the
// computer's address, following it on the 5-second check, nearby invitations and switching
// nearby access off. Addresses come from an injected list of loopback addresses, so no
// test binds the host's own interfaces.

#include "core/access/LocalNetworkController.h"

#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/platform/Crypto.h"
#include "support/DeviceTLSClient.h"
#include "support/TempDirectory.h"

namespace {

using namespace std::chrono_literals;
using velkin::access::LocalNetworkAddress;
using velkin::access::LocalNetworkController;
using velkin::platform::base64Encode;
using velkin::platform::Loop;
using velkin::testing::DeviceTLSClient;

// Different fill bytes keep the administrator's token and the phone's apart, so a request sent
// with one can't pass as the other. Each encodes 32 bytes.
const std::string desktopAdminToken = base64Encode(std::string(32, 'a'));
const std::string desktopPhoneToken = base64Encode(std::string(32, 'q'));
const std::string desktopPhoneId = "5b2c6a9e-1f0d-4c3b-9a8e-7d6c5b4a3f21";
// Compared whole with the controller's status error, so a change to that wording has to be made
// here too.
const std::string waitingSentence = "Waiting for the computer's Wi-Fi or Ethernet connection.";

// Reads the file from disk on each call, so a test sees what was persisted and not what the
// controller holds in memory. A missing file yields empty text, on which parse throws; tests that
// expect no file check its existence instead.
boost::json::object savedSettings(const velkin::testing::TempDirectory& directory) {
    std::ifstream file(directory / "local-network.json");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return boost::json::parse(text).as_object();
}

// Runs one controller on a loop with manual time. A test changes the network by assigning
// `addresses`, moves the clock past a check with loop.advance, then compares the listening port,
// the status, the saved file and the recorded announcements. Assign the first `addresses` before
// start(), which resumes the controller at once.
class LocalNetworkDesktopTest : public ::testing::Test {
protected:
    LocalNetworkDesktopTest() : loop(Loop::Time::manual) {}
    // The controller's callbacks capture this fixture, so it is shut down here while every member
    // still exists, and the loop then runs whatever the shutdown left ready. The null check covers
    // a test that never called start().
    ~LocalNetworkDesktopTest() override {
        if (controller) controller->shutdown();
        loop.runReady();
    }

    // A second call in one test builds a new controller over the same directory, so it sees the
    // settings an earlier one saved. The new object is constructed before the assignment destroys
    // the old one, so shut the old one down first.
    void start(bool allowInsecureLoopback = false) {
        // With lanPort 0 the system picks a free port, which is why tests read lanListenPort()
        // instead of assuming a number. The provider copies `addresses` at each call, so later
        // assignments take effect. An announcement without a value records a withdrawal.
        LocalNetworkController::Options options{
            .directory = directory.path(),
            .administratorToken = desktopAdminToken,
            .lanPort = 0,
            .allowInsecureLoopback = allowInsecureLoopback,
            .addressProvider = [this] { return addresses; },
            .publishDiscovery =
                [this](const std::optional<std::string>& serverName, int) { announcements.push_back(serverName); },
        };
        controller = std::make_unique<LocalNetworkController>(loop, nullptr, std::move(options));
        controller->resume();
        // Lets the start that resume() queued finish, so tests can read the port straight after
        // start().
        loop.runReady();
    }

    boost::json::object status() { return controller->status().as_object(); }
    // Turns the JSON null of a status without an error into nullopt, so a test can compare with
    // either a sentence or std::nullopt.
    std::optional<std::string> statusError() {
        auto error = status().at("error");
        return error.is_null() ? std::nullopt : std::optional<std::string>(error.as_string());
    }

    // The reply of a nearby invitation once its listener is ready.
    velkin::Result<boost::json::value> invite(const std::string& address) {
        auto future = controller->invitation(address);
        EXPECT_TRUE(loop.runUntil([&] { return future.settled(); }));
        // peek() is null until the future settles. The stand-by error with status 0 makes the
        // caller's own check fail instead of dereferencing null.
        return future.peek() ? *future.peek() : velkin::Result<boost::json::value>(velkin::APIError{0, "unsettled"});
    }

    // Declaration order matters: members are destroyed in reverse, so the controller goes before
    // the loop it refers to, and the directory goes last.
    velkin::testing::TempDirectory directory;
    Loop loop;
    std::vector<LocalNetworkAddress> addresses;
    std::vector<std::optional<std::string>> announcements;
    std::unique_ptr<LocalNetworkController> controller;
};

TEST_F(LocalNetworkDesktopTest, FreshDesktopStartsNearbyByItselfAndFollowsItsAddress) {
    addresses = {{"127.0.0.1", "eth0"}};
    start();
    auto port = controller->lanListenPort();
    ASSERT_NE(port, 0);
    auto saved = savedSettings(directory);
    EXPECT_EQ(saved.at("enabled"), true);
    EXPECT_EQ(saved.at("address"), "127.0.0.1");
    EXPECT_EQ(saved.at("automatic"), true);
    ASSERT_FALSE(announcements.empty());
    EXPECT_TRUE(announcements.back().has_value());
    EXPECT_EQ(status().at("addresses"), (boost::json::array{boost::json::object{{"address", "127.0.0.1"}, {"name", "eth0"}}}));

    // A steady network: no rebind at the next check.
    loop.advance(5s);
    loop.runReady();
    // With a configured port of 0 a rebind would ask the system for a port again, so an unchanged
    // number indicates that the listener was left alone.
    EXPECT_EQ(controller->lanListenPort(), port);

    // The address changes: the listener follows it, the choice stays automatic.
    addresses = {{"127.0.0.2", "eth0"}};
    loop.advance(5s);
    loop.runReady();
    EXPECT_NE(controller->lanListenPort(), 0);
    EXPECT_EQ(savedSettings(directory).at("address"), "127.0.0.2");
    EXPECT_EQ(status().at("address"), "127.0.0.2");

    // No address at all: the listener closes, the announcement goes, and the status says why.
    addresses.clear();
    // Two advances of 5 s put the clock at 10 s, so the next check is due at 15 s. At 14.999 s the
    // listener is still open although the address list is already empty; the last millisecond
    // triggers the check that closes it.
    loop.advance(4999ms);
    EXPECT_NE(controller->lanListenPort(), 0);
    loop.advance(1ms);
    EXPECT_EQ(controller->lanListenPort(), 0);
    EXPECT_FALSE(announcements.back().has_value());
    EXPECT_EQ(statusError(), waitingSentence);
    // Waiting for an address is not the same as being switched off: the saved choice stays on, and
    // the listener returns below without a new request.
    EXPECT_EQ(savedSettings(directory).at("enabled"), true);

    addresses = {{"127.0.0.2", "wlan0"}};
    loop.advance(5s);
    loop.runReady();
    EXPECT_NE(controller->lanListenPort(), 0);
    EXPECT_EQ(statusError(), std::nullopt);
    EXPECT_TRUE(announcements.back().has_value());
}

TEST_F(LocalNetworkDesktopTest, NothingStartsByItselfWithInsecureLoopbackOrWithoutAnAddress) {
    addresses = {{"127.0.0.1", "eth0"}};
    // An address is available here, so the insecure loopback option alone accounts for nothing
    // being started or saved.
    start(true);
    EXPECT_EQ(controller->lanListenPort(), 0);
    EXPECT_FALSE(std::filesystem::exists(directory / "local-network.json"));
    EXPECT_EQ(status().at("enabled"), false);
    controller->shutdown();

    addresses.clear();
    start();
    EXPECT_EQ(controller->lanListenPort(), 0);
    EXPECT_EQ(statusError(), waitingSentence);
    EXPECT_FALSE(std::filesystem::exists(directory / "local-network.json"));
}

TEST_F(LocalNetworkDesktopTest, NearbyInvitationPairsAndPinsTheAddress) {
    addresses = {{"127.0.0.1", "eth0"}, {"127.0.0.3", "eth1"}};
    start();
    ASSERT_EQ(status().at("address"), "127.0.0.1");

    // An address that is not current changes nothing.
    auto before = savedSettings(directory);
    // The refusal comes from the address being absent from the provided list. The saved settings
    // are compared whole to show that the running choice was not touched.
    auto refused = invite("127.0.0.9");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 409);
    EXPECT_EQ(refused.error().description,
              "Choose an available local Wi-Fi or Ethernet address. The previous address may have changed.");
    EXPECT_EQ(savedSettings(directory), before);

    auto reply = invite("127.0.0.3");
    ASSERT_TRUE(reply) << reply.error().description;
    auto url = std::string(reply->as_object().at("invitation").as_string());
    // The search starts at index 14, past the link's opening characters. Finding nothing means the
    // rest uses the URL-safe base64 alphabet, without '=' padding.
    EXPECT_EQ(url.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 14),
              std::string::npos);
    auto invited = velkin::testing::decodeInvitation(url);
    ASSERT_TRUE(invited);
    auto payload = boost::json::parse(invited->payload).as_object();
    EXPECT_EQ(payload.size(), 7u);
    EXPECT_EQ(payload.at("version"), 1);
    EXPECT_EQ(payload.at("address"), "127.0.0.3");
    EXPECT_EQ(payload.at("expiresAt"), reply->as_object().at("expiresAt"));
    auto saved = savedSettings(directory);
    EXPECT_EQ(saved.at("address"), "127.0.0.3");
    // Naming an address in an invitation pins it, which turns off the automatic choice that
    // start() had saved.
    EXPECT_EQ(saved.at("automatic"), false);

    // The invitation moved the listener to another address, so the port is read again here. The
    // certificate and server name come from the decoded invitation.
    DeviceTLSClient device{loop, controller->lanListenPort(), invited->certificateDER, invited->serverName, "127.0.0.3"};
    auto body = boost::json::serialize(boost::json::object{
        {"secret", invited->secret}, {"deviceId", desktopPhoneId}, {"deviceName", "Phone"}, {"token", desktopPhoneToken}});
    // No bearer token is passed, since the phone isn't paired yet: the invitation's secret in the
    // body stands for it, and the body's token is the one it will use afterwards.
    auto paired = device.request("POST", "/v2/pair", std::nullopt, body);
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->status, 200) << paired->body;

    // A second invitation on the same address issues a new secret without a rebind.
    auto port = controller->lanListenPort();
    ASSERT_TRUE(invite("127.0.0.3"));
    EXPECT_EQ(controller->lanListenPort(), port);

    // A pinned address that goes away waits for it, and comes back on it only.
    addresses = {{"127.0.0.1", "eth0"}};
    loop.advance(5s);
    EXPECT_EQ(controller->lanListenPort(), 0);
    EXPECT_EQ(statusError(), waitingSentence);
    addresses = {{"127.0.0.1", "eth0"}, {"127.0.0.3", "eth1"}};
    loop.advance(5s);
    loop.runReady();
    EXPECT_NE(controller->lanListenPort(), 0);
    EXPECT_EQ(status().at("address"), "127.0.0.3");
    // The paired device is still listed after the listener has closed and reopened.
    EXPECT_EQ(status().at("devices").as_array().size(), 1u);
}

TEST_F(LocalNetworkDesktopTest, OvertakenStartsAnswer409AndInstallNothing) {
    addresses = {{"127.0.0.1", "eth0"}, {"127.0.0.3", "eth1"}};
    // Insecure loopback keeps nearby access from starting by itself, so the first invitation below
    // is what begins the bind.
    start(true);

    // A start still binding refuses a second invitation.
    auto first = controller->invitation("127.0.0.1");
    // Requested before the loop has run, while the first bind is pending. Its answer is there at
    // once, with no loop turn needed.
    auto second = controller->invitation("127.0.0.3");
    ASSERT_TRUE(second.peek());
    EXPECT_EQ(second.peek()->error().description, "Local network access is starting. Try again in a moment.");

    // Switching nearby off before the bind completes overtakes the start.
    ASSERT_TRUE(controller->disable());
    ASSERT_TRUE(loop.runUntil([&] { return first.settled(); }));
    ASSERT_FALSE(*first.peek());
    EXPECT_EQ(first.peek()->error().status, 409);
    EXPECT_EQ(first.peek()->error().description, "Local network access changed while starting. Try again.");
    EXPECT_EQ(controller->lanListenPort(), 0);
    EXPECT_EQ(statusError(), std::nullopt);
    // The switch-off is what stays saved; the overtaken start neither writes its own choice over
    // it nor leaves an error in the status.
    EXPECT_EQ(savedSettings(directory).at("enabled"), false);
}

TEST_F(LocalNetworkDesktopTest, DisablingClosesTheListenerAndKeepsItOff) {
    addresses = {{"127.0.0.1", "eth0"}};
    start();
    ASSERT_NE(controller->lanListenPort(), 0);
    auto reply = controller->disable();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->as_object().at("enabled"), false);
    EXPECT_EQ(controller->lanListenPort(), 0);
    EXPECT_FALSE(announcements.back().has_value());
    // A full check passes with the address still available, which would reopen a waiting listener.
    // One switched off stays closed and reports no error.
    loop.advance(5s);
    EXPECT_EQ(controller->lanListenPort(), 0);
    EXPECT_EQ(statusError(), std::nullopt);
}

TEST_F(LocalNetworkDesktopTest, CombinedStatusAndInvitationFollowTheNearbyRoute) {
    addresses = {};
    start();
    // Nothing to reach the bouncer by: the combined invitation commits nothing.
    auto noRoute = controller->connectionInvitation({});
    ASSERT_TRUE(loop.runUntil([&] { return noRoute.settled(); }));
    EXPECT_EQ(noRoute.peek()->error().description,
              "Connect this computer to Wi-Fi or Ethernet before pairing a device, or enable access away from home.");
    EXPECT_FALSE(std::filesystem::exists(directory / "local-network.json"));
    auto idle = controller->connectionsStatus().as_object();
    EXPECT_EQ(idle.at("readyRoutes"), boost::json::array{});
    EXPECT_EQ(idle.at("local").at("error"), boost::json::value(waitingSentence));

    addresses = {{"127.0.0.1", "eth0"}, {"127.0.0.3", "eth1"}};
    // The clock is not advanced to a check first, so the invitation itself has to pick up the new
    // addresses.
    auto combined = controller->connectionInvitation({});
    ASSERT_TRUE(loop.runUntil([&] { return combined.settled(); }));
    ASSERT_TRUE(*combined.peek()) << combined.peek()->error().description;
    auto invited = velkin::testing::decodeInvitation(std::string(combined.peek()->value().at("invitation").as_string()));
    ASSERT_TRUE(invited);
    auto payload = boost::json::parse(invited->payload).as_object();
    EXPECT_EQ(payload.at("version"), 3);
    // The route carries the configured port, which start() sets to 0, and not the one the system
    // assigned. That is why the client below takes its port from lanListenPort().
    EXPECT_EQ(payload.at("routes"), (boost::json::array{boost::json::object{{"kind", "lan"}, {"host", "127.0.0.1"}, {"port", 0}}}));
    // No address was named, so the choice stays automatic even though an invitation started the
    // listener.
    EXPECT_EQ(savedSettings(directory).at("automatic"), true);

    DeviceTLSClient device{loop, controller->lanListenPort(), invited->certificateDER, invited->serverName};
    auto body = boost::json::serialize(boost::json::object{
        {"secret", invited->secret}, {"deviceId", desktopPhoneId}, {"deviceName", "Phone"}, {"token", desktopPhoneToken}});
    EXPECT_EQ(device.request("POST", "/v2/pair", std::nullopt, body)->status, 200);
    auto routes = device.request("GET", "/v2/connection-routes?version=3", desktopPhoneToken);
    ASSERT_TRUE(routes);
    EXPECT_EQ(routes->status, 200) << routes->body;
    // The same token was accepted for the connection routes just above, so 403 means that a paired
    // device may not read this endpoint.
    EXPECT_EQ(device.request("GET", "/v2/connections", desktopPhoneToken)->status, 403);

    auto status = controller->connectionsStatus().as_object();
    EXPECT_EQ(status.at("readyRoutes"), boost::json::array{"lan"});
    EXPECT_EQ(status.at("awayEnabled"), false);
    EXPECT_EQ(status.at("discoverySupported"), true);
    EXPECT_EQ(status.at("relay"), (boost::json::object{{"enabled", false}, {"host", nullptr}, {"port", 443},
                                                       {"namespace", nullptr}, {"state", "off"}, {"error", nullptr}}));
    EXPECT_EQ(status.at("local").at("devices").as_array().size(), 1u);

    // A pinned address that is not current is refused before anything changes.
    auto stale = controller->connectionInvitation({"127.0.0.9"});
    ASSERT_TRUE(stale.peek());
    EXPECT_EQ(stale.peek()->error().status, 409);
}

// Uses its own loop and controller because the fixture's start() sets no server configuration. The
// provider counts its calls and always has an address to offer, so a count of zero proves that it
// was never asked.
TEST(LocalNetworkServerModeTest, DesktopOperationsAreRefusedAndNoAddressIsListed) {
    velkin::testing::TempDirectory directory;
    Loop loop(Loop::Time::manual);
    int asked = 0;
    LocalNetworkController controller(
        loop, nullptr,
        LocalNetworkController::Options{
            .directory = directory.path(),
            .administratorToken = desktopAdminToken,
            .serverConfiguration = velkin::access::ServerConfiguration{"127.0.0.1", 0, "bouncer.example.com", 443},
            .addressProvider = [&] { return ++asked, std::vector<LocalNetworkAddress>{{"127.0.0.1", "eth0"}}; },
        });
    controller.resume();
    controller.reconcileLocalAddresses();
    // Ten seconds span two of the 5-second checks, and the direct reconcile call above covers the
    // path that needs no timer.
    loop.advance(10s);
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(controller.status().as_object().at("addresses").as_array().empty());
    const std::string configured =
        "This server's connection is configured at startup. Change its server configuration and restart it.";
    EXPECT_EQ(controller.disable().error().description, configured);
    auto invitation = controller.invitation("127.0.0.1");
    ASSERT_TRUE(invitation.peek());
    EXPECT_EQ(invitation.peek()->error().description, configured);
    auto away = controller.configureAway({false, std::nullopt});
    ASSERT_TRUE(away.peek());
    EXPECT_EQ(away.peek()->error().description, configured);
    // Naming an address is what gets refused here; after startServer() the same call with empty
    // braces succeeds.
    auto pinned = controller.connectionInvitation({"127.0.0.1"});
    ASSERT_TRUE(pinned.peek());
    EXPECT_EQ(pinned.peek()->error().description, configured);

    ASSERT_TRUE(*controller.startServer().peek());
    auto combined = controller.connectionInvitation({});
    ASSERT_TRUE(combined.peek() && *combined.peek());
    auto invited = velkin::testing::decodeInvitation(std::string(combined.peek()->value().at("invitation").as_string()));
    ASSERT_TRUE(invited);
    // The payload version tells the kinds of invitation apart: 1 for a nearby one, 2 for this
    // server's, 3 for the desktop's combined one.
    EXPECT_EQ(boost::json::parse(invited->payload).at("version"), 2);
    auto status = controller.connectionsStatus().as_object();
    EXPECT_EQ(status.at("readyRoutes"), boost::json::array{"direct"});
    EXPECT_EQ(status.at("awayEnabled"), true);
    EXPECT_EQ(status.at("discoverySupported"), false);
    controller.shutdown();
}

}  // namespace

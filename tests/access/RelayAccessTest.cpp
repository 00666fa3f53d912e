// Relay access: connection codes, the saved relay settings, the relay listener's state
// machine with a scripted bridge, and a device reaching the bouncer through the relay
// listener.

#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/access/LocalNetworkController.h"
#include "core/access/RelaySetup.h"
#include "core/platform/Crypto.h"
#include "support/DeviceTLSClient.h"
#include "support/TempDirectory.h"

namespace {

namespace bj = boost::json;
using velkin::access::LocalNetworkAddress;
using velkin::access::LocalNetworkController;
using velkin::access::RelayBridgeManaging;
using velkin::access::RelayBridgeState;
using velkin::access::RelayBridgeStatus;
using velkin::access::RelaySetup;
using velkin::platform::base64URLEncode;
using velkin::platform::Loop;

const std::string relayAdminToken = velkin::platform::base64Encode(std::string(32, 'a'));
const std::string incompleteSentence = "Use a complete Elvane relay connection code.";
const std::string selfHostedSentence =
    "Self-hosted relays are no longer supported. Use local or direct access until Elvane account setup is available.";

// The host comes from RelaySetup itself because other hosts are refused. The two tokens are made
// from different bytes, since a code with equal tokens is refused as well.
RelaySetup sampleSetup() {
    return RelaySetup{1, std::string(RelaySetup::relayHost()), 443, "0b7a2c1e-3d4f-4a5b-8c6d-7e8f9a0b1c2d",
                      base64URLEncode(std::string(32, 'p')), base64URLEncode(std::string(32, 'c'))};
}

// Encodes any object in the form of a connection code, so that setups which RelaySetup would not
// accept can be tried too.
std::string relayCodeOf(const bj::object& object) { return "irc://relay/" + base64URLEncode(bj::serialize(object)); }

TEST(RelaySetupTest, CodesAreReadStrictly) {
    auto setup = sampleSetup();
    auto parsed = RelaySetup::parse("  " + setup.code() + "\n");
    ASSERT_TRUE(parsed) << parsed.error().description;
    EXPECT_EQ(*parsed, setup);

    auto object = setup.toJSON().as_object();
    // Works on a copy, so each case departs from the valid setup in one key. A key that is not
    // there yet is added, which is how the seventh key comes about.
    auto with = [&](std::string key, bj::value value) {
        auto changed = object;
        changed[key] = std::move(value);
        return relayCodeOf(changed);
    };
    auto without = [&](std::string key) {
        auto changed = object;
        changed.erase(key);
        return relayCodeOf(changed);
    };
    auto payload = base64URLEncode(bj::serialize(object));
    // "+" and "/" belong to the standard alphabet, not to base64url.
    auto standardAlphabet = [&] { return "irc://relay/+" + payload.substr(1); };
    struct Case {
        std::string name, code, sentence;
    };
    // The form is judged before the destination. An upper-case host or port 65536 makes the code
    // incomplete, while a well-formed relay.example.org or port 8443 gets the sentence about
    // self-hosted relays. The overlong code has 12 + 4085 = 4097 characters.
    std::vector<Case> cases = {
        {"padded", setup.code() + "=", incompleteSentence},
        {"standard alphabet", standardAlphabet(), incompleteSentence},
        {"prefix case", "IRC://relay/" + payload, incompleteSentence},
        {"too long", "irc://relay/" + std::string(4085, 'A'), incompleteSentence},
        {"seventh key", with("extra", 1), incompleteSentence},
        {"no connector token", without("connectorToken"), incompleteSentence},
        {"port as text", with("port", "443"), incompleteSentence},
        {"version 2", with("version", 2), incompleteSentence},
        {"port 0", with("port", 0), incompleteSentence},
        {"port 65536", with("port", 65536), incompleteSentence},
        {"upper-case namespace", with("namespace", "0B7A2C1E-3D4F-4A5B-8C6D-7E8F9A0B1C2D"), incompleteSentence},
        {"namespace without hyphens", with("namespace", "0b7a2c1e3d4f4a5b8c6d7e8f9a0b1c2d"), incompleteSentence},
        {"short token", with("publisherToken", bj::value(base64URLEncode(std::string(31, 'p')))), incompleteSentence},
        {"long token", with("connectorToken", bj::value(base64URLEncode(std::string(33, 'c')))), incompleteSentence},
        {"equal tokens", with("connectorToken", bj::value(setup.publisherToken)), incompleteSentence},
        {"upper-case host", with("host", "RELAY.example.net"), incompleteSentence},
        {"host with spaces", with("host", " relay.example.net"), incompleteSentence},
        {"another port", with("port", 8443), selfHostedSentence},
        {"another host", with("host", "relay.example.org"), selfHostedSentence},
    };
    for (const auto& c : cases) {
        auto refused = RelaySetup::parse(c.code);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().status, 400) << c.name;
        EXPECT_EQ(refused.error().description, c.sentence) << c.name;
    }
    // A non-canonical final character of the payload.
    auto last = payload.back();
    auto altered = payload;
    altered.back() = static_cast<char>(last == 'A' ? 'B' : last + 1);
    EXPECT_FALSE(RelaySetup::parse("irc://relay/" + altered));
    auto other = setup;
    other.connectorToken = base64URLEncode(std::string(32, 'x'));
    EXPECT_NE(other, setup);
}

struct ScriptedBridge : RelayBridgeManaging {
    // Reports connecting from inside start, before it returns, so the controller must cope with an
    // update during its own call. The callback is stored first and then used from the member,
    // because the parameter has been moved from. Tests later call it to play the helper's next
    // states.
    void start(const RelaySetup& setup, int localPort, Update onUpdate) override {
        started.push_back({setup, localPort});
        update = std::move(onUpdate);
        update(RelayBridgeStatus{RelayBridgeState::connecting});
    }
    void stop() override { ++stops; }
    std::vector<std::pair<RelaySetup, int>> started;
    int stops = 0;
    Update update;
};

// A missing or malformed file makes the parser throw, which fails the test instead of yielding an
// empty object.
bj::object relayFile(const velkin::testing::TempDirectory& directory) {
    std::ifstream file(directory / "relay-access.json");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return bj::parse(text).as_object();
}

class RelayAccessTest : public ::testing::Test {
protected:
    RelayAccessTest() : loop(Loop::Time::manual) {}
    // Shutting down and then running the loop lets work that is already queued finish while the
    // controller and the loop still exist. The controller is declared after the loop it refers to,
    // so it is also destroyed before it.
    ~RelayAccessTest() override {
        if (controller) controller->shutdown();
        loop.runReady();
    }

    // Calling this again plays a restart of the daemon. The old controller is shut down first, and
    // the new one reads what was saved in the same directory. The bridge is new as well, so its
    // list of starts begins empty.
    void start(velkin::access::StateFileSystem files = velkin::access::StateFileSystem::system()) {
        if (controller) controller->shutdown();
        bridge = std::make_shared<ScriptedBridge>();
        LocalNetworkController::Options options{
            .directory = directory.path(),
            .administratorToken = relayAdminToken,
            .lanPort = 0,
            .directPort = 0,
            .allowInsecureLoopback = true,
            .files = std::move(files),
            .addressProvider = [] { return std::vector<LocalNetworkAddress>{}; },
            .relayBridge = bridge,
        };
        controller = std::make_unique<LocalNetworkController>(loop, nullptr, std::move(options));
        controller->resume();
        loop.runReady();
    }

    // Enabling finishes asynchronously, so the loop runs until the future settles. The result is
    // returned by value and stays usable after the future is gone.
    velkin::Result<bj::value> configure(bool enabled, std::optional<std::string> code = std::nullopt) {
        auto future = controller->configureRelay({enabled, std::move(code)});
        EXPECT_TRUE(loop.runUntil([&] { return future.settled(); }));
        return *future.peek();
    }
    bj::object status() { return controller->relayStatus().as_object(); }

    velkin::testing::TempDirectory directory;
    Loop loop;
    std::shared_ptr<ScriptedBridge> bridge;
    std::unique_ptr<LocalNetworkController> controller;
};

TEST_F(RelayAccessTest, RelayRouteAppearsOnlineAndCarriesDevicesToTheLoopbackListener) {
    start();
    EXPECT_EQ(status(), (bj::object{{"enabled", false}, {"host", nullptr}, {"port", 443},
                                    {"namespace", nullptr}, {"state", "off"}, {"error", nullptr}}));
    // Without a given or saved code there is nothing to connect to. The refusal comes before
    // anything is written, so no settings file appears.
    auto noCode = configure(true);
    EXPECT_EQ(noCode.error().description, "Paste a relay connection code before enabling relay access.");
    EXPECT_FALSE(std::filesystem::exists(directory / "relay-access.json"));

    auto setup = sampleSetup();
    auto enabled = configure(true, setup.code());
    ASSERT_TRUE(enabled) << enabled.error().description;
    EXPECT_EQ(enabled->at("state"), "connecting");
    EXPECT_EQ(enabled->at("namespace"), bj::value(setup.namespaceId));
    // The bridge receives the port the listener is really bound to, so the listener has to be open
    // before the bridge starts.
    ASSERT_EQ(bridge->started.size(), 1u);
    EXPECT_EQ(bridge->started[0].first, setup);
    EXPECT_EQ(bridge->started[0].second, controller->relayListenPort());
    EXPECT_EQ(relayFile(directory), (bj::object{{"version", 1}, {"enabled", true}, {"setup", setup.toJSON()}}));
    // The bridge is only connecting at this point. An invitation is given out once it reports
    // online, as a device could not reach the bouncer through it earlier.
    EXPECT_EQ(controller->relayInvitation().error().description, "Connect to the relay before creating its pairing code.");

    bridge->update({RelayBridgeState::online});
    // The route hands devices the connector token as their credential. The publisher token does
    // not appear in it. A caller asking for version 2 gets an empty list, because the relay route
    // is shown only for version 3 here.
    auto routes = controller->connectionRoutes(3)->at("routes");
    EXPECT_EQ(routes, (bj::array{bj::object{{"kind", "relay"},
                                           {"host", setup.host},
                                           {"port", 443},
                                           {"namespace", setup.namespaceId},
                                           {"credential", setup.connectorToken}}}));
    EXPECT_EQ(controller->connectionRoutes(2)->at("routes"), bj::array{});
    // No token in the status.
    EXPECT_EQ(bj::serialize(controller->connectionsStatus()).find(setup.publisherToken), std::string::npos);

    // A device pairs and is served through the relay listener, as the bridge would feed it.
    auto invitation = controller->relayInvitation();
    ASSERT_TRUE(invitation) << invitation.error().description;
    auto invited = velkin::testing::decodeInvitation(std::string(invitation->at("invitation").as_string()));
    ASSERT_TRUE(invited);
    // The client connects straight to the local port, with the certificate and server name from
    // the invitation. No relay is involved, so this covers TLS, pairing and the requests as they
    // arrive behind the bridge.
    velkin::testing::DeviceTLSClient device{loop, controller->relayListenPort(), invited->certificateDER,
                                            invited->serverName};
    // The device picks its own token and registers it while pairing. The same value then
    // authorizes its later requests.
    auto token = velkin::platform::base64Encode(std::string(32, 'r'));
    auto body = bj::serialize(bj::object{{"secret", invited->secret},
                                         {"deviceId", "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"},
                                         {"deviceName", "Phone"},
                                         {"token", token}});
    EXPECT_EQ(device.request("POST", "/v2/pair", std::nullopt, body)->status, 200);
    EXPECT_EQ(device.request("GET", "/v2/connection-routes?version=3", token)->status, 200);

    // A helper error shows until a later line replaces it.
    bridge->update({RelayBridgeState::error, "The relay refused the namespace."});
    EXPECT_EQ(status().at("state"), "error");
    EXPECT_EQ(status().at("error"), "The relay refused the namespace.");
    // This update has no message, so the earlier error is cleared and not kept beside the new
    // state.
    bridge->update({RelayBridgeState::online});
    EXPECT_EQ(status().at("error"), nullptr);

    // Enabling again without a code rebinds and restarts the bridge with the saved setup.
    auto oldPort = controller->relayListenPort();
    ASSERT_TRUE(configure(true));
    EXPECT_EQ(bridge->started.size(), 2u);
    EXPECT_NE(controller->relayListenPort(), oldPort);
    // The paired device still points at the old port. That listener is closed, so the request gets
    // no response at all, even with a valid token.
    EXPECT_FALSE(device.request("GET", "/v2/state", token));

    // The code is not read when disabling. The saved setup stays in the file, so relay access can
    // be enabled again below without pasting a code.
    auto off = configure(false, "ignored");
    ASSERT_TRUE(off);
    EXPECT_EQ(off->at("state"), "off");
    EXPECT_EQ(controller->relayListenPort(), 0);
    EXPECT_EQ(relayFile(directory).at("enabled"), false);
    EXPECT_TRUE(relayFile(directory).contains("setup"));

    // Saved enabled settings come back with the daemon.
    ASSERT_TRUE(configure(true));
    start();
    EXPECT_NE(controller->relayListenPort(), 0);
    EXPECT_EQ(status().at("state"), "connecting");
}

TEST_F(RelayAccessTest, OvertakenStartsAndBadFilesAreReported) {
    start();
    auto code = sampleSetup().code();
    // No loop turn happens between these three calls, so the first start is still under way. The
    // second is refused at once, while switching off is accepted and overtakes the first. That one
    // then ends with an error, without a listener or a bridge start, so a late finish cannot undo
    // the newer choice.
    auto first = controller->configureRelay({true, code});
    auto second = controller->configureRelay({true, code});
    ASSERT_TRUE(second.peek());
    EXPECT_EQ(second.peek()->error().description, "Relay access is starting. Try again in a moment.");
    auto off = controller->configureRelay({false, std::nullopt});
    ASSERT_TRUE(loop.runUntil([&] { return first.settled() && off.settled(); }));
    EXPECT_EQ(first.peek()->error().description, "Relay settings changed while starting. Try again.");
    EXPECT_EQ(controller->relayListenPort(), 0);
    EXPECT_TRUE(bridge->started.empty());

    // An edited file that points elsewhere loads but is reported and never applied.
    auto elsewhere = sampleSetup();
    elsewhere.host = "relay.example.org";
    std::ofstream(directory / "relay-access.json")
        << bj::serialize(bj::object{{"version", 1}, {"enabled", true}, {"setup", elsewhere.toJSON()}});
    start();
    EXPECT_EQ(status().at("state"), "error");
    EXPECT_EQ(status().at("error"), bj::value(selfHostedSentence));
    EXPECT_EQ(controller->relayListenPort(), 0);

    // Enabled without a setup is not a valid file. Unlike the file with another host, it counts as
    // unreadable: the status shows disabled although the file says enabled, and even switching off
    // is refused.
    std::ofstream(directory / "relay-access.json") << R"({"version":1,"enabled":true})";
    start();
    const std::string unreadable =
        "Relay settings could not be opened. Restore a valid relay-access.json file before restarting.";
    EXPECT_EQ(status().at("error"), bj::value(unreadable));
    EXPECT_EQ(status().at("enabled"), false);
    EXPECT_EQ(configure(false).error().description, unreadable);
}

TEST_F(RelayAccessTest, AwayCodeEnablesTheRelayAndAnUnconfirmedWriteBlocksIt) {
    start();
    // The away configuration takes the same relay code and returns the relay's status nested under
    // its own key. Connecting is enough for success, but the route is listed as ready only after
    // the bridge reports online.
    auto away = controller->configureAway({true, sampleSetup().code()});
    ASSERT_TRUE(loop.runUntil([&] { return away.settled(); }));
    ASSERT_TRUE(*away.peek()) << away.peek()->error().description;
    EXPECT_EQ(away.peek()->value().at("relay").at("state"), "connecting");
    EXPECT_EQ(bridge->started.size(), 1u);
    bridge->update({RelayBridgeState::online});
    EXPECT_EQ(controller->connectionsStatus().at("readyRoutes"), bj::array{"relay"});

    // The directory flush fails when the daemon applies the saved settings again: the
    // content just written counts, and relay access stays down until restart.
    start(velkin::access::StateFileSystem{.syncDirectory = [](int) { return -1; }});
    // The saved settings are applied on the loop after start, so the error may arrive later than
    // the call returns.
    ASSERT_TRUE(loop.runUntil([&] { return !status().at("error").is_null(); }));
    const std::string blocked =
        "The relay update could not be confirmed on disk. Relay access is blocked until the bouncer restarts.";
    EXPECT_EQ(controller->relayListenPort(), 0);
    EXPECT_EQ(status().at("error"), bj::value(blocked));
    // The content did reach the file, so the status keeps showing enabled although nothing
    // listens. Both switching off and on are refused, because another write would build on a state
    // that was not confirmed.
    EXPECT_EQ(status().at("enabled"), true);
    EXPECT_EQ(configure(false).error().description, blocked);
    EXPECT_EQ(configure(true).error().description, blocked);
}

}  // namespace

// Direct access of the desktop controller: settings, the direct listener's state machine,
// the router mapping as the controller sees it (a scripted mapper stands in for the
// helper), the address check and the away configuration. Addresses are loopback ones from
// an injected list; the direct listener binds a port the system picks.

#include <fstream>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/access/LocalNetworkController.h"
#include "core/platform/Crypto.h"
#include "core/platform/Time.h"
#include "support/DeviceTLSClient.h"
#include "support/TempDirectory.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;
using velkin::access::DirectPortMappingManaging;
using velkin::access::DirectPortMappingState;
using velkin::access::DirectPortMappingStatus;
using velkin::access::LocalNetworkAddress;
using velkin::access::LocalNetworkController;
using velkin::api::DirectAccessRequest;
using velkin::platform::Loop;

// Base64 of 32 bytes, handed to each controller built here; the phone's token is made from other
// bytes, so the two never match.
const std::string directAdminToken = velkin::platform::base64Encode(std::string(32, 'a'));
const std::string directPhoneToken = velkin::platform::base64Encode(std::string(32, 'd'));
// The one answer to a missing address, a missing or out-of-range port and a missing connection
// method; the refusal does not say which of them it was.
const std::string choiceSentence = "Choose an available address, a port from 1–65535, and a connection method.";
const std::string hostSentence = "Enter a public hostname or IP address without a scheme, path, or port.";

// Plays the router's side: it records what the controller asks for and keeps the controller's
// callback, so that a test can send mapping reports at the moment it chooses.
struct ScriptedMapper : DirectPortMappingManaging {
    struct Start {
        std::string address;
        int internalPort, externalPort;
    };
    // The pending report is sent from inside start, before it returns, so the controller must cope
    // with its callback running while it is still starting the mapper. The callback is stored
    // first because the report goes out through the stored one.
    void start(const std::string& address, int internalPort, int externalPort, Update onUpdate) override {
        starts.push_back({address, internalPort, externalPort});
        update = std::move(onUpdate);
        update(DirectPortMappingStatus{DirectPortMappingState::pending});
    }
    // Leaves the callback in place, which is what lets a test send a report after the controller
    // has stopped the mapping.
    void stop() override { ++stops; }
    std::vector<Start> starts;
    int stops = 0;
    // Set only by start, so a test may call it only after an enable with the automatic method;
    // each further start replaces it.
    Update update;
};

// A missing or empty file yields empty text, on which parse throws, so the calling test fails
// rather than going on with an empty object.
bj::object readJSON(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return bj::parse(text).as_object();
}

class DirectAccessTest : public ::testing::Test {
protected:
    // The loop's clock is moved by hand, so the periodic address check comes due when a test
    // advances the time and not while it waits for a socket.
    DirectAccessTest() : loop(Loop::Time::manual) {}
    // Shuts down first and then runs what is ready on the loop, so that work left over from the
    // shutdown runs while the controller, the mapper and the address list still exist.
    ~DirectAccessTest() override {
        if (controller) controller->shutdown();
        loop.runReady();
    }

    // Serves as the first start and as a restart of the daemon: the directory is kept, so a second
    // call reads the settings the first controller saved. The mapper is new each time, so its
    // counts begin again at zero.
    void start(velkin::access::StateFileSystem files = velkin::access::StateFileSystem::system()) {
        // The assignment further down destroys the old controller only after the new one has been
        // constructed; shutting it down here keeps the two from working on the same directory and
        // loop at once.
        if (controller) controller->shutdown();
        mapper = std::make_shared<ScriptedMapper>();
        // Both ports are 0, so the system picks free ones and tests must ask directListenPort for
        // the real one. The address provider reads the addresses member at each call, so a test
        // changes the machine's addresses by assigning to it.
        LocalNetworkController::Options options{
            .directory = directory.path(),
            .administratorToken = directAdminToken,
            .lanPort = 0,
            .directPort = 0,
            .allowInsecureLoopback = true,
            .files = std::move(files),
            .addressProvider = [this] { return addresses; },
            .directMapper = mapper,
        };
        controller = std::make_unique<LocalNetworkController>(loop, nullptr, std::move(options));
        // After this call and one run of the ready work, a listener for saved settings is already
        // bound; tests read directListenPort straight after start without waiting.
        controller->resume();
        loop.runReady();
    }

    // Runs the loop until the request settles and returns a copy of its result. Tests about
    // overlapping requests call configureDirect themselves, because here nothing else could be
    // sent in between.
    velkin::Result<bj::value> configure(const DirectAccessRequest& request) {
        auto future = controller->configureDirect(request);
        EXPECT_TRUE(loop.runUntil([&] { return future.settled(); }));
        return *future.peek();
    }
    bj::object status() { return controller->directStatus().as_object(); }
    // Dereferences the result directly, so it suits only versions the controller answers. An empty
    // array means that no direct route is ready to be used.
    bj::value routes(int version = 2) { return controller->connectionRoutes(version)->at("routes"); }

    velkin::testing::TempDirectory directory;
    Loop loop;
    std::vector<LocalNetworkAddress> addresses{{"127.0.0.1", "eth0"}, {"127.0.0.2", "eth1"}};
    std::shared_ptr<ScriptedMapper> mapper;
    // Declared last and therefore destroyed first, while the loop it refers to and the list its
    // address provider reads are still there.
    std::unique_ptr<LocalNetworkController> controller;
};

TEST_F(DirectAccessTest, FreshStatusHasEveryKeyAndBadRequestsWriteNothing) {
    start();
    // Compares the whole object, so a key added to the status fails here as well as one removed.
    // The port is the outward one from the settings, with 47670 as its default, while listenPort
    // is the port actually bound, 0 for none.
    EXPECT_EQ(status(), (bj::object{{"enabled", false},
                                    {"address", nullptr},
                                    {"host", nullptr},
                                    {"port", 47670},
                                    {"listenPort", 0},
                                    {"automatic", true},
                                    {"addresses", bj::array{bj::object{{"address", "127.0.0.1"}, {"name", "eth0"}},
                                                            bj::object{{"address", "127.0.0.2"}, {"name", "eth1"}}}},
                                    {"mapping", bj::object{{"state", "off"}, {"externalAddress", nullptr},
                                                           {"externalPort", nullptr}, {"expiresAt", nullptr},
                                                           {"error", nullptr}}},
                                    {"error", nullptr}}));
    struct Case {
        DirectAccessRequest request;
        int status;
        std::string sentence;
    };
    std::vector<Case> cases = {
        {{true, std::nullopt, "a.example.com", 443, false}, 400, choiceSentence},
        {{true, "127.0.0.1", "a.example.com", std::nullopt, false}, 400, choiceSentence},
        {{true, "127.0.0.1", "a.example.com", 0, false}, 400, choiceSentence},
        {{true, "127.0.0.1", "a.example.com", 65536, false}, 400, choiceSentence},
        {{true, "127.0.0.1", "a.example.com", 443, std::nullopt}, 400, choiceSentence},
        {{true, "127.0.0.9", "a.example.com", 443, false}, 409,
         "Choose an available local Wi-Fi or Ethernet address. The previous address may have changed."},
        {{true, "127.0.0.1", "  ", 443, false}, 400, hostSentence},
        {{true, "127.0.0.1", std::nullopt, 443, false}, 400, hostSentence},
        {{true, "127.0.0.1", "https://a.example.com/", 443, true}, 400, hostSentence},
    };
    for (const auto& c : cases) {
        auto reply = configure(c.request);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().status, c.status) << c.sentence;
        EXPECT_EQ(reply.error().description, c.sentence);
        // The refusal also stays in the status, where it can be read after the reply is gone; each
        // case replaces the sentence of the one before.
        EXPECT_EQ(status().at("error"), bj::value(c.sentence));
    }
    // Checked after all the cases: a request that was refused must leave no file behind for the
    // next start to read.
    EXPECT_FALSE(std::filesystem::exists(directory / "direct-access.json"));
    EXPECT_EQ(controller->directListenPort(), 0);
}

TEST_F(DirectAccessTest, ManualAccessListensRebindsOnlyForANewAddressAndKeepsSettingsWhenOff) {
    start();
    auto enabled = configure({true, "127.0.0.1", "  Bouncer.Example.COM \n", 8443, false});
    ASSERT_TRUE(enabled) << enabled.error().description;
    // Kept to tell later whether the listener survived: the system picks the port, so an unchanged
    // number shows that nothing was bound anew.
    auto port = controller->directListenPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(enabled->at("host"), "bouncer.example.com");
    EXPECT_EQ(enabled->at("mapping").at("state"), "off");
    EXPECT_TRUE(mapper->starts.empty());
    auto saved = readJSON(directory / "direct-access.json");
    // The host is saved in its canonical form, not as typed.
    EXPECT_EQ(saved, (bj::object{{"version", 1}, {"enabled", true}, {"address", "127.0.0.1"},
                                 {"host", "bouncer.example.com"}, {"port", 8443}, {"automatic", false}}));
    // With the manual method the route is offered as soon as the listener is up. It names port
    // 8443, the outward one a device connects to, and not the port bound locally.
    EXPECT_EQ(routes(), (bj::array{bj::object{{"kind", "direct"}, {"host", "bouncer.example.com"}, {"port", 8443}}}));
    auto invitation = controller->directInvitation();
    ASSERT_TRUE(invitation) << invitation.error().description;

    // A device pairs through the direct listener.
    auto invited = velkin::testing::decodeInvitation(std::string(invitation->at("invitation").as_string()));
    ASSERT_TRUE(invited);
    // Connects to the port really bound, with the certificate and server name taken from the
    // invitation, so the test also shows that the invitation fits this listener.
    velkin::testing::DeviceTLSClient device{loop, port, invited->certificateDER, invited->serverName};
    auto body = bj::serialize(bj::object{{"secret", invited->secret},
                                         {"deviceId", "0f6e3c1a-58b2-4d9e-8c7a-1b2c3d4e5f60"},
                                         {"deviceName", "Phone"},
                                         {"token", directPhoneToken}});
    // The controller was built with a null service, so pairing must work without one.
    EXPECT_EQ(device.request("POST", "/v2/pair", std::nullopt, body)->status, 200);

    // The same address with another port and method keeps the listener.
    auto moved = configure({true, "127.0.0.1", "", 9443, true});
    ASSERT_TRUE(moved);
    EXPECT_EQ(controller->directListenPort(), port);
    EXPECT_EQ(moved->at("mapping").at("state"), "pending");
    EXPECT_EQ(readJSON(directory / "direct-access.json").at("port"), 9443);
    // An absent host is left out of the file instead of being written as null.
    EXPECT_FALSE(readJSON(directory / "direct-access.json").contains("host"));

    // Another address binds anew.
    ASSERT_TRUE(configure({true, "127.0.0.2", "bouncer.example.com", 9443, false}));
    EXPECT_EQ(status().at("address"), "127.0.0.2");
    // The move also switches automatic off, so the mapping that was pending must end.
    EXPECT_EQ(status().at("mapping").at("state"), "off");

    // Carries no address, host or port, yet the file keeps those of the last enable, so that
    // switching off loses no settings.
    auto off = configure({false});
    ASSERT_TRUE(off);
    EXPECT_EQ(controller->directListenPort(), 0);
    EXPECT_EQ(off->at("enabled"), false);
    saved = readJSON(directory / "direct-access.json");
    EXPECT_EQ(saved.at("enabled"), false);
    EXPECT_EQ(saved.at("address"), "127.0.0.2");
    EXPECT_EQ(saved.at("host"), "bouncer.example.com");
    EXPECT_EQ(routes(), bj::array{});

    // Saved settings come back on the next start of the daemon.
    ASSERT_TRUE(configure({true, "127.0.0.2", "bouncer.example.com", 9443, false}));
    // Nothing is configured after this restart; the listener and the enabled state can come only
    // from the file.
    start();
    EXPECT_NE(controller->directListenPort(), 0);
    EXPECT_EQ(status().at("enabled"), true);
}

TEST_F(DirectAccessTest, OvertakenBindsAnswer409AndAFailedBindKeepsTheOldListener) {
    start();
    // Two enables at once: the second is refused while the first binds.
    auto first = controller->configureDirect({true, "127.0.0.1", "a.example.com", 443, false});
    auto second = controller->configureDirect({true, "127.0.0.2", "a.example.com", 443, false});
    // The result is there before the loop has run, so the refusal is given within the call itself
    // and does not wait for the first bind.
    ASSERT_TRUE(second.peek());
    EXPECT_EQ(second.peek()->error().description, "Direct access is starting. Try again in a moment.");
    EXPECT_EQ(status().at("error"), "Direct access is starting. Try again in a moment.");
    ASSERT_TRUE(loop.runUntil([&] { return first.settled(); }));
    EXPECT_TRUE(*first.peek());
    // The first request's success clears the error that the second one's refusal had left in the
    // status.
    EXPECT_EQ(status().at("error"), nullptr);
    auto port = controller->directListenPort();

    // Disabling while a bind is in flight wins; the bind closes what it opened.
    auto moving = controller->configureDirect({true, "127.0.0.2", "a.example.com", 443, false});
    auto off = controller->configureDirect({false});
    // Both must settle: the overtaken enable gets an error of its own and is not left waiting.
    ASSERT_TRUE(loop.runUntil([&] { return moving.settled() && off.settled(); }));
    EXPECT_TRUE(*off.peek());
    EXPECT_EQ(moving.peek()->error().description, "Direct access changed while starting. Try again.");
    EXPECT_EQ(controller->directListenPort(), 0);
    EXPECT_EQ(readJSON(directory / "direct-access.json").at("enabled"), false);

    // A port in use: the old listener, the settings and the mapping stay as they were.
    ASSERT_TRUE(configure({true, "127.0.0.1", "a.example.com", 443, false}));
    port = controller->directListenPort();
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in taken{};
    taken.sin_family = AF_INET;
    taken.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.2", &taken.sin_addr);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&taken), sizeof taken), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    // The listener binds the configured direct port; here that is the port of the first.
    controller.reset();
    mapper = std::make_shared<ScriptedMapper>();
    LocalNetworkController::Options options{.directory = directory.path(),
                                            .administratorToken = directAdminToken,
                                            .lanPort = 0,
                                            .directPort = port,
                                            .allowInsecureLoopback = true,
                                            .addressProvider = [this] { return addresses; },
                                            .directMapper = mapper};
    controller = std::make_unique<LocalNetworkController>(loop, nullptr, std::move(options));
    controller->resume();
    loop.runReady();
    // The saved settings bring the listener up on the fixed port, so the refused move has
    // something to leave standing.
    ASSERT_EQ(controller->directListenPort(), port);
    auto refused = configure({true, "127.0.0.2", "a.example.com", 443, false});
    ASSERT_FALSE(refused);
    EXPECT_EQ(controller->directListenPort(), port);
    // Only the beginning is compared; what follows it is not pinned down here.
    EXPECT_TRUE(status().at("error").as_string().starts_with("Could not enable direct access: "));
    // The file still names the old address, so a restart after the failed move would come back to
    // the listener that works.
    EXPECT_EQ(readJSON(directory / "direct-access.json").at("address"), "127.0.0.1");
    ::close(blocker);
}

TEST_F(DirectAccessTest, AutomaticRouteWaitsForAnActiveMappingAndDropsLateReports) {
    start();
    auto enabled = configure({true, "127.0.0.1", std::nullopt, 8443, true});
    ASSERT_TRUE(enabled) << enabled.error().description;
    ASSERT_EQ(mapper->starts.size(), 1u);
    EXPECT_EQ(mapper->starts[0].address, "127.0.0.1");
    // The router is to forward the outward port 8443 to whatever port was bound locally, so the
    // two numbers differ here.
    EXPECT_EQ(mapper->starts[0].internalPort, controller->directListenPort());
    EXPECT_EQ(mapper->starts[0].externalPort, 8443);
    EXPECT_EQ(status().at("mapping").at("state"), "pending");
    // The listener is already up, but while the mapping is pending there is no public address to
    // give out, so there is neither a route nor an invitation.
    EXPECT_EQ(routes(), bj::array{});
    EXPECT_EQ(controller->directInvitation().error().description,
              "Configure a ready direct connection before creating its invitation.");

    // Taken from the loop's own clock, 120 s ahead, so that the mapping counts as current however
    // the manual clock stands.
    auto expiry = velkin::platform::formatMessageTime(loop.wallNow() + 120s);
    mapper->update({DirectPortMappingState::active, "93.184.216.34", 8443, expiry, std::nullopt});
    EXPECT_EQ(status().at("mapping"), (bj::object{{"state", "active"}, {"externalAddress", "93.184.216.34"},
                                                  {"externalPort", 8443}, {"expiresAt", expiry}, {"error", nullptr}}));
    // No host was configured, so the route takes the external address the mapper reported.
    EXPECT_EQ(routes(), (bj::array{bj::object{{"kind", "direct"}, {"host", "93.184.216.34"}, {"port", 8443}}}));
    EXPECT_TRUE(controller->directInvitation());

    // The controller checks again what the route relies on.
    mapper->update({DirectPortMappingState::active, "93.184.216.34", 9999, expiry, std::nullopt});
    EXPECT_EQ(status().at("mapping").at("error"), "The router did not provide the requested public address and port.");

    // Switching off stops the mapper at once; a late report changes nothing.
    auto update = mapper->update;
    auto stops = mapper->stops;
    ASSERT_TRUE(configure({false}));
    // Asks only for more stops than before, since an exact number would tie the test to how often
    // the controller stops the mapper.
    EXPECT_GT(mapper->stops, stops);
    update({DirectPortMappingState::active, "93.184.216.34", 8443, expiry, std::nullopt});
    EXPECT_EQ(status().at("mapping").at("state"), "off");
}

TEST_F(DirectAccessTest, MappingWithoutItsHelperReportsItUnavailable) {
    start();
    // Replaces the fixture's controller with one whose options name no directMapper; the old one
    // goes first so that the two never share the directory.
    controller.reset();
    LocalNetworkController::Options options{.directory = directory.path(),
                                            .administratorToken = directAdminToken,
                                            .lanPort = 0,
                                            .directPort = 0,
                                            .allowInsecureLoopback = true,
                                            .addressProvider = [this] { return addresses; }};
    controller = std::make_unique<LocalNetworkController>(loop, nullptr, std::move(options));
    auto enabled = configure({true, "127.0.0.1", std::nullopt, 8443, true});
    // The request as a whole succeeds; the lack of a mapper shows only as an error within the
    // mapping.
    ASSERT_TRUE(enabled);
    EXPECT_EQ(enabled->at("mapping").at("error"),
              "The router setup helper is unavailable. Rebuild Elvane or use manual port forwarding.");
}

TEST_F(DirectAccessTest, BadOrUnconfirmedSettingsFileBlocksDirectAccess) {
    // The capital B makes the saved host differ from its canonical form. A request with this
    // spelling would be accepted and lowered, but a file holding it is refused, not corrected.
    std::ofstream(directory / "direct-access.json")
        << R"({"version":1,"enabled":true,"address":"127.0.0.1","host":"Bouncer.example.com","port":443,"automatic":false})";
    ::chmod((directory / "direct-access.json").c_str(), 0600);
    start();
    const std::string opened =
        "Direct access settings could not be opened: Direct access settings contain an invalid host.";
    EXPECT_EQ(status().at("error"), bj::value(opened));
    EXPECT_EQ(status().at("enabled"), false);
    // Even switching off is refused while the settings cannot be opened, with 500 and the same
    // sentence the status shows.
    auto refused = configure({false});
    EXPECT_EQ(refused.error().status, 500);
    EXPECT_EQ(refused.error().description, opened);

    // A symbolic link is no settings file either.
    std::filesystem::remove(directory / "direct-access.json");
    std::ofstream(directory / "elsewhere.json") << R"({"version":1,"enabled":false,"port":443,"automatic":true})";
    std::filesystem::create_symlink(directory / "elsewhere.json", directory / "direct-access.json");
    start();
    EXPECT_TRUE(status().at("error").as_string().starts_with("Direct access settings could not be opened: "));
    // Removes the link and not the file it points to, so the next start finds no settings at all.
    std::filesystem::remove(directory / "direct-access.json");

    // The directory flush fails: the new content counts, and direct access stays down.
    velkin::access::StateFileSystem failing{.syncDirectory = [](int) { return -1; }};
    start(failing);
    const std::string blocked =
        "The direct access update could not be confirmed on disk. Direct access is blocked until the bouncer restarts.";
    auto unconfirmed = configure({true, "127.0.0.1", "a.example.com", 443, false});
    EXPECT_EQ(unconfirmed.error().description, blocked);
    EXPECT_EQ(controller->directListenPort(), 0);
    EXPECT_EQ(status().at("error"), bj::value(blocked));
    // Enabled and not listening at once: the new settings are what the file now holds, while
    // access stays blocked. Switching off is refused too, so only a restart leads out of this
    // state.
    EXPECT_EQ(status().at("enabled"), true);
    EXPECT_EQ(configure({false}).error().description, blocked);
}

TEST_F(DirectAccessTest, AddressCheckMovesTheDirectListenerAndWaitsWithoutAnAddress) {
    std::ofstream(directory / "direct-access.json")
        << R"({"version":1,"enabled":true,"address":"127.0.0.2","port":443,"automatic":false,"host":"a.example.com","automaticAddress":true})";
    ::chmod((directory / "direct-access.json").c_str(), 0600);
    start();
    EXPECT_NE(controller->directListenPort(), 0);
    EXPECT_EQ(status().at("address"), "127.0.0.2");

    addresses = {{"127.0.0.3", "eth0"}};
    // Makes the address check come due. The rebind that follows finishes on the loop, so the test
    // waits for the address to change instead of reading it at once.
    loop.advance(5s);
    ASSERT_TRUE(loop.runUntil([&] { return status().at("address") == "127.0.0.3"; }));
    EXPECT_NE(controller->directListenPort(), 0);

    addresses.clear();
    loop.advance(5s);
    loop.runReady();
    EXPECT_EQ(controller->directListenPort(), 0);
    EXPECT_EQ(status().at("error"), "Waiting for the computer's Wi-Fi or Ethernet connection.");
    // Losing the address closes the listener but leaves the saved setting on, which is what lets
    // the next check bring access back without a request.
    EXPECT_EQ(readJSON(directory / "direct-access.json").at("enabled"), true);

    addresses = {{"127.0.0.1", "eth0"}};
    loop.advance(5s);
    ASSERT_TRUE(loop.runUntil([&] { return controller->directListenPort() != 0; }));
    // The waiting message goes away with the new bind.
    EXPECT_EQ(status().at("error"), nullptr);
}

TEST_F(DirectAccessTest, AwayConfigurationTurnsDirectAccessOnAndOffAndYieldsToNewerRequests) {
    start();
    auto away = controller->configureAway({true, std::nullopt});
    ASSERT_TRUE(loop.runUntil([&] { return away.settled(); }));
    ASSERT_TRUE(*away.peek()) << away.peek()->error().description;
    const auto& combined = away.peek()->value();
    EXPECT_EQ(combined.at("awayEnabled"), true);
    // No address was given, so the controller chose one: the first in the list.
    EXPECT_EQ(combined.at("direct").at("address"), "127.0.0.1");
    EXPECT_EQ(combined.at("direct").at("mapping").at("state"), "pending");
    // The relay part reports an error of its own while the operation succeeds, since direct access
    // could be set up.
    EXPECT_EQ(combined.at("relay").at("error"),
              "Elvane account sign-in is not available in this build. Existing Elvane relay connections still work; "
              "local and direct access are available.");
    // Saved so that later address checks may move the listener, as the address was the
    // controller's choice.
    EXPECT_EQ(readJSON(directory / "direct-access.json").at("automaticAddress"), true);
    EXPECT_EQ(mapper->starts.size(), 1u);

    // Running with a pending mapping: nothing is applied again.
    auto again = controller->configureAway({true, std::nullopt});
    ASSERT_TRUE(loop.runUntil([&] { return again.settled(); }));
    EXPECT_EQ(mapper->starts.size(), 1u);
    // A failed mapping is applied again, which restarts it.
    mapper->update(DirectPortMappingStatus::failed("No router answered."));
    auto retry = controller->configureAway({true, std::nullopt});
    ASSERT_TRUE(loop.runUntil([&] { return retry.settled(); }));
    EXPECT_EQ(mapper->starts.size(), 2u);

    // A bad relay code is refused before anything changes.
    auto bad = controller->configureAway({true, "irc://relay/nonsense"});
    // Settled before the loop has run: the code is checked within the call, ahead of any work on
    // direct access.
    ASSERT_TRUE(bad.peek());
    EXPECT_EQ(bad.peek()->error().description, "Use a complete Elvane relay connection code.");

    // A direct request sent meanwhile supersedes the away operation.
    auto off = controller->configureAway({false, std::nullopt});
    auto direct = controller->configureDirect({false});
    ASSERT_TRUE(loop.runUntil([&] { return off.settled() && direct.settled(); }));
    EXPECT_EQ(off.peek()->error().description, "Connection setup changed while starting. Use the current connection status.");
    EXPECT_EQ(controller->directListenPort(), 0);

    // The same request sent alone succeeds, which shows that the superseded one left nothing
    // behind that blocks later requests.
    auto disabled = controller->configureAway({false, std::nullopt});
    ASSERT_TRUE(loop.runUntil([&] { return disabled.settled(); }));
    ASSERT_TRUE(*disabled.peek());
    EXPECT_EQ(disabled.peek()->value().at("awayEnabled"), false);
}

}  // namespace

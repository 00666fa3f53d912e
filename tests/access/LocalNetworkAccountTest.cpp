// The device-access controller's account and managed-hostname operations in both modes,
// with the account service answered by a scripted transport on the manual clock.

#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "api/HTTPHandlerHarness.h"
#include "core/access/LocalNetworkController.h"
#include "core/platform/Crypto.h"
#include "core/platform/Time.h"
#include "support/TempDirectory.h"

namespace velkin::access {
namespace {

using namespace std::chrono_literals;
using discovery::DiscoveryFetch;
using discovery::DiscoveryHTTPResponse;
using platform::Loop;

std::string errorText(const APIError& error) { return std::to_string(error.status) + " " + error.description; }

// Runs the loop before looking, so work already queued is finished by then. "<pending>" therefore
// means the future waits on something more, such as a transport reply or a timer.
template <class T>
std::string failureOf(Future<T>& future, Loop& loop) {
    loop.runReady();
    if (!future.peek()) return "<pending>";
    if (*future.peek()) return "<success>";
    return errorText(future.peek()->error());
}

class LocalNetworkAccountTest : public ::testing::Test {
protected:
    // Pins the wall clock, so the grant expiring at 00:05:00Z in the hosted test lies five minutes
    // ahead whenever the tests run.
    LocalNetworkAccountTest() { loop.setWallTime(*platform::parseMessageTime("2026-01-01T00:00:00Z")); }
    // Shuts down and then drains the loop while the controller still exists, so callbacks queued
    // by the shutdown run against a live object.
    ~LocalNetworkAccountTest() override {
        if (controller) controller->shutdown();
        loop.runReady();
    }

    // No configuration gives desktop mode, a configuration gives server mode. The directory is the
    // same on every call, so a second controller finds what the first one saved. Each call
    // replaces the controller, and references returned earlier then dangle.
    LocalNetworkController& make(std::optional<ServerConfiguration> server) {
        LocalNetworkController::Options options{
            .directory = directory.path(),
            .administratorToken = platform::base64Encode(std::string(32, 'a')),
            .serverConfiguration = std::move(server),
            .allowInsecureLoopback = true,
            .addressProvider = [] { return std::vector<LocalNetworkAddress>{}; },
        };
        // Requests stay unanswered until a test resolves the stored promise. The cancel callback
        // does nothing, so a dropped request still counts in pending.
        options.account.transport = [this](const HostedAccountLink::Credentials&) -> HostedAccountLink::Fetch {
            auto [promise, future] = makePromise<DiscoveryHTTPResponse>(loop);
            pending.push_back(promise);
            return DiscoveryFetch{std::move(future), [] {}};
        };
        controller = std::make_unique<LocalNetworkController>(loop, nullptr, std::move(options));
        return *controller;
    }

    // One request through the administrator API's handler to this controller.
    velkin::testing::ParsedReply route(std::string method, std::string target, std::string body = "{}") {
        // The channel and handler live only for this call, so the reply has to be written by the
        // single runReady() below. An operation still waiting on the account service would yield
        // no reply here.
        api::testing::RecordingChannel channel;
        api::HTTPHandler handler(loop, channel,
                                 api::HTTPHandler::Administrator{std::string(api::testing::adminToken), nullptr, nullptr,
                                                                 controller.get()});
        api::HTTPRequestHead head{.method = std::move(method), .target = std::move(target)};
        head.headers = {{"Authorization", "Bearer " + std::string(api::testing::adminToken)},
                        {"Content-Type", "application/json"}};
        handler.channelReadHead(std::move(head));
        // An empty body, as the GET below passes, skips the body event altogether and goes
        // straight to the end of the request.
        if (!body.empty()) handler.channelReadBody(body);
        handler.channelReadEnd();
        loop.runReady();
        // Missing or unparsable output becomes a default reply, so the test's own check fails
        // rather than an empty optional being dereferenced.
        return velkin::testing::parseReply(channel.written).value_or(velkin::testing::ParsedReply{});
    }
    // Gives the same "status text" form as errorText, so HTTP replies and direct calls compare
    // with the same kind of string. The body must be a JSON object with a string "error".
    static std::string errorOf(const velkin::testing::ParsedReply& reply) {
        return std::to_string(reply.status) + " " +
               std::string(boost::json::parse(reply.body).at("error").as_string());
    }

    Loop loop{Loop::Time::manual};
    testing::TempDirectory directory;
    std::vector<Promise<DiscoveryHTTPResponse>> pending;
    std::unique_ptr<LocalNetworkController> controller;
};

// Server mode gives this one refusal for preparing and activating the relay kind and for changing
// managed DNS.
const std::string configuredAtStartup =
    "409 This server's connection is configured at startup. Change its server configuration and restart it.";

TEST_F(LocalNetworkAccountTest, DesktopLinksOnlyTheRelayKind) {
    auto& desktop = make(std::nullopt);
    // Comparing the serialized text also fixes the member order and the explicit nulls.
    EXPECT_EQ(boost::json::serialize(desktop.pairedAccountStatus()),
              R"({"serviceKind":"relay","managed":false,"account":null,"expiresAt":null,"error":null})");
    auto early = desktop.activateAccount();
    EXPECT_EQ(failureOf(early, loop), "409 Prepare this computer's account registration first.");
    EXPECT_EQ(errorText(desktop.prepareHostedAccount().error()), "409 Hosted enrollment requires server mode.");
    auto hosted = desktop.activateHostedAccount();
    EXPECT_EQ(failureOf(hosted, loop), "409 Prepare this hosted bouncer first.");

    auto registration = desktop.prepareAccount();
    ASSERT_TRUE(registration) << registration.error().description;
    // The relay kind is implied by the member's absence; the hosted registration names its kind.
    EXPECT_FALSE(registration->as_object().contains("serviceKind"));
    // The activated account's relay setup becomes the saved relay settings while its grant
    // is requested.
    auto activation = desktop.activateAccount();
    // The future waits for the grant, yet the credentials are already active: activation is
    // recorded before the account service answers.
    EXPECT_EQ(failureOf(activation, loop), "<pending>");
    EXPECT_TRUE(desktop.account().credentials()->active);
    auto relay = desktop.relayStatus();
    EXPECT_EQ(relay.at("enabled"), true);
    EXPECT_EQ(relay.at("namespace"), desktop.account().credentials()->setup.namespaceId.c_str());
    // While the account manages the relay, only its own code is taken.
    auto foreign = desktop.account().credentials()->setup;
    foreign.namespaceId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    auto refused = desktop.configureRelay({true, foreign.code()});
    EXPECT_EQ(failureOf(refused, loop), "409 This relay is managed by your Elvane account.");
    EXPECT_EQ(pending.size(), 1u);
    auto refresh = desktop.refreshAccount();
    EXPECT_EQ(pending.size(), 1u);  // joins the request in flight
    (void)refresh;
}

TEST_F(LocalNetworkAccountTest, ActivationWithUnreadableRelaySettingsSaysTheyAreUnavailable) {
    // Well-formed JSON that enables the relay without saying which one, so it cannot be used as
    // settings. It is written before make() so the controller meets it from the start.
    std::ofstream(directory / "relay-access.json") << R"({"version":1,"enabled":true})";
    make(std::nullopt);
    ASSERT_EQ(route("POST", "/v2/account/prepare").status, 200);
    // The transport is never answered, so this error comes from the relay settings and not from
    // the grant request.
    auto activated = route("POST", "/v2/account/activate");
    EXPECT_EQ(errorOf(activated), "500 Relay settings are unavailable.");
    // The account link went through and the unreadable file is left as it was; the relay
    // routes still name the file to restore.
    EXPECT_TRUE(controller->account().credentials()->active);
    // Compares the exact bytes, so even rewriting the file with equivalent JSON would fail.
    std::ifstream file(directory / "relay-access.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), R"({"version":1,"enabled":true})");
    const std::string restore =
        "Relay settings could not be opened. Restore a valid relay-access.json file before restarting.";
    // The status route reports the problem inside its normal body, whereas configure answers with
    // a 500. Even switching the relay off is refused while the file is unreadable.
    auto status = route("GET", "/v2/relay-access", "");
    EXPECT_EQ(boost::json::parse(status.body).at("error"), boost::json::value(restore));
    EXPECT_EQ(errorOf(route("POST", "/v2/relay-access/configure", R"({"enabled":false})")), "500 " + restore);
}

TEST_F(LocalNetworkAccountTest, ServerModeLinksTheHostedKind) {
    auto& server = make(ServerConfiguration{"127.0.0.1", 0, "bouncer.example.com", 443});
    // The relay kind is refused here in both steps, just as the desktop refuses the hosted kind.
    EXPECT_EQ(errorText(server.prepareAccount().error()), configuredAtStartup);
    auto relay = server.activateAccount();
    EXPECT_EQ(failureOf(relay, loop), configuredAtStartup);
    auto early = server.activateHostedAccount();
    EXPECT_EQ(failureOf(early, loop), "409 Prepare this hosted bouncer first.");

    auto registration = server.prepareHostedAccount();
    ASSERT_TRUE(registration) << registration.error().description;
    EXPECT_EQ(registration->at("serviceKind"), "hosted");
    auto activation = server.activateHostedAccount();
    // An assertion rather than an expectation, because pending[0] is used below.
    ASSERT_EQ(pending.size(), 1u);
    const auto& credentials = *server.account().credentials();
    // The grant refers to this installation twice, as installationId and as the relay namespace.
    // Its ident is read back through ircIdent() once the reply is accepted.
    boost::json::object grant{
        {"serviceKind", "hosted"},
        {"installationId", credentials.installationId()},
        {"expiresAt", "2026-01-01T00:05:00Z"},
        {"ircIdent", "qor42"},
        {"relay", {{"host", RelaySetup::relayHost()}, {"port", 443}, {"namespace", credentials.installationId()}}}};
    pending[0].resolve(DiscoveryHTTPResponse{200, "application/json", boost::json::serialize(grant)});
    // Resolving the promise only queues the result; failureOf runs the loop that delivers it.
    EXPECT_EQ(failureOf(activation, loop), "<success>");
    EXPECT_EQ(server.account().ircIdent(), "qor42");
    // The expiry is written out again with milliseconds: 00:05:00Z in the grant becomes
    // 00:05:00.000Z here.
    EXPECT_EQ(boost::json::serialize(server.accountStatus()),
              R"({"serviceKind":"hosted","managed":true,"installationId":")" + credentials.installationId() +
                  R"(","expiresAt":"2026-01-01T00:05:00.000Z"})");

    EXPECT_EQ(boost::json::serialize(server.managedDNSStatus()),
              R"({"enabled":false,"hostname":null,"state":"off","ipv4":null,"expiresAt":null,"error":null})");
    // Even a request to turn managed DNS off is refused, although the status above already reads
    // as off.
    EXPECT_EQ(errorText(server.configureManagedDNS({.enabled = false}).error()), configuredAtStartup);
}

TEST_F(LocalNetworkAccountTest, ResumesAnActiveLinkAfterRestart) {
    make(ServerConfiguration{"127.0.0.1", 0, "bouncer.example.com", 443});
    ASSERT_TRUE(controller->prepareHostedAccount());
    // Left unanswered on purpose: the link has to survive a restart even though no grant ever
    // arrived.
    auto activation = controller->activateHostedAccount();
    (void)activation;
    // make() builds the new controller before destroying the old one, so the old one is stopped
    // first and cannot add requests of its own. Clearing pending restarts the count at zero.
    controller->shutdown();
    pending.clear();
    auto& restarted = make(ServerConfiguration{"127.0.0.1", 0, "bouncer.example.com", 443});
    // Sends a request at once from the saved link, with no prepare or activate call.
    restarted.resume();
    EXPECT_EQ(pending.size(), 1u);
    // The first request is still unanswered, yet one renewal interval later a second has been
    // sent.
    loop.advance(HostedAccountLink::renewalInterval);
    EXPECT_EQ(pending.size(), 2u);
}

}  // namespace
}  // namespace velkin::access

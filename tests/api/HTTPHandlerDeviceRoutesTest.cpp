// The pairing, paired-device and device-access routes as the administrator meets them: the
// caller rule comes first, then the query, then the body, and only then the controller.

#include <map>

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
    // Answers with the refusal the test has set, or lets the request through when there is none.
    // It does not add to calls, so a refused device request leaves the count alone.
    std::expected<void, velkin::api::DeviceRefusal> authorize(const std::vector<std::string>&,
                                                              const velkin::api::HTTPChannel&,
                                                              velkin::api::DeviceRequestKind) override {
        if (refusal) return std::unexpected(*refusal);
        return {};
    }
    // No request is ever tied to a device here, so a route that needs a device's identity gets
    // 401.
    velkin::Result<std::string> authenticatedDeviceID(const velkin::api::HTTPChannel&) const override {
        return velkin::APIError{401, "A paired device token is required."};
    }
    std::function<velkin::Status()> reauthorizer(const std::vector<std::string>&,
                                                 const velkin::api::HTTPChannel&) override {
        return [] { return velkin::Status{velkin::APIError{401, "A paired device token is required."}}; };
    }
    // Admits each attempt without counting it, so pairing shows up in calls only if pair() itself
    // is reached.
    velkin::Status admitPairingAttempt(const velkin::api::HTTPChannel&, const velkin::api::LocalNetworkPairRequest*) override { return {}; }
    velkin::Result<boost::json::value> pair(const velkin::api::LocalNetworkPairRequest&,
                                            const velkin::api::HTTPChannel&) override {
        return reached();
    }
    velkin::Result<boost::json::value> renameDevice(const velkin::api::PairedDeviceNameRequest&,
                                                    const velkin::api::HTTPChannel&) override {
        return reached();
    }
    // Counts by hand instead of through reached(), because that helper is not const and returns a
    // different object.
    boost::json::value status() const override {
        ++calls;
        return boost::json::object{{"devices", boost::json::array{}}};
    }
    // Keeps the identifier as it came, so a test can see that the handler passed it on unchanged.
    velkin::Result<boost::json::value> revoke(const std::string& deviceId) override {
        revoked = deviceId;
        return reached();
    }
    boost::json::value directStatus() const override {
        ++calls;
        return boost::json::object{{"enabled", false}};
    }
    velkin::Result<boost::json::value> directInvitation() override { return reached(); }
    velkin::Result<boost::json::value> pushSettings(const velkin::api::HTTPChannel&) override {
        // This refusal is returned before reached(), so it does not count as a call. It gives a
        // route a 503 of its own, to compare with the 503 for a request that has no place.
        if (pushUnavailable) return velkin::APIError{503, "Push notifications are unavailable."};
        return reached();
    }
    // Dereferences loop, as the other methods that return a future do, so a test that can reach
    // one of them has to set loop first.
    velkin::Future<boost::json::value> configurePush(const velkin::push::PushSettingsRequest&,
                                                     const velkin::api::HTTPChannel&) override {
        return velkin::makeReadyFuture<boost::json::value>(*loop, reached());
    }
    // Keeps the port but not the enabled flag, so heard() can report only the port for direct
    // access.
    velkin::Future<boost::json::value> configureDirect(const velkin::api::DirectAccessRequest& request) override {
        directPort = request.port;
        return velkin::makeReadyFuture<boost::json::value>(*loop, reached());
    }
    boost::json::value relayStatus() const override {
        ++calls;
        return boost::json::object{{"state", "off"}};
    }
    // Only the setup code is kept, and it is stored before the future is made, so it can be read
    // as soon as the handler has called.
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
    // The placeholder tells "called without an address" apart from "not called", which leaves
    // invited empty.
    velkin::Future<boost::json::value> connectionInvitation(const velkin::api::ConnectionsInvitationRequest& request) override {
        invited = request.address.value_or("(chosen)");
        return velkin::makeReadyFuture<boost::json::value>(*loop, reached());
    }
    // Returns the version it was given and keeps it in a list, so a test can check both the number
    // the handler chose and how often it asked.
    velkin::Result<boost::json::value> connectionRoutes(int version) override {
        ++calls;
        routeVersions.push_back(version);
        return boost::json::object{{"version", version}};
    }

    // The two account status methods and managedDNSStatus do not count. The last test relies on
    // this when it expects six calls.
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
    // Counts at once, when the handler calls, and not when the future's reply is delivered on a
    // later turn of the loop.
    velkin::Future<boost::json::value> later() { return velkin::makeReadyFuture<boost::json::value>(*loop, reached()); }

    // A device is refused unless a test clears this. The audience test needs that default: a
    // device request that gets past the caller rule ends in a refusal other than the
    // administration one.
    std::optional<velkin::api::DeviceRefusal> refusal = velkin::api::DeviceRefusal::tokenRequired;
    bool pushUnavailable = false;
    // Mutable because the const status methods count too.
    mutable int calls = 0;
    // Optional so that "not called" differs from "called with false"; heard() prints nothing for
    // the first and "away=off" for the second.
    std::optional<bool> awayEnabled;
    std::optional<std::int64_t> directPort;
    std::optional<std::string> relayCode;
    std::vector<int> routeVersions;
    std::string revoked;
    std::string invited;
    // Borrowed from the test, which keeps the loop alive for as long as this object. It may stay
    // null while no method that returns a future is reached.
    velkin::platform::Loop* loop = nullptr;

private:
    // The common success answer. Each pass through it adds one to calls, so a method that uses it
    // must not count by itself as well.
    velkin::Result<boost::json::value> reached() {
        ++calls;
        return boost::json::object{{"ok", true}};
    }
};

// The name is used only in failure messages, so it may contain spaces, unlike the names of the
// parameterised cases below.
struct CallerCase {
    std::string name;
    std::string method, target, body;
    int status;
    std::string sentence;
};

// All cases share one access object, and its count is checked once at the end: a single request
// that slipped through to the controller would make it nonzero.
TEST(HTTPHandlerDeviceRoutesTest, AdministratorCallerRulesComeFirst) {
    velkin::platform::Loop loop(velkin::platform::Loop::Time::manual);
    CountingDeviceAccess access;
    // Several rows break two rules at once to show which is judged first. The account route with
    // "?x=1" expects the 403 for the caller and not a complaint about the query. For route
    // versions a bare path means 2, yet "version=2" written out is refused, as are a repeated
    // "version=3" and the same value under another name.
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
        // The controller is the only collaborator supplied; the two null places are enough because
        // each of these requests must be refused before anything else is needed.
        HTTPHandler handler(loop, channel, HTTPHandler::Administrator{std::string(adminToken), nullptr, nullptr, &access});
        velkin::api::HTTPRequestHead head{.method = c.method, .target = c.target};
        head.headers = {{"Authorization", "Bearer " + std::string(adminToken)}};
        if (!c.body.empty()) head.headers.emplace_back("Content-Type", "application/json");
        handler.channelReadHead(std::move(head));
        if (!c.body.empty()) handler.channelReadBody(c.body);
        // The loop is not run in this test, so each refusal has to be written by the time this
        // call returns.
        handler.channelReadEnd();
        auto reply = velkin::testing::parseReply(channel.written);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, c.status) << c.name;
        EXPECT_EQ(HandlerHarness::error(*reply), c.sentence) << c.name;
    }
    EXPECT_EQ(access.calls, 0);
}

// Absent stands for a handler built with a null controller, which has to name the area it cannot
// administer instead of calling anything.
enum class Controller { counting, absent };

// One administration request on a connection of its own. A query is ignored by these routes;
// direct and relay settings decode the body before the controller hears of it.
struct AdministrationCase {
    // Becomes part of the test's name, so GoogleTest allows only letters and digits here, and each
    // name must be unique.
    std::string name;
    Controller controller;
    std::string method, target, body;
    int status;
    std::string sentence;  // the error's sentence; empty: the reply is no error
    std::string heard;     // what reached the controller (see `heard`); empty: nothing did
};

// Every call the controller answered and what it kept of the requests, as one text.
std::string heard(const CountingDeviceAccess& access) {
    // The parts come in a fixed order, whatever the order of the calls, and are joined by single
    // spaces. A combined invitation without an address gives "calls=1 invited=(chosen)".
    std::string text;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
    if (access.calls != 0) add("calls=" + std::to_string(access.calls));
    // An empty string counts as "not heard", so a revoke with an empty identifier would show only
    // in the number of calls.
    if (!access.revoked.empty()) add("revoked=" + access.revoked);
    if (!access.invited.empty()) add("invited=" + access.invited);
    if (access.awayEnabled) add(std::string("away=") + (*access.awayEnabled ? "on" : "off"));
    if (access.directPort) add("directPort=" + std::to_string(*access.directPort));
    if (access.relayCode) add("relayCode=" + *access.relayCode);
    // One part for each call, so asking twice for version 3 would give "routes=3 routes=3" and not
    // merge into one.
    for (int version : access.routeVersions) add("routes=" + std::to_string(version));
    return text;
}

class HTTPHandlerAdministrationRouteTest : public ::testing::TestWithParam<AdministrationCase> {};

// Checks both sides of a request: the reply the client sees and what the controller was told. A
// refusal that had already called the controller would pass the first check and fail the last.
TEST_P(HTTPHandlerAdministrationRouteTest, ReachesTheControllerOrNamesItsArea) {
    const auto& c = GetParam();
    velkin::platform::Loop loop(velkin::platform::Loop::Time::manual);
    CountingDeviceAccess access;
    // Needed before the request goes in, since the settings and invitation methods build their
    // futures on this loop.
    access.loop = &loop;
    RecordingChannel channel;
    HTTPHandler handler(loop, channel,
                        HTTPHandler::Administrator{std::string(adminToken), nullptr, nullptr,
                                                   c.controller == Controller::counting ? &access : nullptr});
    velkin::api::HTTPRequestHead head{.method = c.method, .target = c.target};
    // The content type is sent with each case, also with those that have no body, so a missing
    // header cannot be the cause of a 400 in this table.
    head.headers = {{"Authorization", "Bearer " + std::string(adminToken)}, {"Content-Type", "application/json"}};
    handler.channelReadHead(std::move(head));
    if (!c.body.empty()) handler.channelReadBody(c.body);
    handler.channelReadEnd();
    // A reply the controller gives through a future comes on a later turn.
    loop.runReady();
    auto reply = velkin::testing::parseReply(channel.written);
    ASSERT_TRUE(reply) << channel.written;
    EXPECT_EQ(reply->status, c.status);
    if (c.sentence.empty()) {
        // An empty sentence means success, so the reply must not have an "error" key at all, not
        // even an empty one.
        EXPECT_FALSE(HandlerHarness::json(*reply).contains("error")) << reply->body;
    } else {
        EXPECT_EQ(HandlerHarness::error(*reply), c.sentence);
    }
    // The whole text is compared, so an extra call or an unexpected value fails as surely as a
    // missing one.
    EXPECT_EQ(heard(access), c.heard);
}

// Starts with a space because an area name goes in front: "Relay" + localApp gives "Relay
// administration requires the local app." It is a std::string so that a literal can be joined to
// it with +.
const std::string localApp = " administration requires the local app.";

// Two groups of rows fix the order of the checks. With a controller, a configuration without
// "enabled" expects 400 and an empty heard, so the body is decoded before the call. Without one,
// the same kind of body, "{}", expects 403, so the missing controller is noticed before the body
// is decoded. Connection routes are the exception in the second group: they expect 503 with a
// sentence of their own and not the 403.
INSTANTIATE_TEST_SUITE_P(
    Every, HTTPHandlerAdministrationRouteTest,
    ::testing::ValuesIn(std::vector<AdministrationCase>{
        {"LocalNetworkStatusWithAQuery", Controller::counting, "GET", "/v2/local-network?any=1", "", 200, "",
         "calls=1"},
        {"DirectStatus", Controller::counting, "GET", "/v2/direct-access", "", 200, "", "calls=1"},
        {"DirectInvitationIgnoresItsBody", Controller::counting, "POST", "/v2/direct-access/invitations", "ignored",
         200, "", "calls=1"},
        {"Revoke", Controller::counting, "POST", "/v2/local-network/revoke", R"({"deviceId":"ABC"})", 200, "",
         "calls=1 revoked=ABC"},
        {"DisableIgnoresItsBody", Controller::counting, "POST", "/v2/local-network/disable", "ignored", 200, "",
         "calls=1"},
        {"InvitationWithAQuery", Controller::counting, "POST", "/v2/local-network/invitations?x=1",
         R"({"address":"192.168.1.20"})", 200, "", "calls=1 invited=192.168.1.20"},
        {"ConnectionsWithAQuery", Controller::counting, "GET", "/v2/connections?x=1", "", 200, "", "calls=1"},
        {"AwayIgnoresOtherKeys", Controller::counting, "POST", "/v2/connections/away",
         R"({"enabled":true,"other":1})", 200, "", "calls=1 away=on"},
        {"CombinedInvitationWithoutAnAddress", Controller::counting, "POST", "/v2/connections/invitations", "{}", 200,
         "", "calls=1 invited=(chosen)"},
        {"RoutesOfTheDefaultVersion", Controller::counting, "GET", "/v2/connection-routes", "", 200, "",
         "calls=1 routes=2"},
        {"RoutesOfVersion3", Controller::counting, "GET", "/v2/connection-routes?version=3", "", 200, "",
         "calls=1 routes=3"},
        {"DirectConfiguration", Controller::counting, "POST", "/v2/direct-access/configure",
         R"({"enabled":true,"port":8443})", 200, "", "calls=1 directPort=8443"},
        {"DirectConfigurationWithoutEnabled", Controller::counting, "POST", "/v2/direct-access/configure",
         R"({"port":8443})", 400, "Invalid JSON request or missing fields.", ""},
        {"RelayStatusWithAQuery", Controller::counting, "GET", "/v2/relay-access?x=1", "", 200, "", "calls=1"},
        {"RelayConfiguration", Controller::counting, "POST", "/v2/relay-access/configure",
         R"({"enabled":true,"setupCode":"irc://relay/x"})", 200, "", "calls=1 relayCode=irc://relay/x"},
        {"RelayConfigurationWithoutEnabled", Controller::counting, "POST", "/v2/relay-access/configure",
         R"({"setupCode":"x"})", 400, "Invalid JSON request or missing fields.", ""},
        {"RelayInvitationIgnoresItsBody", Controller::counting, "POST", "/v2/relay-access/invitations", "ignored", 200,
         "", "calls=1"},
        {"NoControllerForConnections", Controller::absent, "GET", "/v2/connections", "", 403,
         "Connection" + localApp, ""},
        {"NoControllerForRoutes", Controller::absent, "GET", "/v2/connection-routes", "", 503,
         "Paired device access is unavailable.", ""},
        {"NoControllerForTheLocalNetwork", Controller::absent, "GET", "/v2/local-network", "", 403,
         "Local network" + localApp, ""},
        {"NoControllerForDirectStatus", Controller::absent, "GET", "/v2/direct-access", "", 403,
         "Direct access" + localApp, ""},
        {"NoControllerForDirectConfiguration", Controller::absent, "POST", "/v2/direct-access/configure", "{}", 403,
         "Direct access" + localApp, ""},
        {"NoControllerForRelayStatus", Controller::absent, "GET", "/v2/relay-access", "{}", 403, "Relay" + localApp,
         ""},
        {"NoControllerForRelayConfiguration", Controller::absent, "POST", "/v2/relay-access/configure", "{}", 403,
         "Relay" + localApp, ""},
        {"NoControllerForRelayInvitations", Controller::absent, "POST", "/v2/relay-access/invitations", "{}", 403,
         "Relay" + localApp, ""},
    }),
    [](const auto& info) { return info.param.name; });


// Who may call each route of the handler, and the paths beside them: a device is refused an
// administration area, known route or not, before its token is looked at; the administrator
// is refused a device's route with that route's own sentence.
enum class Who { anyone, administrator, device };

// One method and path with the caller it is meant for. Method and path are judged together, since
// the same path may be a device's route for one method only.
struct AudienceCase {
    std::string method, target;
    Who who;
};

// Sends each row once as a device and once as the administrator, and works out the audience from
// the two replies instead of reading it from the handler. A new route needs a row here, or its
// audience goes unchecked.
TEST(HTTPHandlerDeviceRoutesTest, EveryRouteKeepsItsAudience) {
    // The rows at the end show how the areas are bounded. "/v2/hostile" and "/v2/accounts" count
    // as administration although they only begin like "/v2/host" and "/v2/account", while
    // "/v2/connection", one letter short of "/v2/connections", does not. A wrong method on an
    // administration path, such as DELETE on "/v2/connections/away", is still refused to a device
    // as administration.
    const std::vector<AudienceCase> cases = {
        {"GET", "/v2/host", Who::administrator},
        {"POST", "/v2/host/stop", Who::administrator},
        {"GET", "/v2/state", Who::anyone},
        {"GET", "/v2/sync", Who::anyone},
        {"GET", "/v2/history", Who::anyone},
        {"GET", "/v2/search", Who::anyone},
        {"GET", "/v2/history/export", Who::anyone},
        {"POST", "/v2/history/export", Who::anyone},
        {"GET", "/v2/storage", Who::anyone},
        {"POST", "/v2/storage/preview", Who::anyone},
        {"POST", "/v2/storage/apply", Who::anyone},
        {"POST", "/v2/read", Who::anyone},
        {"POST", "/v2/typing", Who::anyone},
        {"POST", "/v2/active-conversation", Who::anyone},
        {"POST", "/v2/networks", Who::anyone},
        {"POST", "/v2/networks/connect", Who::anyone},
        {"POST", "/v2/networks/disconnect", Who::anyone},
        {"POST", "/v2/networks/remove", Who::anyone},
        {"POST", "/v2/networks/discover", Who::anyone},
        {"GET", "/v2/networks/icon", Who::anyone},
        {"POST", "/v2/channels/join", Who::anyone},
        {"POST", "/v2/channels/leave", Who::anyone},
        {"POST", "/v2/channels/manage", Who::anyone},
        {"POST", "/v2/channels/preview", Who::anyone},
        {"POST", "/v2/channels/reorder", Who::anyone},
        {"GET", "/v2/channels/bans", Who::anyone},
        {"GET", "/v2/channels/directory", Who::anyone},
        {"POST", "/v2/channels/directory", Who::anyone},
        {"POST", "/v2/messages/prepare", Who::anyone},
        {"POST", "/v2/messages", Who::anyone},
        {"POST", "/v2/messages/edit", Who::anyone},
        {"POST", "/v2/messages/redact", Who::anyone},
        {"POST", "/v2/messages/reaction", Who::anyone},
        {"POST", "/v2/pair", Who::device},
        {"POST", "/v2/device/name", Who::device},
        {"GET", "/v2/device/account", Who::device},
        {"GET", "/v2/device/push", Who::device},
        {"PUT", "/v2/device/push", Who::device},
        {"GET", "/v2/local-network", Who::administrator},
        {"POST", "/v2/local-network/revoke", Who::administrator},
        {"POST", "/v2/local-network/invitations", Who::administrator},
        {"POST", "/v2/local-network/disable", Who::administrator},
        {"GET", "/v2/relay-access", Who::administrator},
        {"POST", "/v2/relay-access/configure", Who::administrator},
        {"POST", "/v2/relay-access/invitations", Who::administrator},
        {"GET", "/v2/direct-access", Who::administrator},
        {"POST", "/v2/direct-access/configure", Who::administrator},
        {"POST", "/v2/direct-access/invitations", Who::administrator},
        {"GET", "/v2/connections", Who::administrator},
        {"POST", "/v2/connections/away", Who::administrator},
        {"POST", "/v2/connections/invitations", Who::administrator},
        {"GET", "/v2/connection-routes", Who::anyone},
        {"GET", "/v2/account", Who::administrator},
        {"POST", "/v2/account/prepare", Who::administrator},
        {"POST", "/v2/account/activate", Who::administrator},
        {"POST", "/v2/account/refresh", Who::administrator},
        {"POST", "/v2/account/hosted/prepare", Who::administrator},
        {"POST", "/v2/account/hosted/activate", Who::administrator},
        {"GET", "/v2/managed-dns", Who::administrator},
        {"POST", "/v2/managed-dns/configure", Who::administrator},
        {"GET", "/v2/dcc", Who::anyone},
        {"GET", "/v2/dcc/content", Who::anyone},
        {"POST", "/v2/dcc/action", Who::anyone},
        {"POST", "/v2/commands", Who::anyone},
        {"GET", "/v2/identity", Who::anyone},
        {"POST", "/v2/identity", Who::anyone},
        {"GET", "/v2/networks/settings", Who::anyone},
        {"POST", "/v2/networks/settings", Who::anyone},
        {"POST", "/v2/networks/sasl", Who::anyone},
        {"POST", "/v2/conversations/close", Who::anyone},
        {"POST", "/v2/direct-messages/open", Who::anyone},
        {"POST", "/v2/ignores", Who::anyone},
        {"POST", "/v2/ignores/action", Who::anyone},
        {"POST", "/v2/ignores/remove", Who::anyone},
        {"POST", "/v2/channels/invitations/respond", Who::anyone},
        // Paths beside the routes.
        {"GET", "/v2/host/stop", Who::administrator},
        {"GET", "/v2/hostile", Who::administrator},
        {"GET", "/v2/accounts", Who::administrator},
        {"DELETE", "/v2/connections/away", Who::administrator},
        {"GET", "/v2/connection", Who::anyone},
        {"GET", "/v2/devices", Who::anyone},
        {"GET", "/v2/device/name", Who::anyone},
    };
    // A device gets this one sentence for each administration area, also for relay, account or
    // host paths, so the reply does not depend on the area.
    const std::string administration = "Local network administration requires the local app.";
    // What the administrator is told on a device's route.
    const std::map<std::string, std::pair<int, std::string>> deviceRefusals = {
        {"/v2/pair", {404, "Pairing is available only over the encrypted local network connection."}},
        {"/v2/device/name", {403, "Device names can only be updated by the paired device."}},
        {"/v2/device/account", {403, "Paired account information requires a paired device."}},
        {"/v2/device/push", {403, "Push settings require a paired device."}},
    };
    velkin::platform::Loop loop(velkin::platform::Loop::Time::manual);
    CountingDeviceAccess access;
    access.loop = &loop;
    // Builds a new channel and handler for each request, so no reply or connection state carries
    // over, and returns the status with the error sentence for comparison.
    auto call = [&](bool administrator, const AudienceCase& c) {
        RecordingChannel channel;
        // The two kinds of handler differ in the caller they are built for. Both branches give the
        // same pointer type, which the conditional needs.
        auto handler = administrator ? std::make_unique<HTTPHandler>(loop, channel,
                                                                     HTTPHandler::Administrator{std::string(adminToken),
                                                                                                nullptr, nullptr, &access})
                                     : std::make_unique<HTTPHandler>(loop, channel, HTTPHandler::Device{nullptr, &access});
        velkin::api::HTTPRequestHead head{.method = c.method, .target = c.target};
        // The device's token need not be valid: the administration refusal has to come before the
        // token is looked at, and on other routes the controller refuses the device by its
        // default.
        head.headers = {{"Authorization", "Bearer " + std::string(administrator ? adminToken : "device-token")}};
        handler->channelReadHead(std::move(head));
        // No body is sent, even for POST, so a route that complains about its body has already let
        // the caller pass.
        handler->channelReadEnd();
        loop.runReady();
        // A reply that cannot be parsed becomes a default one, so the lambda can return a pair and
        // the loop goes on to the next row.
        auto reply = velkin::testing::parseReply(channel.written).value_or(velkin::testing::ParsedReply{});
        return std::pair{reply.status, HandlerHarness::error(reply)};
    };
    for (const auto& c : cases) {
        const auto path = c.target;
        // Status and sentence must both match. A 403 for another reason, or the controller's 401
        // for the missing token, does not mark the route as administration.
        const bool deviceRefused = call(false, c) == std::pair{403, administration};
        // Found by path alone. For GET on "/v2/device/name" the entry is found, but that method is
        // not the device's route, so the administrator's reply is expected to differ and the row
        // is listed for anyone.
        const auto refusal = deviceRefusals.find(path);
        const auto administratorReply = call(true, c);
        // The test against end() must come first, since most paths have no entry and refusal may
        // not be dereferenced for them.
        const bool administratorRefused = refusal != deviceRefusals.end() && administratorReply == refusal->second;
        // Runs for each row and skips the path's own entry: the administrator may be told a device
        // route's sentence on that route and nowhere else.
        for (const auto& [other, sentence] : deviceRefusals) {
            if (other != path) {
                EXPECT_NE(administratorReply.second, sentence.second) << c.method << " " << path;
            }
        }
        // Refused to the device means it is the administrator's, refused to the administrator
        // means it is the device's, and refused to neither means anyone's. The device's refusal
        // wins if both hold, which is why that case is checked separately below.
        const Who who = deviceRefused ? Who::administrator : administratorRefused ? Who::device : Who::anyone;
        EXPECT_EQ(who, c.who) << c.method << " " << path;
        // A route refused to both callers could be used by nobody, yet the line above would list
        // it as the administrator's.
        EXPECT_FALSE(deviceRefused && administratorRefused) << c.method << " " << path;
    }
}


// Why a device is refused is the controller's to say and what it reads the handler's: only a
// request without a place is told when to come back, and a route's own 503 is not.
TEST(HTTPHandlerDeviceRoutesTest, OnlyARequestWithoutAPlaceIsToldWhenToComeBack) {
    using velkin::api::DeviceRefusal;
    // The three cases differ in where the refusal comes from: the first two from authorize(), the
    // third from the route after the device has been let in.
    struct Case {
        std::string name;
        std::optional<DeviceRefusal> refusal;
        bool pushUnavailable;
        int status;
        std::string sentence;
        // An empty value means that the header must be absent, not merely empty.
        std::optional<std::string> retryAfter, authenticate;
    };
    // The two 503 rows are the point of the table. They share a status, but only the one without a
    // place expects "Retry-After: 1"; the 401 row expects "WWW-Authenticate: Bearer" instead.
    const std::vector<Case> cases = {
        {"no place", DeviceRefusal::noPlace, false, 503,
         "The bouncer has no room for this request now. Try again in a moment.", "1", std::nullopt},
        {"no token", DeviceRefusal::tokenRequired, false, 401, "A paired device token is required.", std::nullopt,
         "Bearer"},
        {"the route's own 503", std::nullopt, true, 503, "Push notifications are unavailable.", std::nullopt,
         std::nullopt},
    };
    velkin::platform::Loop loop(velkin::platform::Loop::Time::manual);
    for (const auto& c : cases) {
        CountingDeviceAccess access;
        access.loop = &loop;
        // Overrides the default refusal. For the third case it becomes empty, so the request
        // passes authorize() and reaches pushSettings(), which then gives its own 503.
        access.refusal = c.refusal;
        access.pushUnavailable = c.pushUnavailable;
        RecordingChannel channel;
        HTTPHandler handler(loop, channel, HTTPHandler::Device{nullptr, &access});
        handler.channelReadHead({.method = "GET", .target = "/v2/device/push", .headers = {{"Authorization", "Bearer d"}}});
        handler.channelReadEnd();
        loop.runReady();
        auto reply = velkin::testing::parseReply(channel.written);
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->status, c.status) << c.name;
        EXPECT_EQ(HandlerHarness::error(*reply), c.sentence) << c.name;
        // Both headers are checked in each case, so a header added to the wrong kind of refusal
        // fails as well as a missing one.
        EXPECT_EQ(reply->header("Retry-After"), c.retryAfter) << c.name;
        EXPECT_EQ(reply->header("WWW-Authenticate"), c.authenticate) << c.name;
    }
}

}  // namespace

// Covers the account and managed hostname routes in two passes, first with a controller and then
// with none. The count in between has to be read before the second pass could add to it.
TEST(HTTPHandlerDeviceRoutesTest, AccountAndManagedHostnameRoutesReachTheControllerOrNameTheirArea) {
    velkin::platform::Loop loop(velkin::platform::Loop::Time::manual);
    CountingDeviceAccess access;
    access.loop = &loop;
    // The controller is a parameter so that one helper serves both passes; null stands for a
    // handler that has none.
    auto send = [&](velkin::api::DeviceAccess* controller, std::string method, std::string target, std::string body) {
        RecordingChannel channel;
        HTTPHandler handler(loop, channel, HTTPHandler::Administrator{std::string(adminToken), nullptr, nullptr, controller});
        velkin::api::HTTPRequestHead head{.method = std::move(method), .target = std::move(target)};
        head.headers = {{"Authorization", "Bearer " + std::string(adminToken)}, {"Content-Type", "application/json"}};
        handler.channelReadHead(std::move(head));
        if (!body.empty()) handler.channelReadBody(body);
        handler.channelReadEnd();
        // Activation and refresh answer through futures, so their replies are written only when
        // the loop has run. For the other routes this turn changes nothing.
        loop.runReady();
        return velkin::testing::parseReply(channel.written).value_or(velkin::testing::ParsedReply{});
    };
    // Queries and bodies are ignored by the account routes.
    for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/v2/account?x=1"}, {"POST", "/v2/account/prepare"}, {"POST", "/v2/account/activate"},
             {"POST", "/v2/account/refresh"}, {"POST", "/v2/account/hosted/prepare"},
             {"POST", "/v2/account/hosted/activate"}, {"GET", "/v2/managed-dns"}})
        EXPECT_EQ(send(&access, method, target, "ignored").status, 200) << target;
    // This route does read its body, unlike the ones in the loop above, so it gets valid settings
    // here and settings without "enabled" next.
    EXPECT_EQ(send(&access, "POST", "/v2/managed-dns/configure", R"({"enabled":true,"setupCode":"c"})").status, 200);
    EXPECT_EQ(HandlerHarness::error(send(&access, "POST", "/v2/managed-dns/configure", R"({"setupCode":"c"})")),
              "Invalid JSON request or missing fields.");
    // Of the seven requests in the loop, the two GETs are answered by status methods that do not
    // count, which leaves five. The valid configuration makes six, and the one without "enabled"
    // must add nothing.
    EXPECT_EQ(access.calls, 6);

    // The sentences differ by area, and the hosted account path has one of its own although it
    // lies below "/v2/account".
    for (auto [target, sentence] : std::vector<std::pair<std::string, std::string>>{
             {"/v2/account/prepare", "Account administration requires the local app."},
             {"/v2/account/refresh", "Account administration requires the local app."},
             {"/v2/account/hosted/activate", "Hosted administration requires local access."},
             {"/v2/managed-dns/configure", "Managed hostname administration requires the local app."}}) {
        // The empty object lacks "enabled", which the hostname route would refuse with 400 if it
        // had a controller. Expecting 403 here shows that the missing controller is noticed first.
        auto refused = send(nullptr, "POST", target, "{}");
        EXPECT_EQ(refused.status, 403) << target;
        EXPECT_EQ(HandlerHarness::error(refused), sentence) << target;
    }
}

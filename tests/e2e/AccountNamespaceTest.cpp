// The account link through the real daemon, inside a private network and mount namespace:
// the account service's name resolves through a bind-mounted hosts file to loopback, where an
// HTTPS stand-in with the test authority serves the access grant on port 443.

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include <gtest/gtest.h>

#include "e2e/AccountNamespace.h"
#include "core/platform/Crypto.h"
#include "core/platform/Loop.h"
#include "core/platform/Time.h"
#include "support/AccountServiceStandIn.h"
#include "support/FakeIRCServer.h"
#include "support/InspIRCd.h"
#include "support/TempDirectory.h"

namespace {

using namespace velkin::e2e;
using velkin::testing::AccountServiceStandIn;
using velkin::testing::HTTPSStandIn;

// Takes one lease from grant to loss: activation and refresh obtain it, an overlong grant leaves
// it alone, and a 401 removes it. It expects to run inside the private namespace, since it listens
// on port 443 and relies on the bound hosts file.
void leaseThroughTheDaemon(const velkin::testing::TempDirectory& folder) {
    velkin::platform::Loop loop;
    HTTPSStandIn standIn(loop, 443);
    const auto data = folder / "data";
    const auto errors = folder / "velkin.err";
    const auto port = velkin::testing::freeLoopbackPort();
    Daemon daemon(data, port, {"SSL_CERT_FILE=" + HTTPSStandIn::authorityFile()}, errors);
    ASSERT_TRUE(daemon.listeningLine());
    AccountRoad api{loop, port, readToken(data)};

    auto [prepared, registration] = api.call("POST", "/v2/account/prepare");
    // A failed ASSERT leaves only this function; the caller looks for a fatal failure before it
    // goes on.
    ASSERT_EQ(prepared, 200) << registration;
    const std::string id(registration.at("installationId").as_string());
    const std::string token(registration.at("installationToken").as_string());

    // Activation starts the grant request; a refresh joins it and answers with the lease.
    standIn.serve("/api/installation", AccountServiceStandIn::json(200, grantFor(id, std::chrono::seconds(300))));
    // The reply is not looked at, because the refresh below reports how the shared request ended.
    api.call("POST", "/v2/account/activate");
    auto [refreshed, status] = api.call("POST", "/v2/account/refresh");
    ASSERT_EQ(refreshed, 200) << status;
    EXPECT_EQ(status.at("managed"), true);
    // Kept to show later that a refused refresh does not move the end of the lease.
    const auto expiresAt = status.at("expiresAt");
    ASSERT_FALSE(standIn.requests().empty());
    const auto& request = standIn.requests().front();
    // Host names no port because 443 is the default for HTTPS.
    EXPECT_TRUE(request.starts_with("GET /api/installation HTTP/1.1\r\nHost: accounts.example.net\r\n")) << request;
    EXPECT_NE(request.find("Authorization: Bearer " + token + "\r\n"), std::string::npos);
    EXPECT_NE(request.find("X-IRC-Installation: " + id + "\r\n"), std::string::npos);

    // A grant more than 605 s ahead is refused and the lease runs on; a 401 ends it.
    const std::string refusal = "Could not refresh Elvane access. Existing access expires when its lease ends.";
    standIn.serve("/api/installation", AccountServiceStandIn::json(200, grantFor(id, std::chrono::seconds(700))));
    auto [tooLong, tooLongError] = api.call("POST", "/v2/account/refresh");
    EXPECT_EQ(tooLong, 502);
    EXPECT_EQ(tooLongError.at("error").as_string(), refusal);
    // The end is still the one from the first grant, 300 s ahead when it was made, not the refused
    // 700 s.
    EXPECT_EQ(api.call("GET", "/v2/account").second.at("expiresAt"), expiresAt);
    standIn.serve("/api/installation", AccountServiceStandIn::json(401, "{}"));
    // Both refusals answer 502, so only the status read next tells a kept lease from a dropped
    // one.
    EXPECT_EQ(api.call("POST", "/v2/account/refresh").first, 502);
    auto [_, dropped] = api.call("GET", "/v2/account");
    EXPECT_FALSE(dropped.as_object().contains("expiresAt")) << dropped;

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
    if (::testing::Test::HasFailure()) {
        std::ifstream log(errors);
        std::cerr << log.rdbuf();
    }
}

// A hosted (server-mode) link: the grant's IRC ident reaches the networks, which reconnect
// with it.
void hostedIdentThroughTheDaemon(const velkin::testing::TempDirectory& folder) {
    velkin::platform::Loop loop;
    HTTPSStandIn standIn(loop, 443);
    velkin::testing::FakeIRCServer irc(loop);
    // A folder of its own, so the relay installation prepared by the previous scenario is not
    // found here; preparing a hosted one beside it would be refused.
    const auto data = folder / "hosted";
    const auto errors = folder / "hosted.err";
    const auto port = velkin::testing::freeLoopbackPort();
    Daemon daemon(data, port, {"SSL_CERT_FILE=" + HTTPSStandIn::authorityFile()}, errors, true,
                  {"serve", "--public-host", "bouncer.example.com", "--listen-address", "127.0.0.1", "--listen-port",
                   std::to_string(velkin::testing::freeLoopbackPort())});
    ASSERT_TRUE(daemon.listeningLine());
    AccountRoad api{loop, port, readToken(data)};

    // The network points at the fake IRC server on loopback and uses no TLS.
    const std::string body =
        R"({"host":"127.0.0.1","port":)" + std::to_string(irc.port()) + R"(,"tls":false,"nick":"velkin"})";
    auto network = velkin::testing::exchange(
        loop, port,
        "POST /v2/networks HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + api.token +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
            body);
    ASSERT_TRUE(network && network->status == 200) << (network ? network->body : "no reply");
    // A server without capabilities gets the identity at once.
    auto registration = [&irc] {
        if (!irc.waitForClient() || !irc.expectLine("CAP LS 302")) return std::optional<std::string>();
        irc.send(":irc.test 421 * CAP :Unknown command");
        return irc.expectPrefix("USER ");
    };
    auto before = registration();
    ASSERT_TRUE(before);
    // The ident from the grant must not be in use yet, or the check after activation would prove
    // nothing.
    EXPECT_FALSE(before->starts_with("USER qor42 "));

    auto [prepared, hosted] = api.call("POST", "/v2/account/hosted/prepare");
    ASSERT_EQ(prepared, 200) << hosted;
    const std::string id(hosted.at("installationId").as_string());
    // grantFor writes a relay grant; these two fields make it a hosted one with an ident.
    auto grant = bj::parse(grantFor(id, std::chrono::seconds(300))).as_object();
    grant["serviceKind"] = "hosted";
    grant["ircIdent"] = "qor42";
    // Set before activation, which asks for the grant.
    standIn.serve("/api/installation", AccountServiceStandIn::json(200, bj::serialize(grant)));
    auto [activated, status] = api.call("POST", "/v2/account/hosted/activate");
    ASSERT_EQ(activated, 200) << status;
    EXPECT_EQ(status.at("serviceKind"), "hosted");

    // No request is made to reconnect the network: the daemon has to do that by itself once the
    // grant brings a new ident.
    auto after = registration();
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->starts_with("USER qor42 ")) << *after;

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
    if (::testing::Test::HasFailure()) {
        std::ifstream log(errors);
        std::cerr << log.rdbuf();
    }
}

// A managed hostname on a manual direct host that is a public address: the service reads
// the lease, gets the address under the next revision, and the hostname then names the
// direct route; switching it off withdraws the record.
void managedHostnameThroughTheDaemon(const velkin::testing::TempDirectory& folder) {
    // Direct access listens on a local Ethernet address, never on loopback.
    ASSERT_EQ(std::system("ip link add eth0 type veth peer name peer0 && ip addr add 10.78.0.1/24 dev eth0 && "
                          "ip link set eth0 up && ip link set peer0 up"),
              0);
    velkin::platform::Loop loop;
    HTTPSStandIn standIn(loop, 443);
    const auto data = folder / "ddns";
    const auto errors = folder / "ddns.err";
    const auto port = velkin::testing::freeLoopbackPort();
    Daemon daemon(data, port, {"SSL_CERT_FILE=" + HTTPSStandIn::authorityFile()}, errors);
    ASSERT_TRUE(daemon.listeningLine());
    AccountRoad api{loop, port, readToken(data)};

    const std::string publicAddress = "93.184.216.34";
    // The daemon listens on the local address, while host is what devices are told to reach. With
    // automatic off that host is given by hand, and it is the address the managed hostname must
    // later carry.
    auto [direct, directStatus] = api.call("POST", "/v2/direct-access/configure",
                                           {{"enabled", true},
                                            {"address", "10.78.0.1"},
                                            {"host", publicAddress},
                                            {"port", 47670},
                                            {"automatic", false}});
    ASSERT_EQ(direct, 200) << directStatus;

    const std::string recordId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string ddnsToken = velkin::platform::base64URLEncode(std::string(32, 'k'));
    const bj::object setup{{"version", 1},   {"host", "accounts.example.net"}, {"port", 443},
                           {"id", recordId}, {"hostname", "home.example.org"}, {"token", ddnsToken}};
    // One lease reply; the address and its expiry are present only when asked for. In the script
    // below the revision rises by one with each change: 0 as first read, 1 after the PUT, still 1
    // on the next read, 2 after the DELETE.
    auto lease = [](std::string state, int revision, bool withAddress) {
        bj::object object{{"hostname", "home.example.org"}, {"revision", revision}, {"state", std::move(state)}};
        if (withAddress) {
            object["ipv4"] = "93.184.216.34";
            object["expiresAt"] = velkin::platform::formatMessageTime(std::chrono::system_clock::now() + std::chrono::seconds(600));
        }
        return AccountServiceStandIn::json(200, bj::serialize(object));
    };
    // Each cycle reads the lease first; the fourth reply answers the withdrawal.
    standIn.script({lease("withdrawn", 0, false), lease("active", 1, true), lease("active", 1, true),
                    lease("withdrawn", 2, false)});
    auto [configured, configuredStatus] =
        api.call("POST", "/v2/managed-dns/configure",
                 {{"enabled", true}, {"setupCode", "irc://ddns/" + velkin::platform::base64URLEncode(bj::serialize(setup))}});
    ASSERT_EQ(configured, 200) << configuredStatus;
    // The setup code contains the token, but the status must not repeat it.
    EXPECT_FALSE(bj::serialize(configuredStatus).contains(ddnsToken));

    // Runs the loop until both the read and the update have arrived, because the reply to
    // configure does not show that they were sent.
    ASSERT_TRUE(loop.runUntil([&] { return standIn.requests().size() >= 2; })) << standIn.requests().size();
    const std::string path = "/v1/ddns/hosts/" + recordId + "/lease HTTP/1.1\r\nHost: accounts.example.net\r\n";
    const auto& requests = standIn.requests();
    EXPECT_TRUE(requests[0].starts_with("GET " + path)) << requests[0];
    EXPECT_NE(requests[0].find("Authorization: Bearer " + ddnsToken + "\r\n"), std::string::npos);
    EXPECT_TRUE(requests[1].starts_with("PUT " + path)) << requests[1];
    // The service reported revision 0, so the update carries 1.
    EXPECT_TRUE(requests[1].ends_with(R"({"revision":1,"ipv4":"93.184.216.34"})")) << requests[1];
    // Read as soon as the PUT has arrived, without waiting for the active state, so the new
    // revision has to be on disk by then.
    std::ifstream saved(data / "managed-dns.json");
    const auto savedObject = bj::parse(std::string(std::istreambuf_iterator<char>(saved), {})).as_object();
    EXPECT_EQ(savedObject.at("revision"), 1);

    // The arrival of the PUT does not mean that its reply has been handled, so the status is
    // polled; an empty optional means another try.
    auto active = eventually([&]() -> std::optional<bj::value> {
        auto [status, body] = api.call("GET", "/v2/managed-dns");
        if (status == 200 && body.at("state") == "active") return body;
        return std::nullopt;
    });
    ASSERT_TRUE(active) << api.call("GET", "/v2/managed-dns").second;
    EXPECT_EQ(active->at("hostname"), "home.example.org");
    EXPECT_EQ(active->at("ipv4"), bj::value(publicAddress));
    auto [routed, routes] = api.call("GET", "/v2/connection-routes");
    ASSERT_EQ(routed, 200) << routes;
    // Compares whole objects, so a route with a further key would not match. The hostname takes
    // the place of the address, and the port stays the configured one.
    EXPECT_TRUE(std::ranges::any_of(routes.at("routes").as_array(), [](const bj::value& route) {
        return route == bj::object{{"kind", "direct"}, {"host", "home.example.org"}, {"port", 47670}};
    })) << routes;

    // Only the switch is sent; the record and token for the withdrawal come from what the daemon
    // already holds.
    auto [disabled, disabledStatus] = api.call("POST", "/v2/managed-dns/configure", {{"enabled", false}});
    ASSERT_EQ(disabled, 200) << disabledStatus;
    ASSERT_TRUE(loop.runUntil([&] { return standIn.requests().size() >= 4; }));
    EXPECT_TRUE(standIn.requests()[2].starts_with("GET " + path)) << standIn.requests()[2];
    EXPECT_TRUE(standIn.requests()[3].starts_with("DELETE " + path)) << standIn.requests()[3];
    // The read before it reported revision 1, so the withdrawal carries 2.
    EXPECT_TRUE(standIn.requests()[3].ends_with(R"({"revision":2})")) << standIn.requests()[3];
    // Polled, because the DELETE is counted on arrival, before the daemon has seen its answer.
    EXPECT_TRUE(eventually([&] { return api.call("GET", "/v2/managed-dns").second.at("state") == "off"; }))
        << api.call("GET", "/v2/managed-dns").second;

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
    if (::testing::Test::HasFailure()) {
        std::ifstream log(errors);
        std::cerr << log.rdbuf();
    }
}

TEST(AccountNamespaceTest, LeasesThroughTheRealDaemonFromTheAccountService) {
    HTTPSStandIn::authorityFile();  // made here, so that this process cleans it up
    // unshare changes the process that calls it, so the work is done in a child and the test
    // process keeps its own network and mounts.
    auto run = forkIsolated([] {
        velkin::testing::TempDirectory folder;
        if (!accountNamespace(folder)) return false;
        leaseThroughTheDaemon(folder);
        // The second scenario is left out after a fatal failure in the first; a failed EXPECT does
        // not stop it. Both share one namespace, and the first has given up port 443 by the time
        // it returns.
        if (!::testing::Test::HasFatalFailure()) hostedIdentThroughTheDaemon(folder);
        return true;
    });
    // A machine that does not allow namespaces skips the test instead of failing it.
    if (run == IsolatedRun::cannotIsolate) GTEST_SKIP() << velkin::e2e::namespaceNotMade();
    EXPECT_EQ(run, IsolatedRun::passed);
}

TEST(AccountNamespaceTest, KeepsAManagedHostnameOnTheDirectHost) {
    HTTPSStandIn::authorityFile();
    // A child of its own gives this scenario a fresh namespace, where eth0 does not exist yet and
    // port 443 is free.
    auto run = forkIsolated([] {
        velkin::testing::TempDirectory folder;
        if (!accountNamespace(folder)) return false;
        managedHostnameThroughTheDaemon(folder);
        return true;
    });
    if (run == IsolatedRun::cannotIsolate) GTEST_SKIP() << velkin::e2e::namespaceNotMade();
    EXPECT_EQ(run, IsolatedRun::passed);
}

}  // namespace

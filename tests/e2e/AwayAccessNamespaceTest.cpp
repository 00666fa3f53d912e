// The real desktop daemon and its two helper programs in a private network and mount
// namespace: the computer is 10.77.0.1 on eth0, its router 10.77.0.254 (the default
// gateway, answering PCP on 5351) and the relay, by a private /etc/hosts, a public-range
// address on the router's side where the stand-in relay listens on 443. Automatic direct
// access turns active with the router's address; a device pairs and reads its state through
// the direct listener and through the relay; switching off deletes the mapping and closes
// the listeners. Nothing leaves the namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/access/RelaySetup.h"
#include "core/platform/Crypto.h"
#include "e2e/DaemonHarness.h"
#include "support/DeviceTLSClient.h"
#include "support/RelayStandIn.h"
#include "support/TempDirectory.h"

namespace {

using namespace velkin::e2e;
using velkin::access::RelaySetup;
using velkin::testing::DeviceTLSClient;

// Exit codes of the child, kept apart from 0 and 1, which report the test's result. The script's
// own exit 77 reaches the test as 78, because each non-zero status of the script counts as a
// failed setup.
constexpr int awayCannotIsolate = 77;
constexpr int awaySetupFailed = 78;
// A fixed port will do, since the network namespace starts without other listeners.
constexpr std::uint16_t awayAdminPort = 47710;
// Must stay equal to the address that the script below gives to router0 and writes into the hosts
// file.
const std::string awayRelayAddress = "93.184.216.10";

// Takes the folder as $1. Mounts are made private first, so that binding the hosts file does not
// spread outside the namespace. Both ends of the veth pair stay in this one namespace, which is
// why a single process can be computer, router and relay.
constexpr const char* awaySetupScript = R"script(
set -u
mount --make-rprivate / || exit 77
ip link set lo up
ip link add eth0 type veth peer name router0 || exit 77
ip addr add 10.77.0.1/24 dev eth0
ip addr add 10.77.0.254/24 dev router0
ip addr add 93.184.216.10/32 dev router0
ip link set eth0 up && ip link set router0 up
ip route add default via 10.77.0.254
echo "93.184.216.10 relay.example.net" > "$1/hosts"
mount --bind "$1/hosts" /etc/hosts || exit 77
)script";

// The router: answers PCP MAP requests on 10.77.0.254:5351 with its public address
// 93.184.216.34 and the requested port and lease, and records each request's lease.
class AwayRouter {
public:
    // Leaves the outcome of the bind in bound for the test to check. The receive timeout of 20 ms
    // lets the worker notice stopping when no request comes. The thread starts last, when the
    // socket is ready.
    AwayRouter() {
        socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(5351);
        ::inet_pton(AF_INET, "10.77.0.254", &address.sin_addr);
        bound = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval tick{0, 20000};
        ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        worker = std::thread([this] { serve(); });
    }
    // The order matters: the worker must have ended before its socket is closed, or it could read
    // from a descriptor that is closed or used again.
    ~AwayRouter() {
        stopping = true;
        worker.join();
        ::close(socket);
    }
    // Returns a copy made under the lock, because the worker may be adding to the list.
    std::vector<std::uint32_t> leases() {
        std::lock_guard lock(mutex);
        return seen;
    }
    bool bound = false;

private:
    void serve() {
        while (!stopping) {
            char buffer[1100];
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            auto n = ::recvfrom(socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length);
            // A PCP MAP request is 60 bytes, a 24-byte header and 36 bytes for MAP, and starts
            // with version 2. A timeout returns -1 and also ends here, which leads back to the
            // check of stopping.
            if (n != 60 || buffer[0] != 2) continue;
            std::string reply(buffer, 60);
            // The lifetime is big-endian: 00 00 0E 10 is 3600 s. The casts to an unsigned byte
            // keep a byte above 0x7F from being sign-extended.
            auto lease = (std::uint32_t(std::uint8_t(reply[4])) << 24) | (std::uint32_t(std::uint8_t(reply[5])) << 16) |
                         (std::uint32_t(std::uint8_t(reply[6])) << 8) | std::uint8_t(reply[7]);
            {
                std::lock_guard lock(mutex);
                seen.push_back(lease);
            }
            // The response bit 0x80 together with opcode 1, MAP. The zero result code set next
            // means success.
            reply[1] = static_cast<char>(0x81);
            reply[2] = reply[3] = 0;
            reply.replace(8, 16, std::string(16, '\0'));
            // The external address as an IPv4-mapped IPv6 address: 5D B8 D8 22 is 93.184.216.34.
            // The nonce, protocol, ports and lease remain as they came in, so the requested port
            // is the one granted.
            reply.replace(44, 16, std::string("\0\0\0\0\0\0\0\0\0\0\xFF\xFF\x5D\xB8\xD8\x22", 16));
            ::sendto(socket, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
        }
    }
    int socket = -1;
    // Set by the destroying thread and read by the worker, hence atomic.
    std::atomic<bool> stopping{false};
    std::thread worker;
    // Guards seen, which the worker fills while the test reads it.
    std::mutex mutex;
    std::vector<std::uint32_t> seen;
};

// Counts the TCP listeners on a port, as text with the newline that wc adds. If the pipe cannot be
// opened the text is empty and does not equal "0\n", so it is not taken for a closed port.
std::string awayListeners(int port) {
    std::string text;
    auto command = "ss -ltnH 'sport = :" + std::to_string(port) + "' | wc -l";
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[64];
        while (auto count = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, count);
        ::pclose(pipe);
    }
    return text;
}

void runAwayRoad(const velkin::testing::TempDirectory& folder) {
    // Made before the daemon, so that the first mapping request finds a router; it is also
    // destroyed after it.
    AwayRouter router;
    ASSERT_TRUE(router.bound);
    auto setup = RelaySetup{1, std::string(RelaySetup::relayHost()), 443, "3c2b1a09-8f7e-4d6c-9b5a-4f3e2d1c0b9a",
                            velkin::platform::base64URLEncode(std::string(32, 'P')),
                            velkin::platform::base64URLEncode(std::string(32, 'C'))};
    // The stand-in relay runs on its own loop and thread: the test's calls below block.
    velkin::platform::Loop relayLoop;
    std::unique_ptr<velkin::testing::RelayStandIn> relay;
    std::atomic<std::uint16_t> relayDevicePort{0};
    std::thread relayThread([&] {
        relayLoop.execute([&] {
            relay = std::make_unique<velkin::testing::RelayStandIn>(relayLoop, setup.namespaceId, setup.publisherToken,
                                                                    awayRelayAddress, 443);
            relayDevicePort = relay->devicePort();
        });
        relayLoop.run();
    });
    // Cleans up on each way out, a failed ASSERT included; destroying a thread that is still
    // joinable would end the process. The relay is released on its own loop before that loop
    // stops. The daemon is declared later and so is gone by then.
    struct StopRelay {
        velkin::platform::Loop& loop;
        std::thread& thread;
        std::unique_ptr<velkin::testing::RelayStandIn>& relay;
        ~StopRelay() {
            loop.execute([this] { relay.reset(); });
            loop.execute([this] { loop.stop(); });
            thread.join();
        }
    } stopRelay{relayLoop, relayThread, relay};

    const auto data = folder / "data";
    Daemon daemon(data, awayAdminPort, {"SSL_CERT_FILE=" + velkin::testing::RelayStandIn::authorityFile()},
                  folder / "velkin.err");
    ASSERT_TRUE(daemon.listeningLine());
    AdministratorAPI api(awayAdminPort, readToken(data));

    auto direct = api.post("/v2/direct-access/configure",
                           bj::object{{"enabled", true}, {"address", "10.77.0.1"}, {"port", 47670}, {"automatic", true}});
    ASSERT_TRUE(direct && direct->status == 200) << (direct ? bj::serialize(direct->body) : "no reply");
    // Polled, because the mapping is obtained through an exchange with the router. A reply without
    // these keys makes at() throw, which runAwayInNamespace turns into a test failure.
    auto active = eventually([&]() -> std::optional<bj::value> {
        auto status = api.get("/v2/direct-access");
        if (status && status->body.at("mapping").at("state") == "active") return status->body;
        return std::nullopt;
    });
    ASSERT_TRUE(active) << bj::serialize(api.get("/v2/direct-access")->body);
    EXPECT_EQ(active->at("mapping").at("externalAddress"), "93.184.216.34");
    EXPECT_EQ(active->at("mapping").at("externalPort"), 47670);

    auto relayOn = api.post("/v2/relay-access/configure", bj::object{{"enabled", true}, {"setupCode", setup.code()}});
    ASSERT_TRUE(relayOn && relayOn->status == 200) << (relayOn ? bj::serialize(relayOn->body) : "no reply");
    auto online = eventually([&]() -> std::optional<bj::value> {
        auto status = api.get("/v2/relay-access");
        if (status && status->body.at("state") == "online") return status->body;
        return std::nullopt;
    });
    ASSERT_TRUE(online) << bj::serialize(api.get("/v2/relay-access")->body);

    // Requested only when mapping and relay are both up, so that the invitation can list both
    // routes.
    auto invitation = api.post("/v2/connections/invitations", bj::object{});
    ASSERT_TRUE(invitation && invitation->status == 200) << (invitation ? bj::serialize(invitation->body) : "none");
    auto invited = velkin::testing::decodeInvitation(std::string(invitation->body.at("invitation").as_string()));
    ASSERT_TRUE(invited);
    auto routes = bj::parse(invited->payload).at("routes").as_array();
    ASSERT_EQ(routes.size(), 3u) << invited->payload;
    EXPECT_EQ(routes[1], (bj::object{{"kind", "direct"}, {"host", "93.184.216.34"}, {"port", 47670}}));
    EXPECT_EQ(routes[2].at("kind"), "relay");
    // The device gets the connector token, not the publisher's.
    EXPECT_EQ(routes[2].at("credential"), bj::value(setup.connectorToken));

    // The router forwards nothing here, so the device uses the listener it maps to.
    velkin::platform::Loop loop;
    // The certificate and server name come from the invitation, so this also shows that the
    // listener presents what was promised.
    DeviceTLSClient viaDirect{loop, 47670, invited->certificateDER, invited->serverName, "10.77.0.1"};
    // The device chooses its own token when pairing and then uses it as its credential. It pairs
    // once, over the direct listener, and the same token must also work through the relay.
    auto token = velkin::platform::base64Encode(std::string(32, 'w'));
    auto body = bj::serialize(bj::object{{"secret", invited->secret},
                                         {"deviceId", "7a6b5c4d-3e2f-4a1b-8c9d-0e1f2a3b4c5d"},
                                         {"deviceName", "Phone"},
                                         {"token", token}});
    auto paired = viaDirect.request("POST", "/v2/pair", std::nullopt, body);
    ASSERT_TRUE(paired && paired->status == 200) << (paired ? paired->body : "no reply");
    auto directState = viaDirect.request("GET", "/v2/state", token);
    ASSERT_TRUE(directState);
    EXPECT_EQ(directState->status, 200) << directState->body;

    DeviceTLSClient viaRelay{loop, relayDevicePort, invited->certificateDER, invited->serverName, awayRelayAddress};
    auto relayState = viaRelay.request("GET", "/v2/state", token);
    ASSERT_TRUE(relayState);
    EXPECT_EQ(relayState->status, 200) << relayState->body;

    // Switching off: the helper deletes its mapping, and the listeners close.
    auto off = api.post("/v2/connections/away", bj::object{{"enabled", false}});
    ASSERT_TRUE(off && off->status == 200) << (off ? bj::serialize(off->body) : "no reply");
    EXPECT_EQ(off->body.at("awayEnabled"), false);
    // PCP deletes a mapping by a request with lifetime 0, so the last lease seen must be 0. The
    // empty check comes first because back() needs an element.
    EXPECT_TRUE(eventually([&] { return !router.leases().empty() && router.leases().back() == 0; }));
    EXPECT_EQ(awayListeners(47670), "0\n");
    EXPECT_EQ(off->body.at("relay").at("state"), "off");

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
}

// How the child ends: 0 once the road ran (its failures are the test's), else why it ran
// nothing. The folder is gone by the time the child exits, whichever way it ends.
int runAwayInNamespace() {
    velkin::testing::TempDirectory folder;
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        isolationFailed("unshare(CLONE_NEWNET | CLONE_NEWNS)");
        return awayCannotIsolate;
    }
    std::ofstream(folder / "setup.sh") << awaySetupScript;
    // system returns a wait status, not an exit code, hence the macros below. The script's output
    // goes to a log that is shown only on failure.
    int setup = std::system(("bash " + (folder / "setup.sh").string() + " " + folder.path().string() + " > " +
                             (folder / "setup.log").string() + " 2>&1")
                                .c_str());
    if (!WIFEXITED(setup) || WEXITSTATUS(setup) != 0) {
        std::ifstream log(folder / "setup.log");
        std::cerr << log.rdbuf();
        reportSetupLog(folder / "setup.log");
        return awaySetupFailed;
    }
    // An exception that left this function would end the child without a usable result, so it is
    // recorded as a failure.
    try {
        runAwayRoad(folder);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected reply shape: " << error.what();
    }
    if (::testing::Test::HasFailure()) {
        std::ifstream errors(folder / "velkin.err");
        std::cerr << "velkin's standard error:\n" << errors.rdbuf();
    }
    return 0;
}

// Failures recorded in the child do not reach this process, so the exit code carries the result.
// The child leaves through _exit, which keeps it from returning into the test runner and running
// its exit handlers.
TEST(AwayAccessNamespaceTest, DeviceReachesTheBouncerDirectAndThroughTheRelay) {
    forgetIsolationCause();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int ran = runAwayInNamespace();
        ::_exit(ran != 0 ? ran : ::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    // Both kinds of missing environment skip the test, each with its own reason.
    if (WEXITSTATUS(status) == awayCannotIsolate) GTEST_SKIP() << namespaceNotMade();
    if (WEXITSTATUS(status) == awaySetupFailed) GTEST_SKIP() << namespaceSetupFailed();
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// The real desktop daemon in a private network and mount namespace with two links, eth0 and
// a container bridge docker0, its own D-Bus and Avahi daemons and a TLS InspIRCd on loopback:
// nearby access opens by itself on eth0's address and is announced; devices pair through a
// combined and a nearby invitation and use the bouncer over the nearby listener; disabling
// closes and withdraws it without forgetting the devices; a lost address is noticed by the
// daemon's own periodic check. The announcement outlives a restart of avahi-daemon, and is
// made once D-Bus and Avahi start after the daemon. No multicast leaves the namespace.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "core/access/LocalNetworkController.h"
#include "core/platform/Crypto.h"
#include "e2e/DaemonHarness.h"
#include "support/DeviceTLSClient.h"
#include "support/IRCTestUser.h"
#include "support/InspIRCd.h"
#include "support/TempDirectory.h"

namespace {

using namespace velkin::e2e;
using velkin::testing::DeviceTLSClient;

constexpr int cannotIsolateHere = 77;
constexpr int setupFailedHere = 78;
constexpr std::uint16_t nearbyAdminPort = 47700;
constexpr std::uint16_t nearbyPort = 47669;
const std::string ethernetAddress = "192.168.77.2";
const std::string nearbyWaitingSentence = "Waiting for the computer's Wi-Fi or Ethernet connection.";

// Runs inside the namespace once the process entered it.
constexpr const char* nearbySetupScript = R"script(
set -u
mount --make-rprivate / && mount -t tmpfs tmpfs /run || exit 77
mkdir -p /run/dbus /run/avahi-daemon
ip link set lo up
ip link add eth0 type veth peer name peer0 || exit 77
ip link add docker0 type veth peer name dpeer0 || exit 77
ip addr add 192.168.77.2/24 dev eth0
ip addr add 172.17.0.1/16 dev docker0
for link in eth0 peer0 docker0 dpeer0; do ip link set "$link" multicast on up; done
)script";

// The system's services, after the network; the D-Bus daemon's pid is kept for the teardown.
constexpr const char* nearbyServicesScript =
    "dbus-daemon --system --fork --nopidfile --print-pid > /run/bus.pid && "
    "avahi-daemon --daemonize --no-drop-root --no-chroot --no-rlimits";

// Stops avahi-daemon, waits until it is gone (at most the minute of a stuck run), and
// starts it again.
constexpr const char* avahiRestartScript =
    "avahi-daemon --kill || exit 1; "
    "for i in $(seq 600); do avahi-daemon --check 2> /dev/null || break; sleep 0.1; done; "
    "avahi-daemon --daemonize --no-drop-root --no-chroot --no-rlimits";

// Nothing started here outlives the test.
constexpr const char* nearbyTeardownScript =
    "kill $(cat /run/avahi-daemon/pid /run/bus.pid 2>/dev/null) 2>/dev/null";

// The daemons this test starts live in /usr/sbin, which a user's PATH leaves out; for the
// forked child that starts them.
void withSystemPrograms() {
    const char* path = std::getenv("PATH");
    std::string extended = path ? path : "/usr/bin:/bin";
    if (extended.find("/usr/sbin") == std::string::npos) ::setenv("PATH", (extended + ":/usr/sbin:/sbin").c_str(), 1);
}

std::string shellOutput(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[1024];
        while (auto count = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, count);
        ::pclose(pipe);
    }
    return text;
}

// Avahi's resolved entry for the service on eth0, or nothing.
std::string resolvedAnnouncement() {
    return shellOutput("avahi-browse -rtpk _elvane._tcp 2>/dev/null | grep '^=' | grep 'eth0;IPv4' | head -n 1");
}

bool announcementGone() {
    return shellOutput("avahi-browse -tpk _elvane._tcp 2>/dev/null | grep -c '^+'") == "0\n";
}

std::string nearbyListeners() { return shellOutput("ss -ltnH 'sport = :47669' | awk '{print $4}' | tr '\\n' ' '"); }

std::string fileText(const fs::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A plain TCP connection to the nearby listener; -1 when it cannot connect.
int connectNearby() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(nearbyPort);
    ::inet_pton(AF_INET, ethernetAddress.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the daemon closed the connection (end of stream or reset).
bool closedByPeer(int fd) {
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(patience.count())) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, 0) <= 0;
}

// The daemon's open-file limit in this test: small, so that its table of connections fills
// with a few dozen.
constexpr rlim_t daemonOpenFiles = 300;

// With every place of the table taken by connections no device has authorized, a newcomer
// takes the place of the oldest of them, wherever it came from; the others keep theirs.
void theOldestGivesWayWhenEveryPlaceIsTaken() {
    const auto places = velkin::access::LocalNetworkController::unauthorizedPlaces(daemonOpenFiles) +
                        velkin::access::LocalNetworkController::maximumAuthorizedConnections;
    std::vector<int> held;
    for (std::size_t i = 0; i < places; ++i) held.push_back(connectNearby());
    EXPECT_TRUE(std::ranges::none_of(held, [](int fd) { return fd < 0; }));
    int newest = connectNearby();
    ASSERT_GE(newest, 0);
    EXPECT_TRUE(closedByPeer(held.front())) << "the oldest kept its place";
    auto stillOpen = [](int fd) {
        pollfd watched{fd, POLLIN, 0};
        return ::poll(&watched, 1, 0) == 0;
    };
    EXPECT_TRUE(std::all_of(held.begin() + 1, held.end(), stillOpen)) << "a newer held connection was closed";
    EXPECT_TRUE(stillOpen(newest)) << "the newest was refused";
    ::close(newest);
    for (int fd : held) ::close(fd);
}

// A device's identity: the token it chose and sends from then on.
struct NearbyDevice {
    std::string id;
    std::string name;
    std::string token;
};
const NearbyDevice phone{"5b2c6a9e-1f0d-4c3b-9a8e-7d6c5b4a3f21", "Phone",
                         velkin::platform::base64Encode(std::string(32, 'q'))};
const NearbyDevice tablet{"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "Tablet",
                          velkin::platform::base64Encode(std::string(32, 'r'))};

// Pairs `device` through the invitation `url`; gives the client that trusts its certificate.
std::optional<DeviceTLSClient> pairThrough(velkin::platform::Loop& loop, const std::string& url,
                                           const NearbyDevice& device) {
    auto invited = velkin::testing::decodeInvitation(url);
    if (!invited) return std::nullopt;
    DeviceTLSClient client{loop, nearbyPort, invited->certificateDER, invited->serverName, ethernetAddress};
    auto body = bj::serialize(bj::object{
        {"secret", invited->secret}, {"deviceId", device.id}, {"deviceName", device.name}, {"token", device.token}});
    auto paired = client.request("POST", "/v2/pair", std::nullopt, body);
    EXPECT_TRUE(paired && paired->status == 200) << (paired ? paired->body : "no reply");
    if (!paired || paired->status != 200) return std::nullopt;
    return client;
}

bj::value jsonOf(const std::optional<velkin::testing::ParsedReply>& reply) {
    boost::system::error_code error;
    auto value = reply ? bj::parse(reply->body, error) : bj::value();
    return error ? bj::value(reply->body) : value;
}

void announcedOnEthernet(const fs::path& data) {
    // Avahi probes the name before announcing it: about a second.
    auto found = eventually([]() -> std::optional<std::string> {
        auto entry = resolvedAnnouncement();
        if (entry.empty()) return std::nullopt;
        return entry;
    });
    auto announced = found.value_or("");
    EXPECT_NE(announced.find(";_elvane._tcp;local;"), std::string::npos) << announced;
    EXPECT_NE(announced.find(";192.168.77.2;47669;"), std::string::npos) << announced;
    EXPECT_NE(announced.find("\"version=3\""), std::string::npos) << announced;
    auto instance = announced.substr(std::min(announced.find("bouncer-"), announced.size()), 44);
    EXPECT_NE(announced.find("\"identity=" + instance + ".local\""), std::string::npos) << announced;
    EXPECT_EQ(nearbyListeners(), "192.168.77.2:47669 ");
    auto saved = fileText(data / "local-network.json");
    EXPECT_NE(saved.find(R"("enabled":true,"address":"192.168.77.2")"), std::string::npos) << saved;
    EXPECT_NE(saved.find(R"("automatic":true)"), std::string::npos) << saved;
}

// The phone adds the network, joins, sends to alice and long-polls her answer.
void chatOverNearby(velkin::platform::Loop& loop, const DeviceTLSClient& device, const velkin::testing::InspIRCd& ircd) {
    auto added = device.request("POST", "/v2/networks", phone.token,
                                bj::serialize(bj::object{{"host", "127.0.0.1"},
                                                         {"port", ircd.tlsPort()},
                                                         {"nick", "velkin"},
                                                         {"tls", true}}));
    ASSERT_TRUE(added && added->status == 200) << (added ? added->body : "no reply");
    auto networkId = std::string(jsonOf(added).at("networks").at(0).at("id").as_string());

    velkin::testing::IRCTestUser alice(loop, {.nick = "alice"});
    ASSERT_TRUE(alice.connect(ircd.port(), patience));
    ASSERT_TRUE(alice.join("#nearby", std::nullopt, patience));
    auto joined = device.request("POST", "/v2/channels/join", phone.token,
                                 bj::serialize(bj::object{{"networkId", networkId}, {"channel", "#nearby"}}));
    ASSERT_TRUE(joined && joined->status == 200) << (joined ? joined->body : "no reply");
    std::string channelId;
    auto state = jsonOf(joined);
    for (const auto& channel : state.at("networks").at(0).at("channels").as_array())
        if (channel.at("name").as_string() == "#nearby") channelId = channel.at("id").as_string();
    ASSERT_FALSE(channelId.empty()) << joined->body;
    ASSERT_TRUE(alice.waitForMessage(from("velkin", "JOIN"), patience)) << "velkin never joined";
    // Alice may see the join before the daemon has read its own, and a line goes only to a
    // joined channel.
    ASSERT_TRUE(eventually([&] {
        auto state = device.request("GET", "/v2/state", phone.token);
        if (!state || state->status != 200) return false;
        const auto body = jsonOf(state);
        for (const auto& channel : body.at("networks").at(0).at("channels").as_array())
            if (channel.at("id") == bj::value(channelId)) return channel.at("status") == bj::value("joined");
        return false;
    }));

    auto sent = device.request("POST", "/v2/messages", phone.token,
                               bj::serialize(bj::object{{"clientId", "6f1c2a4e-3b5d-4c7e-8f90-a1b2c3d4e5f6"},
                                                        {"conversationId", channelId},
                                                        {"text", "hello from the phone"}}));
    ASSERT_TRUE(sent && sent->status == 200) << (sent ? sent->body : "no reply");
    auto heard = alice.waitForMessage(
        [](const velkin::model::IRCMessage& message) {
            return message.sender() == "velkin" && message.command == "PRIVMSG" &&
                   message.parameters.back() == "hello from the phone";
        },
        patience);
    EXPECT_TRUE(heard);

    auto first = device.request("GET", "/v2/sync?conversationId=" + channelId, phone.token);
    ASSERT_TRUE(first && first->status == 200) << (first ? first->body : "no reply");
    auto cursor = std::string(jsonOf(first).at("cursor").as_string());
    // The poll parks on its own loop and thread while alice answers on this one.
    auto parkPoll = [&device, channelId](std::string cursor) {
        return std::async(std::launch::async, [&device, channelId, cursor] {
            velkin::platform::Loop deviceLoop;
            DeviceTLSClient parked{deviceLoop, device.port, device.certificateDER, device.serverName, device.host};
            return parked.request("GET", "/v2/sync?conversationId=" + channelId + "&cursor=" + cursor, phone.token);
        });
    };
    auto parked = parkPoll(cursor);
    alice.say("#nearby", "hello back, phone");
    bool received = false;
    auto deadline = Clock::now() + patience;
    while (!received && Clock::now() < deadline) {
        ASSERT_TRUE(loop.runUntil([&] { return parked.wait_for(0s) == std::future_status::ready; }, patience));
        auto reply = parked.get();
        ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
        auto body = jsonOf(reply);
        received = messageWithText(body.at("messages").as_array(), "hello back, phone") != nullptr;
        if (!received) parked = parkPoll(std::string(body.at("cursor").as_string()));
    }
    EXPECT_TRUE(received);
}

void runNearbyRoad(const velkin::testing::TempDirectory& folder) {
    velkin::testing::InspIRCd ircd({.tls = true});
    ASSERT_TRUE(ircd.start()) << "inspircd did not start; see " << ircd.logFile();
    const auto data = folder / "data";
    // This child alone: the daemon inherits the limit and cannot raise it past its hard limit.
    const rlimit openFiles{daemonOpenFiles, daemonOpenFiles};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &openFiles), 0);
    Daemon daemon(data, nearbyAdminPort, {"SSL_CERT_FILE=" + ircd.caFile().string()}, folder / "velkin.err",
                  /*allowInsecureLoopback=*/false);
    ASSERT_TRUE(daemon.listeningLine());
    ASSERT_TRUE(eventually([] { return nearbyListeners() == "192.168.77.2:47669 "; }));
    announcedOnEthernet(data);
    AdministratorAPI api(nearbyAdminPort, readToken(data));
    velkin::platform::Loop loop;

    auto combined = api.post("/v2/connections/invitations", bj::object{});
    ASSERT_TRUE(combined && combined->status == 200) << (combined ? bj::serialize(combined->body) : "no reply");
    auto combinedURL = std::string(combined->body.at("invitation").as_string());
    auto decoded = velkin::testing::decodeInvitation(combinedURL);
    ASSERT_TRUE(decoded) << combinedURL;
    auto payload = bj::parse(decoded->payload);
    EXPECT_EQ(payload.at("version"), 3);
    EXPECT_EQ(payload.at("routes"), bj::parse(R"([{"kind":"lan","host":"192.168.77.2","port":47669}])"));
    auto phoneClient = pairThrough(loop, combinedURL, phone);
    ASSERT_TRUE(phoneClient);

    auto nearby = api.post("/v2/local-network/invitations", bj::object{{"address", ethernetAddress}});
    ASSERT_TRUE(nearby && nearby->status == 200) << (nearby ? bj::serialize(nearby->body) : "no reply");
    auto nearbyURL = std::string(nearby->body.at("invitation").as_string());
    auto nearbyPayload = bj::parse(velkin::testing::decodeInvitation(nearbyURL).value().payload);
    EXPECT_EQ(nearbyPayload.at("version"), 1);
    EXPECT_EQ(nearbyPayload.at("address"), bj::value(ethernetAddress));
    ASSERT_TRUE(pairThrough(loop, nearbyURL, tablet));

    chatOverNearby(loop, *phoneClient, ircd);
    if (::testing::Test::HasFatalFailure()) return;
    auto refused = phoneClient->request("GET", "/v2/connections", phone.token);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403) << refused->body;

    // Disabling closes the listener and withdraws the announcement; the devices stay.
    auto disabled = api.post("/v2/local-network/disable", bj::object{});
    ASSERT_TRUE(disabled && disabled->status == 200);
    EXPECT_EQ(nearbyListeners(), "");
    EXPECT_TRUE(eventually([] { return announcementGone(); })) << resolvedAnnouncement();
    auto status = api.get("/v2/local-network");
    ASSERT_TRUE(status && status->status == 200);
    EXPECT_EQ(status->body.at("enabled"), false);
    const auto& devices = status->body.at("devices").as_array();
    EXPECT_EQ(devices.size(), 2u) << bj::serialize(status->body);
    EXPECT_FALSE(phoneClient->request("GET", "/v2/connection-routes?version=3", phone.token));

    // Opening again (pinned to eth0's address) lets the phone back in with its old token.
    auto reopened = api.post("/v2/local-network/invitations", bj::object{{"address", ethernetAddress}});
    ASSERT_TRUE(reopened && reopened->status == 200);
    auto routes = phoneClient->request("GET", "/v2/connection-routes?version=3", phone.token);
    ASSERT_TRUE(routes);
    EXPECT_EQ(routes->status, 200) << routes->body;
    theOldestGivesWayWhenEveryPlaceIsTaken();
    // Once they are gone, devices are served again.
    EXPECT_TRUE(eventually([&] {
        auto again = phoneClient->request("GET", "/v2/connection-routes?version=3", phone.token);
        return again && again->status == 200;
    }));

    // The address goes: the daemon's five-second check closes the listener and says why.
    ASSERT_EQ(std::system("ip addr del 192.168.77.2/24 dev eth0"), 0);
    auto waiting = eventually([&]() -> std::optional<bj::value> {
        auto reply = api.get("/v2/local-network");
        if (reply && reply->body.at("error") == bj::value(nearbyWaitingSentence)) return reply->body;
        return std::nullopt;
    });
    EXPECT_TRUE(waiting);
    EXPECT_EQ(nearbyListeners(), "");

    // It comes back: so does the listener, on the same address, at a later check.
    ASSERT_EQ(std::system("ip addr add 192.168.77.2/24 dev eth0"), 0);
    EXPECT_TRUE(eventually([] { return nearbyListeners() == "192.168.77.2:47669 "; }));
    auto back = api.get("/v2/local-network");
    ASSERT_TRUE(back && back->status == 200);
    EXPECT_TRUE(back->body.at("error").is_null()) << bj::serialize(back->body);
    auto served = phoneClient->request("GET", "/v2/connection-routes?version=3", phone.token);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200) << served->body;

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
}

// The announcement comes back after avahi-daemon restarts, which drops everything its clients
// registered; velkin may also have started before D-Bus and Avahi did.
enum class ServicesStart { beforeVelkin, afterVelkin };

void runAvahiRestartRoad(const velkin::testing::TempDirectory& folder, ServicesStart servicesStart) {
    const auto data = folder / "data";
    Daemon daemon(data, nearbyAdminPort, {}, folder / "velkin.err", /*allowInsecureLoopback=*/false);
    ASSERT_TRUE(daemon.listeningLine());
    ASSERT_TRUE(eventually([] { return nearbyListeners() == "192.168.77.2:47669 "; }));
    if (servicesStart == ServicesStart::afterVelkin) {
        ASSERT_EQ(std::system(nearbyServicesScript), 0);
    }
    announcedOnEthernet(data);
    if (::testing::Test::HasFailure()) return;

    ASSERT_EQ(std::system(avahiRestartScript), 0);
    announcedOnEthernet(data);

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitForExit(), 0);
}

// How the child ends: 0 once the road ran (its failures are the test's), else why it ran
// nothing. The folder is gone by the time the child exits, whichever way it ends.
int runInNamespace(const std::function<void(const velkin::testing::TempDirectory&)>& road,
                   ServicesStart servicesStart) {
    velkin::testing::TempDirectory folder;
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        isolationFailed("unshare(CLONE_NEWNET | CLONE_NEWNS)");
        return cannotIsolateHere;
    }
    withSystemPrograms();
    std::ofstream setupScript(folder / "setup.sh");
    setupScript << nearbySetupScript;
    if (servicesStart == ServicesStart::beforeVelkin) setupScript << nearbyServicesScript << " || exit 77\n";
    setupScript.close();
    int setup = std::system(("bash " + (folder / "setup.sh").string() + " > " + (folder / "setup.log").string() +
                             " 2>&1")
                                .c_str());
    if (!WIFEXITED(setup) || WEXITSTATUS(setup) != 0) {
        std::system(nearbyTeardownScript);
        std::cerr << fileText(folder / "setup.log");
        reportSetupLog(folder / "setup.log");
        return setupFailedHere;
    }
    // An exception must not reach the test framework in this forked copy of the test process.
    try {
        road(folder);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected reply shape: " << error.what();
    }
    std::system(nearbyTeardownScript);
    if (::testing::Test::HasFailure()) std::cerr << "velkin's standard error:\n" << fileText(folder / "velkin.err");
    return 0;
}

bool avahiAvailable() {
    return std::system("PATH=\"$PATH:/usr/sbin:/sbin\"; command -v avahi-daemon > /dev/null && "
                       "command -v avahi-browse > /dev/null && command -v dbus-daemon > /dev/null") == 0;
}

// Runs `road` in a forked child with namespaces of its own.
void runInOwnNamespace(const std::function<void(const velkin::testing::TempDirectory&)>& road,
                 ServicesStart servicesStart) {
    forgetIsolationCause();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int ran = runInNamespace(road, servicesStart);
        ::_exit(ran != 0 ? ran : ::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == cannotIsolateHere) GTEST_SKIP() << namespaceNotMade();
    if (WEXITSTATUS(status) == setupFailedHere) GTEST_SKIP() << namespaceSetupFailed();
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NearbyAnnouncementNamespaceTest, DevicesPairAndChatNearbyAndDisablingWithdrawsIt) {
    if (!avahiAvailable()) GTEST_SKIP() << "avahi-daemon, avahi-utils and dbus are needed";
    if (!velkin::testing::InspIRCd::available()) GTEST_SKIP() << "inspircd is needed";
    runInOwnNamespace(runNearbyRoad, ServicesStart::beforeVelkin);
}

TEST(NearbyAnnouncementNamespaceTest, AnnouncedAgainAfterAvahiRestarts) {
    if (!avahiAvailable()) GTEST_SKIP() << "avahi-daemon, avahi-utils and dbus are needed";
    runInOwnNamespace([](const auto& folder) { runAvahiRestartRoad(folder, ServicesStart::beforeVelkin); },
                ServicesStart::beforeVelkin);
}

TEST(NearbyAnnouncementNamespaceTest, AnnouncedOnceDBusAndAvahiStartAfterVelkin) {
    if (!avahiAvailable()) GTEST_SKIP() << "avahi-daemon, avahi-utils and dbus are needed";
    runInOwnNamespace([](const auto& folder) { runAvahiRestartRoad(folder, ServicesStart::afterVelkin); },
                ServicesStart::afterVelkin);
}

}  // namespace

// Network discovery through the real daemon, inside a private network and mount namespace:
// names resolve through a bind-mounted hosts file, the discovery domain is served by an
// HTTPS stand-in on loopback port 443 with a test authority, and a name missing from the
// hosts file is sent to a DNS server that never answers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/platform/Loop.h"
#include "e2e/DaemonHarness.h"
#include "support/HTTPSStandIn.h"
#include "support/HTTPTestClient.h"
#include "support/ScriptedFetches.h"
#include "support/TempDirectory.h"

extern char** environ;

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkin::testing::HTTPSStandIn;

// A fixed number cannot collide with another process, because the daemon listens inside the
// private network namespace.
constexpr std::uint16_t adminPort = 47668;
// The child's exit status for a skip; it has to differ from 0 and 1, which the child uses for a
// passed and a failed run.
constexpr int cannotIsolate = 77;

// A bind mount lays one existing file over another, so the target must already exist. Call it
// after isolate() has made the mounts private, or the replacement could reach the host's /etc.
bool bindOver(const fs::path& file, const std::string& target) {
    return ::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0 ||
           velkin::e2e::isolationFailed("binding a file over " + target);
}

bool isolate(const velkin::testing::TempDirectory& folder) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return velkin::e2e::isolationFailed("unshare(CLONE_NEWNET | CLONE_NEWNS)");
    // A new mount namespace can still share mount events with the one it was copied from. Without
    // this step the bind mounts below could propagate back to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return velkin::e2e::isolationFailed("making / a private mount");
    // Each stream is a temporary that closes at the end of its statement, so the contents are on
    // file before bindOver() mounts them.
    std::ofstream(folder / "hosts") << "127.0.0.1 localhost\n"
                                       "127.0.0.1 discovery.example.org irc.example.org\n"
                                       "10.1.2.3 private.example.org\n";
    // A query the silent name server leaves unanswered hangs for the longest the resolver
    // allows: five tries of 30 seconds.
    std::ofstream(folder / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
    // The hosts file is asked first and DNS second: discovery.example.org is answered from the
    // file, while hang.example.org, which has no entry, goes on to the name server.
    std::ofstream(folder / "nsswitch.conf") << "hosts: files dns\n";
    // A new network namespace starts with its loopback interface down, so it has to be brought up
    // before anything can listen on or reach 127.0.0.1.
    return bindOver(folder / "hosts", "/etc/hosts") && bindOver(folder / "resolv.conf", "/etc/resolv.conf") &&
           bindOver(folder / "nsswitch.conf", "/etc/nsswitch.conf") && velkin::e2e::loopbackInterfaceUp();
}

// A DNS server on 127.0.0.1:53 that reads queries and never answers.
class SilentNameServer {
public:
    SilentNameServer() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A constructor cannot use ASSERT, so the result is kept for the test to check.
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~SilentNameServer() { ::close(fd); }
    // Polls without taking the datagram off the socket, so once a query has arrived the answer
    // stays true. A limit of 0 ms makes it an immediate check that fits a loop condition.
    bool asked(std::chrono::milliseconds limit) const {
        pollfd waiting{fd, POLLIN, 0};
        return ::poll(&waiting, 1, static_cast<int>(limit.count())) == 1;
    }
    bool bound = false;

private:
    int fd;
};

class DiscoveryDaemon {
public:
    // A failed pipe or spawn is not reported here; it shows when listening() returns false. With
    // no pipe, output stays -1, which poll ignores until its limit; with a failed spawn, the read
    // meets the end of the pipe.
    DiscoveryDaemon(const fs::path& data, bool allowLoopback, const fs::path& log) {
        int out[2];
        // Close-on-exec keeps both original pipe ends out of the daemon. The copy that dup2 places
        // on its standard output does not carry the flag and stays open.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // Appending lets both daemon runs share one log, which runIsolated() prints as a whole
        // after a failure.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<std::string> arguments{VELKIN_BINARY, "--data-dir", data.string(), "--port",
                                           std::to_string(adminPort)};
        if (allowLoopback) arguments.emplace_back("--allow-insecure-loopback");
        // Put ahead of the inherited entries so that a lookup taking the first match, as glibc's
        // getenv does, finds the test authority even if the caller's environment sets the same
        // variable.
        std::vector<std::string> environment{"SSL_CERT_FILE=" + HTTPSStandIn::authorityFile()};
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
        // The result points into the strings' own buffers, so the vectors must stay alive and
        // unchanged until the spawn. The closing null pointer is how posix_spawn finds the end of
        // each list.
        auto pointers = [](std::vector<std::string>& texts) {
            std::vector<char*> result;
            for (auto& text : texts) result.push_back(text.data());
            result.push_back(nullptr);
            return result;
        };
        auto argv = pointers(arguments), envp = pointers(environment);
        if (::posix_spawn(&pid, VELKIN_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        output = out[0];
    }
    ~DiscoveryDaemon() {
        // Once exitWithin() has reaped the child, its pid may belong to another process, so it is
        // neither signalled nor waited for again.
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(output);
    }

    // The daemon prints one line once it listens.
    bool listening() const {
        pollfd waiting{output, POLLIN, 0};
        char byte;
        // One byte is enough to prove the line came. If the daemon exits silently, the pipe
        // reports its end, read returns 0 and the result is false without waiting out the limit.
        return ::poll(&waiting, 1, static_cast<int>(velkin::platform::Loop::stuckRunLimit.count())) == 1 &&
               ::read(output, &byte, 1) == 1;
    }

    void terminate() const { ::kill(pid, SIGTERM); }

    // The exit status within `limit`; -1 for none or a death by signal.
    int exitWithin(std::chrono::milliseconds limit) {
        // A pidfd becomes readable when the process ends, which gives the wait a time limit that
        // waitpid lacks. Polling does not reap the child, so waitpid still follows; after a
        // timeout, the destructor kills it.
        int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        pollfd waiting{handle, POLLIN, 0};
        const bool ended = handle >= 0 && ::poll(&waiting, 1, static_cast<int>(limit.count())) == 1;
        ::close(handle);
        int status = 0;
        if (!ended || ::waitpid(pid, &status, 0) != pid) return -1;
        exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid = -1;
    int output = -1;
    bool exited = false;
};

class API {
public:
    // Construct it after listening() has succeeded: the data folder starts out empty, and the
    // token file is there only once the daemon has written it.
    API(velkin::platform::Loop& loop, const fs::path& data) : loop(loop) { std::getline(std::ifstream(data / "token"), token); }

    // Kept apart from call() so that a test can send a request through a LoopbackClient and not
    // wait for the answer.
    std::string request(const std::string& method, const std::string& target, const std::string& body = "") const {
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n";
        if (!body.empty())
            text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        return text + "\r\n" + body;
    }

    // Status 0 means that no reply came. A body that is not JSON is returned as a plain string, so
    // a failed assertion can still print it.
    std::pair<int, bj::value> call(const std::string& method, const std::string& target, const std::string& body = "") {
        auto reply = velkin::testing::exchange(loop, adminPort, request(method, target, body));
        if (!reply) return {0, nullptr};
        boost::system::error_code error;
        auto value = bj::parse(reply->body, error);
        return {reply->status, error ? bj::value(reply->body) : value};
    }

private:
    velkin::platform::Loop& loop;
    std::string token;
};

std::string reply(const std::string& mediaType, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + mediaType + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

const std::string documentText =
    R"({"version":1,"name":"Example Net","icon":"/icon.png","servers":[{"host":"irc.example.org","port":6697,"tls":true}]})";

void discoverWithTheSwitch(velkin::platform::Loop& loop, HTTPSStandIn& standIn, const fs::path& data,
                           const fs::path& log) {
    // The replies are used in order: the document, its icon, then one that is held back for the
    // abandoned request.
    standIn.script({{reply("application/json", documentText)},
                    {reply("image/png", velkin::testing::iconPNG())},
                    {"", HTTPSStandIn::Reply::End::hold}});
    DiscoveryDaemon daemon(data, true, log);
    ASSERT_TRUE(daemon.listening());
    API api(loop, data);

    // The domain is sent in mixed case; the Host header checked below must carry it in lower case.
    auto [status, preview] = api.call("POST", "/v2/networks/discover", R"({"domain":"Discovery.Example.org"})");
    ASSERT_EQ(status, 200) << preview;
    EXPECT_EQ(preview.at("host"), "irc.example.org");
    ASSERT_EQ(standIn.requests().size(), 2u);
    EXPECT_NE(standIn.requests()[0].find("GET /.well-known/irc HTTP/1.1\r\nHost: discovery.example.org\r\n"),
              std::string::npos);

    // The discoveryId ties the new network to the preview, so its name and icon come from there
    // without being fetched again; the request count of 3 further down would expose another fetch.
    auto [added, snapshot] =
        api.call("POST", "/v2/networks",
                 R"({"host":"irc.example.org","port":6697,"tls":true,"nick":"velkin","discoveryId":")" +
                     std::string(preview.at("id").as_string()) + R"("})");
    ASSERT_EQ(added, 200) << snapshot;
    const std::string networkId(snapshot.at("createdNetworkId").as_string());
    auto [stateStatus, state] = api.call("GET", "/v2/state");
    ASSERT_EQ(stateStatus, 200);
    const auto& network = state.at("networks").as_array().at(0);
    EXPECT_EQ(network.at("profile").at("name"), "Example Net");
    EXPECT_EQ(network.at("profile").at("iconDigest"), preview.at("profile").at("iconDigest"));
    auto [iconStatus, icon] = api.call("GET", "/v2/networks/icon?networkId=" + networkId);
    EXPECT_EQ(iconStatus, 200);
    EXPECT_EQ(icon.at("dataURL"), preview.at("icon"));

    // The hosts file gives this name 10.1.2.3. The switch opens loopback addresses, not private
    // ones, so the refusal stands even in this run.
    auto [privateStatus, refusal] = api.call("POST", "/v2/networks/discover", R"({"domain":"private.example.org"})");
    EXPECT_EQ(privateStatus, 422) << refusal;

    {
        // The device goes away while the stand-in holds the document back.
        velkin::testing::LoopbackClient device(loop, adminPort);
        device.send(api.request("POST", "/v2/networks/discover", R"({"domain":"discovery.example.org"})"));
        ASSERT_TRUE(loop.runUntil([&] { return standIn.requests().size() == 3; }));
    }
    EXPECT_TRUE(loop.runUntil([&] { return standIn.closedByPeer() == 1; }));

    // A resolution that hangs holds nothing up at shutdown.
    SilentNameServer nameServer;
    ASSERT_TRUE(nameServer.bound);
    velkin::testing::LoopbackClient waiting(loop, adminPort);
    waiting.send(api.request("POST", "/v2/networks/discover", R"({"domain":"hang.example.org"})"));
    // The signal must not go out before the query has arrived, or the daemon might stop without a
    // lookup in progress and the check would prove nothing.
    ASSERT_TRUE(loop.runUntil([&] { return nameServer.asked(0ms); }));
    daemon.terminate();
    // Far above a stop on a loaded machine, far below the hanging query's 150 seconds.
    EXPECT_EQ(daemon.exitWithin(60s), 0);
}

void refuseLoopbackWithoutTheSwitch(velkin::platform::Loop& loop, HTTPSStandIn& standIn, const fs::path& data,
                                    const fs::path& log) {
    const auto connections = standIn.connections();
    DiscoveryDaemon daemon(data, false, log);
    ASSERT_TRUE(daemon.listening());
    API api(loop, data);
    auto [status, refusal] = api.call("POST", "/v2/networks/discover", R"({"domain":"discovery.example.org"})");
    EXPECT_EQ(status, 422) << refusal;
    EXPECT_EQ(standIn.connections(), connections);
    daemon.terminate();
    EXPECT_EQ(daemon.exitWithin(velkin::platform::Loop::stuckRunLimit), 0);
}

// How the child ends: 0 once the roads ran (their failures are the test's), else why they ran
// not. The folder is gone by the time the child exits, whichever way it ends.
int runIsolated() {
    velkin::testing::TempDirectory folder;
    if (!isolate(folder)) return cannotIsolate;
    velkin::platform::Loop loop;
    HTTPSStandIn standIn(loop, 443);
    const auto data = folder / "data";
    fs::create_directories(data);
    discoverWithTheSwitch(loop, standIn, data, folder / "velkin.log");
    // A failed ASSERT in a helper returns from that helper alone, so the fatal failure has to be
    // looked up here.
    if (!::testing::Test::HasFatalFailure()) refuseLoopbackWithoutTheSwitch(loop, standIn, data, folder / "velkin.log");
    if (::testing::Test::HasFailure()) {
        std::ifstream log(folder / "velkin.log");
        std::cerr << log.rdbuf();
    }
    return 0;
}

TEST(DiscoveryNamespaceTest, DiscoversThroughTheRealDaemonAndRefusesPrivateAddresses) {
    HTTPSStandIn::authorityFile();  // made here, so that this process cleans it up
    velkin::e2e::forgetIsolationCause();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit runs no destructors, so everything with something to clean up lives inside
        // runIsolated() and is gone when it returns.
        const int ran = runIsolated();
        ::_exit(ran != 0 ? ran : ::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == cannotIsolate) GTEST_SKIP() << velkin::e2e::namespaceNotMade();
    // The child's assertion failures stay in its own copy of the test state; its status of 1 is
    // what fails the test here.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

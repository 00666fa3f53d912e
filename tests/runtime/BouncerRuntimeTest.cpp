// The real executable, started as a child process in a temporary data directory.

#include "core/runtime/BouncerRuntime.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <fstream>
#include <csignal>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/runtime/BouncerOptions.h"
#include "core/model/NetworkConfiguration.h"
#include "core/runtime/RuntimeSecurity.h"
#include "core/store/Store.h"
#include "support/BouncerProcess.h"
#include "support/InspIRCd.h"
#include "support/TempDirectory.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkin::runtime::RuntimeSecurity;
using TemporaryDirectory = velkin::testing::TempDirectory;

namespace {

const std::string ownedSentence =
    "A bouncer already owns this data directory. Reuse it instead of starting another.";

using velkin::testing::Bouncer;

// A loopback port that nothing listens on right now.
int freePort() { return velkin::testing::freeLoopbackPort(); }

// One request to the administrator API; gives the whole reply.
std::string exchange(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t count;
        while ((count = ::read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return reply;
}

class BouncerRuntimeTest : public testing::Test {
protected:
    TemporaryDirectory temporary;
    fs::path data = temporary.path() / "data";
    std::string port = std::to_string(freePort());

    std::string listeningLine() const {
        return "velkin listening on 127.0.0.1:" + port + "; data: " + data.string() + "\n";
    }
};

TEST_F(BouncerRuntimeTest, HelpAnywherePrintsTheUsageWithoutTouchingTheDataDirectory) {
    Bouncer bouncer({"serve", "--bogus", "--data-dir", data.string(), "-h"});
    EXPECT_EQ(bouncer.wait(), 0);
    EXPECT_EQ(bouncer.output, std::string(velkin::runtime::usageText()) + "\n");
    EXPECT_TRUE(bouncer.errors.empty());
    EXPECT_FALSE(fs::exists(data));
}

TEST_F(BouncerRuntimeTest, RefusedOptionsPrintTheSentenceAndExitOne) {
    Bouncer bouncer({"desktop"});
    EXPECT_EQ(bouncer.wait(), 1);
    EXPECT_EQ(bouncer.errors, "velkin: Unknown command: desktop. Use --help for usage.\n");
    EXPECT_TRUE(bouncer.output.empty());
}

TEST_F(BouncerRuntimeTest, AdministrationCommandNeverTakesTheLock) {
    Bouncer bouncer({"status", "--data-dir", data.string(), "--port", port});
    EXPECT_EQ(bouncer.wait(), 1);
    EXPECT_TRUE(bouncer.errors.starts_with("velkin: ")) << bouncer.errors;
    EXPECT_FALSE(fs::exists(data / "bouncer.lock"));
}

TEST_F(BouncerRuntimeTest, SecondDaemonOnTheDirectoryFailsAndSignalsStopTheFirstCleanly) {
    Bouncer first({"--data-dir", data.string(), "--port", port});
    ASSERT_TRUE(first.waitForLine()) << first.output;
    EXPECT_EQ(first.output, listeningLine());
    EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(data / "history.sqlite3"));

    Bouncer second({"--data-dir", data.string(), "--port", std::to_string(freePort())});
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(second.errors, "velkin: " + ownedSentence + "\n");
    EXPECT_TRUE(second.output.empty());

    // The first keeps its lock and stops on SIGTERM; a second signal while stopping is harmless.
    EXPECT_FALSE(RuntimeSecurity::open(data));
    first.signal(SIGTERM);
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(), 0);
    EXPECT_TRUE(first.errors.empty()) << first.errors;
    EXPECT_TRUE(RuntimeSecurity::open(data));
}

TEST_F(BouncerRuntimeTest, SigintAlsoStopsTheDaemonWithStatusZero) {
    Bouncer bouncer({"--data-dir", data.string(), "--port", port, "--allow-insecure-loopback"});
    ASSERT_TRUE(bouncer.waitForLine());
    bouncer.signal(SIGINT);
    EXPECT_EQ(bouncer.wait(), 0);
}

TEST_F(BouncerRuntimeTest, StopRequestThroughTheAdministratorAPITakesTheShutdownRoad) {
    Bouncer bouncer({"--data-dir", data.string(), "--port", port});
    ASSERT_TRUE(bouncer.waitForLine());
    std::string bearer;
    {
        std::ifstream file(data / "token");
        std::getline(file, bearer);
    }
    auto status = exchange(std::stoi(port), "GET /v2/host HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + bearer +
                                                "\r\n\r\n");
    ASSERT_NE(status.find("\"canStop\":true"), std::string::npos) << status;
    auto idAt = status.find("\"instanceId\":\"") + 14;
    auto instanceId = status.substr(idAt, 36);

    std::string body = R"({"instanceId":")" + instanceId + R"("})";
    auto stop = exchange(std::stoi(port), "POST /v2/host/stop HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                              bearer + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_NE(stop.find("\"stopping\":true"), std::string::npos) << stop;
    EXPECT_EQ(bouncer.wait(), 0);
    EXPECT_TRUE(RuntimeSecurity::open(data));
}

// What a client of the running daemon meets at the edges of the administrator API.
TEST_F(BouncerRuntimeTest, RunningDaemonAnswersRefusedRequestsWithTheirStatuses) {
    Bouncer bouncer({"--data-dir", data.string(), "--port", port});
    ASSERT_TRUE(bouncer.waitForLine());
    std::string bearer;
    {
        std::ifstream file(data / "token");
        std::getline(file, bearer);
    }
    const std::string authorized = "Host: x\r\nAuthorization: Bearer " + bearer + "\r\n";
    struct Case {
        std::string request;
        std::string statusLine;
    };
    const Case cases[] = {
        {"GET /v2/host HTTP/1.1\r\n" + authorized + "\r\n", "HTTP/1.1 200"},
        {"GET /v2/host HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n\r\n", "HTTP/1.1 401"},
        {"GET /v2/host HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 401"},
        {"GET /v1/state HTTP/1.1\r\n" + authorized + "\r\n", "HTTP/1.1 426"},
        {"GET /v2/no-such-thing HTTP/1.1\r\n" + authorized + "\r\n", "HTTP/1.1 404"},
        {"POST /v2/host/stop HTTP/1.1\r\n" + authorized +
             "Content-Type: application/json\r\nContent-Length: 10000000\r\n\r\n{",
         "HTTP/1.1 413"},
    };
    for (const auto& c : cases) {
        auto reply = exchange(std::stoi(port), c.request);
        EXPECT_TRUE(reply.starts_with(c.statusLine)) << c.request << "\n---\n" << reply;
    }
    bouncer.signal(SIGTERM);
    EXPECT_EQ(bouncer.wait(), 0);
}

TEST_F(BouncerRuntimeTest, BusyAdministratorPortFailsAndLeavesTheDirectoryUnlocked) {
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

    Bouncer bouncer({"--data-dir", data.string(), "--port", std::to_string(ntohs(address.sin_port))});
    EXPECT_EQ(bouncer.wait(), 1);
    EXPECT_TRUE(bouncer.errors.starts_with("velkin: ")) << bouncer.errors;
    EXPECT_NE(bouncer.errors.find("in use"), std::string::npos) << bouncer.errors;
    EXPECT_TRUE(bouncer.output.empty());
    EXPECT_TRUE(RuntimeSecurity::open(data));
    ::close(holder);
}

// Accepts one connection on a loopback listener within the limit and gives its first line.
std::optional<std::string> firstLineOfClient(int listener, std::chrono::milliseconds limit = 20s) {
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) return std::nullopt;
    std::string received;
    while (received.find("\r\n") == std::string::npos) {
        pollfd fd{client, POLLIN, 0};
        char buffer[512];
        ssize_t count = 0;
        if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0 || (count = ::read(client, buffer, sizeof buffer)) <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(client);
    auto end = received.find("\r\n");
    if (end == std::string::npos) return std::nullopt;
    return received.substr(0, end);
}

TEST_F(BouncerRuntimeTest, EnabledSavedNetworkConnectsAtStartAndSigtermStillExitsZero) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    {
        fs::create_directories(data);
        fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
        auto store = velkin::store::Store::open((data / "history.sqlite3").string());
        ASSERT_TRUE(store) << store.error().description;
        velkin::model::NetworkConfiguration enabled;
        enabled.id = "0b5c4d0e-1f2a-4b3c-8d4e-5f6a7b8c9d0e";
        enabled.host = "127.0.0.1";
        enabled.port = ntohs(address.sin_port);
        enabled.tls = false;
        enabled.nick = "velkin";
        enabled.enabled = true;
        auto disabled = enabled;
        disabled.id = "1c6d5e1f-2a3b-4c4d-9e5f-6a7b8c9d0e1f";
        disabled.port = 1;  // would be refused at once, were it ever tried
        disabled.enabled = false;
        ASSERT_TRUE((*store)->saveNetworks({disabled, enabled}));
    }

    Bouncer bouncer({"--data-dir", data.string(), "--port", port, "--allow-insecure-loopback"});
    ASSERT_TRUE(bouncer.waitForLine()) << bouncer.errors;
    EXPECT_EQ(bouncer.output, listeningLine());
    EXPECT_EQ(firstLineOfClient(listener), "CAP LS 302");

    bouncer.signal(SIGTERM);
    EXPECT_EQ(bouncer.wait(), 0);
    EXPECT_TRUE(bouncer.errors.empty()) << bouncer.errors;
    ::close(listener);
}

}  // namespace

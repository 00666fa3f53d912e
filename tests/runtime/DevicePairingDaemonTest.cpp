// Pairing a phone with the real executable: `serve` on free loopback ports, the
// administration commands, a TLS client that trusts only the invitation's certificate, a
// restart, and `pair` drawing its code on a pseudo-terminal.

#include <filesystem>
#include <string>
#include <vector>

#include <pty.h>
#include <sys/ioctl.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/platform/Crypto.h"
#include "core/platform/Loop.h"
#include "support/BouncerProcess.h"
#include "support/DeviceTLSClient.h"
#include "support/InspIRCd.h"
#include "support/TempDirectory.h"

namespace {

using namespace std::chrono_literals;
using velkin::testing::Bouncer;
using velkin::testing::DecodedInvitation;
using velkin::testing::DeviceTLSClient;

const std::string phoneId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Thirty-two bytes give 44 base64 characters. The phone brings this token itself: pairBody()
// registers it, and the later requests present it.
const std::string phoneToken = velkin::platform::base64Encode(std::string(32, 'p'));

// A new fixture is built for each test, so a test has its own data directory and ports. The daemon
// and the commands meet because both are given the same --port and --data-dir.
class DevicePairingDaemonTest : public ::testing::Test {
protected:
    // The phone's TLS client connects to --listen-port, while --port is the one the administration
    // commands are given too. The public host name shows up in the status line; the daemon itself
    // listens on loopback.
    std::vector<std::string> serveArguments() const {
        return {"serve", "--public-host", "bouncer.example.com", "--listen-address", "127.0.0.1", "--listen-port",
                std::to_string(devicePort), "--port", std::to_string(adminPort), "--data-dir", data.path().string()};
    }
    std::vector<std::string> command(std::vector<std::string> words) const {
        words.insert(words.end(), {"--port", std::to_string(adminPort), "--data-dir", data.path().string()});
        return words;
    }
    // Runs one administration command to its end.
    Bouncer run(std::vector<std::string> words, int expectedStatus = 0) const {
        Bouncer program(command(std::move(words)));
        // EXPECT, since ASSERT returns without a value and so compiles only in void functions.
        EXPECT_EQ(program.wait(), expectedStatus) << program.errors;
        return program;
    }
    // Waits for a line from the daemon before handing it over, so that a test does not call a
    // process that is still starting.
    std::unique_ptr<Bouncer> serve() const {
        auto daemon = std::make_unique<Bouncer>(serveArguments());
        EXPECT_TRUE(daemon->waitForLine());
        return daemon;
    }

    DecodedInvitation invitation() const {
        auto pairing = run({"pair", "--json"});
        auto value = boost::json::parse(pairing.output);
        auto decoded = velkin::testing::decodeInvitation(std::string(value.at("invitation").as_string()));
        EXPECT_TRUE(decoded);
        // The expiry is told twice, in the command's JSON and inside the encoded invitation, and
        // the two must agree.
        EXPECT_EQ(std::string(value.at("expiresAt").as_string()), decoded->expiresAt);
        return *decoded;
    }

    std::string pairBody(const std::string& secret) const {
        return boost::json::serialize(boost::json::object{
            {"secret", secret}, {"deviceId", phoneId}, {"deviceName", "Phone"}, {"token", phoneToken}});
    }

    velkin::testing::TempDirectory data;
    int adminPort = velkin::testing::freeLoopbackPort();
    int devicePort = velkin::testing::freeLoopbackPort();
    velkin::platform::Loop loop;
};

TEST_F(DevicePairingDaemonTest, PairsAdministersAndKeepsItAllOverARestart) {
    auto daemon = serve();
    auto invited = invitation();
    // Built from the first invitation and kept over the restart: a request that succeeds
    // afterwards shows that the new process still presents a certificate this client accepts.
    DeviceTLSClient device{loop, static_cast<std::uint16_t>(devicePort), invited.certificateDER, invited.serverName};
    // There is no paired token yet, so none is sent; the invitation's secret in the body takes its
    // place.
    ASSERT_EQ(device.request("POST", "/v2/pair", std::nullopt, pairBody(invited.secret))->status, 200);
    auto state = device.request("GET", "/v2/state", phoneToken);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_NE(state->body.find(R"("apiVersion":2)"), std::string::npos);
    ASSERT_EQ(device.request("POST", "/v2/device/name", phoneToken, R"({"deviceName":"Kitchen"})")->status, 200);

    auto listed = run({"devices"});
    // The name is the one from the rename, not the "Phone" of the pairing request. What follows
    // "(paired " is left out of the comparison.
    EXPECT_TRUE(listed.output.starts_with(phoneId + "  Kitchen  (paired ")) << listed.output;
    EXPECT_EQ(run({"status"}).output, "Ready: bouncer.example.com:" + std::to_string(devicePort) + " (TLS)\n");
    EXPECT_EQ(run({"status", "--quiet"}).output, "");

    // A restart keeps the identity the phone pinned and the phone's pairing.
    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait(), 0);
    // The right side runs first, so the second daemon starts while the old Bouncer object still
    // exists. It is the wait above that makes sure the old process has left the ports.
    daemon = serve();
    EXPECT_EQ(device.request("GET", "/v2/state", phoneToken)->status, 200);

    EXPECT_EQ(run({"revoke", phoneId}).output, "Revoked device " + phoneId + ".\n");
    EXPECT_EQ(device.request("GET", "/v2/state", phoneToken)->status, 401);
    EXPECT_EQ(run({"devices"}).output, "No paired devices. Run `velkin pair` to add one.\n");
    auto again = run({"revoke", phoneId}, 1);
    EXPECT_EQ(again.errors, "velkin: Paired device not found.\n");
    // The hosted account subcommands: no grant is asked for, as nothing is activated.
    EXPECT_EQ(run({"hosted-status"}).output, "{\"serviceKind\":\"relay\",\"managed\":false}\n");
    EXPECT_EQ(run({"hosted-activate"}, 1).errors, "velkin: Prepare this hosted bouncer first.\n");
    auto prepared = run({"hosted-prepare"});
    EXPECT_TRUE(prepared.output.starts_with("{\"serviceKind\":\"hosted\",\"installationId\":\"")) << prepared.output;
    // Preparing twice prints the same text, installationId included, so the second run keeps the
    // first one's installation.
    EXPECT_EQ(run({"hosted-prepare"}).output, prepared.output);

    // With a device paired, a missing identity is never replaced behind its back, at any retry:
    // the start is refused with status 2, which the service's unit does not retry.
    auto fresh = invitation();
    // The revocation above left no device, and the refusal tested here is the one for a data
    // directory with a paired device.
    ASSERT_EQ(device.request("POST", "/v2/pair", std::nullopt, pairBody(fresh.secret))->status, 200);
    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait(), 0);
    std::filesystem::remove(data / "lan-identity.json");
    // Not started through serve(), which expects the line of a running daemon; this one has to end
    // by itself.
    Bouncer refused(serveArguments());
    EXPECT_EQ(refused.wait(), 2);
    EXPECT_EQ(refused.errors, "velkin: The identity for paired devices is missing; refusing to replace it silently.\n");
    EXPECT_FALSE(std::filesystem::exists(data / "lan-identity.json"));
}

// `pair` on a pseudo-terminal of the given size; its screen is read until `wanted` shows.
class TerminalPair {
public:
    TerminalPair(std::vector<std::string> arguments, unsigned short columns, unsigned short rows) {
        int slave = -1;
        winsize size{.ws_row = rows, .ws_col = columns};
        if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // All three standard streams become the slave end, so the program finds a terminal both
        // where it reads and where it writes.
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) posix_spawn_file_actions_adddup2(&actions, slave, fd);
        posix_spawn_file_actions_addclose(&actions, master);
        std::string program = VELKIN_BINARY;
        // argv holds pointers into program and arguments, so neither may be changed or destroyed
        // before posix_spawn returns.
        std::vector<char*> argv{program.data()};
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(slave);
    }
    ~TerminalPair() {
        // Once wait() has reaped the child, its number may belong to another process, which must
        // not be killed.
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(master);
    }

    // Searches everything read so far, so text split over two reads is found, and text that an
    // earlier call already read counts at once.
    bool readFor(const std::string& wanted) {
        auto deadline = std::chrono::steady_clock::now() + velkin::platform::Loop::stuckRunLimit;
        while (screen.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{master, POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) continue;
            char buffer[4096];
            auto count = ::read(master, buffer, sizeof buffer);
            // On Linux a read from the master fails once every slave end is closed, so a program
            // that has ended stops the loop before the deadline. This relies on the constructor
            // closing its own slave end.
            if (count <= 0) break;
            screen.append(buffer, static_cast<std::size_t>(count));
        }
        return screen.find(wanted) != std::string::npos;
    }

    // The exit status, or -1 when it ended by a signal.
    int wait() {
        int status = 0;
        ::waitpid(pid, &status, 0);
        exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid = -1;
    std::string screen;

private:
    int master = -1;
    bool exited = false;
};

TEST_F(DevicePairingDaemonTest, PairDrawsItsCodeOnATerminalAndRestoresTheScreenOnInterrupt) {
    if (!std::filesystem::exists("/usr/bin/qrencode")) GTEST_SKIP() << "qrencode is not installed";
    auto daemon = serve();
    TerminalPair pair(command({"pair"}), 200, 120);
    EXPECT_TRUE(pair.readFor("Press Ctrl+C after pairing.")) << pair.screen;
    EXPECT_NE(pair.screen.find("Pair Elvane using this invitation (expires "), std::string::npos);
    // Switches to the alternate screen and hides the cursor. The sequence awaited after SIGINT
    // undoes both, in reverse order.
    EXPECT_NE(pair.screen.find("\x1b[?1049h\x1b[?25l"), std::string::npos);
    EXPECT_NE(pair.screen.find("Scan in Elvane"), std::string::npos);
    EXPECT_NE(pair.screen.find("\u2588"), std::string::npos);
    ::kill(pair.pid, SIGINT);
    EXPECT_TRUE(pair.readFor("\x1b[?25h\x1b[?1049l"));
    // An interrupt is the ordinary way to leave, so the program exits with 0; death by the signal
    // would give -1 here.
    EXPECT_EQ(pair.wait(), 0);

    // Too small a terminal is told how large it must be, and nothing is drawn.
    TerminalPair small(command({"pair"}), 40, 20);
    EXPECT_TRUE(small.readFor("rows, then run pair again.")) << small.screen;
    EXPECT_NE(small.screen.find("For the scanning code, enlarge your terminal to at least "), std::string::npos);
    EXPECT_EQ(small.screen.find("\x1b[?1049h"), std::string::npos);
    EXPECT_EQ(small.wait(), 0);

    // Without a terminal the three lines are printed and the command ends at once.
    auto printed = run({"pair"});
    EXPECT_TRUE(printed.output.starts_with("Pair Elvane using this invitation (expires ")) << printed.output;
    // The heading ends in "):", an empty line follows, and the link begins the third line.
    EXPECT_NE(printed.output.find("):\n\nelvane://pair/"), std::string::npos);
}

}  // namespace

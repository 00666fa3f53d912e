// The device routes of the running daemon, reached over its loopback administrator API while
// a scripted IRC server plays the network: what the server says reaches a waiting long poll,
// and what a client sends reaches the server once.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/model/NetworkConfiguration.h"
#include "core/platform/Loop.h"
#include "core/store/Store.h"
#include "support/FakeIRCServer.h"
#include "support/HTTPTestClient.h"
#include "support/InspIRCd.h"
#include "support/TempDirectory.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child runs
// with the test's own environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using velkin::testing::ParsedReply;

// The executable as a child process; killed if the test ends before it exits.
class Daemon {
public:
    // Starts the program with its standard output on a pipe. If the pipe cannot be made, pid and
    // stdoutFd keep their -1, which the destructor and waitForListening then meet as "no child"
    // and "nothing to read".
    explicit Daemon(std::vector<std::string> arguments) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both pipe ends are close-on-exec, but the copy made by dup2 is not, so the child keeps
        // standard output and neither of the original descriptors.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string program = VELKIN_BINARY;
        // These pointers lead into program and arguments, which both outlive the spawn call. The
        // list must end with a null pointer.
        std::vector<char*> argv{program.data()};
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        // POSIX leaves pid unspecified when the spawn fails, so it is set back to -1 to keep the
        // destructor from signalling some other process.
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The parent's copy of the write end is closed by now. If it stayed open, a child that
        // died early would not show up as end of file, and the reader would wait out its whole
        // limit.
        stdoutFd = out[0];
    }
    // Once stop() has reaped the child its number may be given to another process, so the kill is
    // skipped when exited is set. The waitpid after the kill keeps a zombie from staying behind.
    ~Daemon() {
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(stdoutFd);
    }

    // Its first line of standard output: the listening line once it serves.
    bool waitForListening(std::chrono::milliseconds limit = velkin::platform::Loop::stuckRunLimit) {
        std::string output;
        // The child runs in real time, so the limit is measured on the steady clock and not on the
        // fixture's manual loop.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (output.find('\n') == std::string::npos) {
            // Worked out again on each pass, so output that arrives in pieces cannot stretch the
            // wait beyond the limit.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{stdoutFd, POLLIN, 0};
            if (left <= 0ms || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[512];
            auto count = ::read(stdoutFd, buffer, sizeof buffer);
            // Zero means that the child closed its output, usually by exiting, before it had
            // written a full line.
            if (count <= 0) return false;
            output.append(buffer, static_cast<std::size_t>(count));
        }
        return true;
    }

    // Asks the child to end and returns its exit code. The result is -1 if a signal ended it or
    // the limit passed; in the second case exited stays false and the destructor kills the child.
    int stop(std::chrono::milliseconds limit = velkin::platform::Loop::stuckRunLimit) {
        ::kill(pid, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child still runs, so the loop can look at the
        // deadline every 10 ms instead of blocking.
        while (::waitpid(pid, &status, WNOHANG) != pid) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            ::usleep(10'000);
        }
        exited = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid = -1;
    int stdoutFd = -1;
    bool exited = false;
};

class HTTPHandlerDaemonTest : public ::testing::Test {
protected:
    // Members are built in this order: the server takes the loop, and data takes its path from
    // temporary, so neither may move above what it uses.
    velkin::platform::Loop loop{velkin::platform::Loop::Time::manual};
    velkin::testing::FakeIRCServer server{loop};
    velkin::testing::TempDirectory temporary;
    std::filesystem::path data = temporary.path() / "data";
    // Chosen before the daemon starts, because the test has to pass the same number on the command
    // line and to its own clients.
    std::uint16_t port = static_cast<std::uint16_t>(velkin::testing::freeLoopbackPort());
    std::string networkId = "0b5c4d0e-1f2a-4b3c-8d4e-5f6a7b8c9d0e";
    std::string channelId = "3e2d1c0b-9a8f-4e7d-8c6b-5a4f3e2d1c0b";
    // Empty until the test has read the token file. request() reads it at the time of the call, so
    // no request may be built before that.
    std::string bearer;

    // Prepares the data directory before the daemon starts. The store handle is local, so this
    // process has let go of it by the time the daemon opens the same directory.
    void saveNetwork() {
        std::filesystem::create_directories(data);
        // Replaces whatever mode the umask left with owner-only access, 0700.
        std::filesystem::permissions(data, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
        auto store = velkin::store::Store::open((data / "history.sqlite3").string());
        ASSERT_TRUE(store) << store.error().description;
        velkin::model::NetworkConfiguration network;
        network.id = networkId;
        network.host = "127.0.0.1";
        network.port = server.port();
        network.tls = false;
        network.nick = "velkin";
        // The test sends no connect request, so the saved flag is what makes the daemon dial the
        // fake server by itself.
        network.enabled = true;
        network.channels = {velkin::model::ChannelConfiguration{channelId, "#velkin", true, std::nullopt}};
        ASSERT_TRUE((*store)->saveNetworks({network}));
    }

    // Plays the network until the daemon has registered and joined the saved channel.
    void acceptRegistration() {
        // The server offers an empty capability list, so the daemon has nothing to request and
        // should go straight to CAP END. The 001 line completes registration, and the JOIN sent
        // back carries the daemon's own nick, which is how a client learns that its join took
        // effect.
        ASSERT_TRUE(server.waitForClient());
        ASSERT_EQ(server.nextLine(), "CAP LS 302");
        server.send("CAP * LS :");
        ASSERT_TRUE(server.expectLine("CAP END"));
        server.send(":irc.test 001 velkin :Welcome");
        ASSERT_TRUE(server.expectLine("JOIN #velkin"));
        server.send(":velkin!u@h JOIN #velkin");
    }

    // Writes the request out as raw bytes. The two body headers are added only with a body, so a
    // GET ends at the blank line.
    std::string request(const std::string& method, const std::string& target, const std::string& body = {}) const {
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + bearer + "\r\n";
        if (!body.empty())
            text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        return text + "\r\n" + body;
    }

    // For requests that must succeed. Without a reply it records a failure and returns an empty
    // object, on which a later at() throws.
    boost::json::object call(const std::string& method, const std::string& target, const std::string& body = {}) {
        auto reply = velkin::testing::exchange(loop, port, request(method, target, body));
        EXPECT_TRUE(reply);
        if (!reply) return {};
        EXPECT_EQ(reply->status, 200) << method << " " << target << ": " << reply->body;
        return boost::json::parse(reply->body).as_object();
    }

    // The clientId names the send and not the text, so calling this twice with one clientId
    // produces a retry of the same message.
    std::string sendBody(const std::string& clientId, const std::string& text) const {
        return boost::json::serialize(
            boost::json::object{{"clientId", clientId}, {"conversationId", channelId}, {"text", text}});
    }
};

// Real time passes in the daemon while the test drives its server and clients from one loop, so
// the steps are ordered by what each side has been seen to do: listening, registered, joined,
// parked, woken.
TEST_F(HTTPHandlerDaemonTest, ServerLineWakesTheLongPollAndASendReachesTheServerOnce) {
    saveNetwork();
    Daemon daemon({"--data-dir", data.string(), "--port", std::to_string(port), "--allow-insecure-loopback"});
    ASSERT_TRUE(daemon.waitForListening());
    // The daemon writes this file itself, so it is read only after the listening line has
    // appeared.
    std::getline(std::ifstream(data / "token"), bearer);
    acceptRegistration();

    // Lines of the channel are stored once the daemon has seen its own join.
    bool joined = false;
    const auto giveUp = std::chrono::steady_clock::now() + velkin::platform::Loop::stuckRunLimit;
    while (!joined && std::chrono::steady_clock::now() < giveUp) {
        auto state = call("GET", "/v2/state");
        joined = state.at("networks").as_array()[0].at("channels").as_array()[0].at("status") == "joined";
        // The condition is never true, so this is a 50 ms pause during which the loop still serves
        // the fake server's connection.
        if (!joined) loop.runUntil([] { return false; }, 50ms);
    }
    ASSERT_TRUE(joined);

    // A full sync holds every committed line, while a change wakes the polls once its commit is
    // on disk: the join's own line may yet wake a poll parked on the full sync's cursor, once.
    std::string cursor(call("GET", "/v2/sync?conversationId=" + channelId).at("cursor").as_string());
    // Each try needs a new connection, because the daemon closes the old one after its reply.
    // emplace destroys the previous client before it builds the next.
    std::optional<velkin::testing::LoopbackClient> poll;
    for (int earlier = 0;; ++earlier) {
        poll.emplace(loop, port);
        poll->send(request("GET", "/v2/sync?conversationId=" + channelId + "&cursor=" + cursor));
        ASSERT_TRUE(poll->waitForConnect());
        loop.runUntil([] { return false; }, 200ms);  // the request reaches the daemon and parks
        // A connection still open after the pause has had no reply, so the poll is waiting and the
        // next line from the server will be what wakes it.
        if (!poll->closed()) break;
        auto early = velkin::testing::parseReply(poll->waitForClose());
        ASSERT_TRUE(early && early->status == 200);
        auto delta = boost::json::parse(early->body).as_object();
        const auto& lines = delta.at("messages").as_array();
        // At most one early reply is accepted, and only if all its lines are the join's. A reply
        // without lines passes as well, since all_of is true for an empty list.
        ASSERT_TRUE(earlier == 0 && std::all_of(lines.begin(), lines.end(), [](const auto& line) {
            return line.at("text") == "velkin joined #velkin";
        })) << "the poll waits for a change: " << early->body;
        // Without the newer cursor the next poll would ask again for the change it has just been
        // given and return at once.
        cursor = std::string(delta.at("cursor").as_string());
    }

    server.send(":maya!m@h PRIVMSG #velkin :hello from irc");
    auto woken = velkin::testing::parseReply(poll->waitForClose());
    ASSERT_TRUE(woken);
    ASSERT_EQ(woken->status, 200) << woken->body;
    auto delta = boost::json::parse(woken->body).as_object();
    const auto& messages = delta.at("messages").as_array();
    // Exactly one message shows that the delta starts at the cursor: the earlier join line must
    // not come back with it.
    ASSERT_EQ(messages.size(), 1u) << woken->body;
    EXPECT_EQ(messages[0].at("text"), "hello from irc");
    EXPECT_EQ(messages[0].at("sender"), "maya");
    const auto& readStates = delta.at("readStates").as_array();
    ASSERT_EQ(readStates.size(), 1u) << woken->body;
    // The same reply also has to carry the new unread state, so a client need not ask again: one
    // unread line, and the latest message is the one just delivered.
    EXPECT_EQ(readStates[0].at("conversationId"), channelId.c_str());
    EXPECT_EQ(readStates[0].at("unreadCount"), 1);
    EXPECT_EQ(readStates[0].at("latestMessageId"), messages[0].at("id"));

    const std::string clientId = "6f1c2a34-9b7d-4e21-8a55-0c3d2e1f4a6b";
    auto sent = call("POST", "/v2/messages", sendBody(clientId, "hi back"));
    EXPECT_TRUE(server.expectLine("PRIVMSG #velkin :hi back"));
    EXPECT_EQ(sent.at("delivery"), "submitted");

    // Same clientId and same text as before. The reply must describe the first message, with its
    // id, and not a second one.
    auto repeated = call("POST", "/v2/messages", sendBody(clientId, "hi back"));
    EXPECT_EQ(repeated.at("id"), sent.at("id"));
    EXPECT_EQ(repeated.at("delivery"), "submitted");
    // The next line on the wire is the next new message: the repeat wrote nothing.
    call("POST", "/v2/messages", sendBody("1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d", "second"));
    EXPECT_EQ(server.nextLine(), "PRIVMSG #velkin :second");

    auto page = call("GET", "/v2/history?conversationId=" + channelId);
    const auto& rows = page.at("messages").as_array();
    // Looked up by id because the history also holds other lines, such as the one from maya.
    auto own = std::ranges::find_if(rows, [&](const auto& row) { return row.at("id") == sent.at("id"); });
    ASSERT_NE(own, rows.end());
    EXPECT_EQ(own->at("delivery"), "submitted");

    // Zero means that the daemon handled SIGTERM and returned by itself; death by the signal would
    // give -1.
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace

#pragma once
// What the end-to-end tests share to drive the real daemon: a bounded blocking socket, the
// velkin executable as a child process, one-request administrator API calls (blocking, or
// on the test's loop beside a server scripted on it) and polling helpers. Waits are bounded
// by conditions, never by timing.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/model/IRCMessage.h"
#include "core/platform/Loop.h"
#include "support/HTTPTestClient.h"

extern char** environ;

namespace velkin::e2e {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every wait below is for a condition; this is only its ceiling for a stuck run.
constexpr auto patience = velkin::platform::Loop::stuckRunLimit;

// A blocking loopback TCP client whose every read is bounded by a deadline.
class BlockingSocket {
public:
    explicit BlockingSocket(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        isConnected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~BlockingSocket() {
        if (fd >= 0) ::close(fd);
    }
    BlockingSocket(const BlockingSocket&) = delete;
    BlockingSocket& operator=(const BlockingSocket&) = delete;

    bool connected() const { return isConnected; }

    bool write(std::string_view bytes) const {
        while (!bytes.empty()) {
            auto count = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (count <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(count));
        }
        return true;
    }

    // Everything the peer sends until it closes; none when the deadline passes first.
    std::optional<std::string> readUntilClosed(std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (fill(deadline)) {
        }
        if (!peerClosed) return std::nullopt;
        return std::exchange(buffer, {});
    }

private:
    // Reads what is there, waiting at most until the deadline; false at the end or on time-out.
    bool fill(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd waiting{fd, POLLIN, 0};
        if (left <= 0ms || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        auto count = ::read(fd, chunk, sizeof chunk);
        if (count <= 0) {
            peerClosed = true;
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(count));
        return true;
    }

    int fd;
    bool isConnected = false;
    bool peerClosed = false;
    std::string buffer;
};

// The real executable as a child process. Its standard error goes to a file so that a chatty
// daemon can never block on a full pipe the test is not reading.
class Daemon {
public:
    // `subcommand` (such as "serve" and its options) comes right after the executable.
    Daemon(const fs::path& data, std::uint16_t port, const std::vector<std::string>& extraEnvironment,
           const fs::path& errorFile, bool allowInsecureLoopback = true, const std::vector<std::string>& subcommand = {}) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        std::vector<std::string> arguments{VELKIN_BINARY};
        arguments.insert(arguments.end(), subcommand.begin(), subcommand.end());
        for (auto option : {std::string("--data-dir"), data.string(), std::string("--port"), std::to_string(port)})
            arguments.push_back(std::move(option));
        // Without it a desktop daemon opens nearby access on the machine's own network.
        if (allowInsecureLoopback) arguments.emplace_back("--allow-insecure-loopback");
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment(extraEnvironment);
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid, VELKIN_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        stdoutFd = out[0];
    }
    ~Daemon() {
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(stdoutFd);
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // The first line of standard output: the daemon prints it once it listens.
    std::optional<std::string> listeningLine() {
        auto deadline = Clock::now() + patience;
        std::string output;
        while (output.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd fd{stdoutFd, POLLIN, 0};
            if (left <= 0ms || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buffer[512];
            auto count = ::read(stdoutFd, buffer, sizeof buffer);
            if (count <= 0) return std::nullopt;
            output.append(buffer, static_cast<std::size_t>(count));
        }
        return output.substr(0, output.find('\n'));
    }

    void signal(int number) const { ::kill(pid, number); }

    // The exit status; -1 for a death by signal or no exit within the limit.
    int waitForExit() {
        auto deadline = Clock::now() + patience;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) != pid) {
            if (Clock::now() > deadline) return -1;
            // Child exit has no descriptor to poll; a short tick bounded by the deadline.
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

// One request to the administrator API on its own connection, as the API answers one
// request per connection. Gives the status and the parsed JSON body.
struct APIReply {
    int status = 0;
    bj::value body;
};

class AdministratorAPI {
public:
    AdministratorAPI(std::uint16_t port, std::string token) : port(port), token(std::move(token)) {}

    std::optional<APIReply> get(const std::string& target, std::chrono::milliseconds limit = patience) const {
        return exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n",
                        limit);
    }

    std::optional<APIReply> post(const std::string& path, const bj::value& body) const {
        auto text = bj::serialize(body);
        return exchange("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                            "\r\n\r\n" + text,
                        patience);
    }

private:
    std::optional<APIReply> exchange(const std::string& request, std::chrono::milliseconds limit) const {
        BlockingSocket socket(port);
        if (!socket.connected() || !socket.write(request)) return std::nullopt;
        auto bytes = socket.readUntilClosed(limit);
        if (!bytes) return std::nullopt;
        auto reply = velkin::testing::parseReply(*bytes);
        if (!reply) return std::nullopt;
        boost::system::error_code error;
        auto body = bj::parse(reply->body, error);
        if (error) return std::nullopt;
        return APIReply{reply->status, std::move(body)};
    }

    std::uint16_t port;
    std::string token;
};

// The administrator API on the test's own loop, for a test that scripts a server on that
// same loop (the fake IRC server): a request may stay open while the test reads the
// daemon's IRC lines and answers them, and it completes as the loop turns. Every wait is the
// loop's, bounded by its real-time limit.
class LoopAdministratorAPI {
public:
    // A request on its own connection, answered once the daemon closes it.
    class Pending {
    public:
        Pending(velkin::platform::Loop& loop, std::uint16_t port, const std::string& request)
            : client(loop, port) {
            client.send(request);
        }
        // Turns the loop until the answer is complete.
        std::optional<APIReply> finish() {
            auto reply = velkin::testing::parseReply(client.waitForClose());
            if (!reply) return std::nullopt;
            boost::system::error_code error;
            auto body = bj::parse(reply->body, error);
            if (error) return std::nullopt;
            return APIReply{reply->status, std::move(body)};
        }

    private:
        velkin::testing::LoopbackClient client;
    };

    LoopAdministratorAPI(velkin::platform::Loop& loop, std::uint16_t port, std::string token)
        : loop(loop), port(port), token(std::move(token)) {}

    std::unique_ptr<Pending> begin(const std::string& target) const {
        return std::make_unique<Pending>(
            loop, port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    }
    std::unique_ptr<Pending> begin(const std::string& path, const bj::value& body) const {
        auto text = bj::serialize(body);
        return std::make_unique<Pending>(loop, port,
                                         "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                             token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                             std::to_string(text.size()) + "\r\n\r\n" + text);
    }
    std::optional<APIReply> get(const std::string& target) const { return begin(target)->finish(); }
    std::optional<APIReply> post(const std::string& path, const bj::value& body) const {
        return begin(path, body)->finish();
    }

private:
    velkin::platform::Loop& loop;
    std::uint16_t port;
    std::string token;
};

// A line of `command` from `nick` (tags aside).
inline std::function<bool(const velkin::model::IRCMessage&)> from(std::string nick, std::string command) {
    return [nick = std::move(nick), command = std::move(command)](const velkin::model::IRCMessage& message) {
        return message.sender() == nick && message.command == command;
    };
}

// The history's line count from the storage report; -1 without one.
inline std::int64_t storedLines(const AdministratorAPI& api) {
    auto report = api.get("/v2/storage");
    if (!report || report->status != 200) return -1;
    return report->body.at("messageCount").as_int64();
}

inline std::string readToken(const fs::path& data) {
    std::string token;
    std::ifstream file(data / "token");
    std::getline(file, token);
    return token;
}

inline const bj::object* messageWithText(const bj::array& messages, const std::string& text) {
    for (const auto& message : messages)
        if (message.as_object().at("text").as_string() == text) return &message.as_object();
    return nullptr;
}

// Polls `probe` until it gives a value or the patience runs out; the API answers at once,
// so each probe is a fresh look at the daemon's state.
template <class Probe>
auto eventually(Probe probe) -> decltype(probe()) {
    auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
        if (auto value = probe()) return value;
        std::this_thread::sleep_for(20ms);
    }
    return probe();
}

// Why a forked child could not make its namespace or start what runs in it, in the words of the
// step that failed, for the parent's skip message: a file without a name, opened before the
// first fork and so shared by every child.
inline int isolationCauseFile() {
    static const int file = ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    return file;
}
// In the parent, before it forks: forgets what an earlier child said.
inline void forgetIsolationCause() {
    if (isolationCauseFile() >= 0) (void)::ftruncate(isolationCauseFile(), 0);
}
// In the child: `cause` is why it stops.
inline void reportIsolationCause(std::string_view cause) {
    if (isolationCauseFile() < 0) return;
    (void)::ftruncate(isolationCauseFile(), 0);
    (void)::pwrite(isolationCauseFile(), cause.data(), cause.size(), 0);
}
// In the child: the step that failed and errno's words; false, so that a set-up can return it.
inline bool isolationFailed(std::string_view step) {
    const int error = errno;
    reportIsolationCause(std::string(step) + ": " + std::strerror(error));
    return false;
}
// In the child: a set-up script's last line of output, which names what stopped it. Indented
// lines continue the one before (mount adds "dmesg(1) may have more information…" below its
// error), so the last line that starts at the margin is the command's own.
inline void reportSetupLog(const fs::path& log) {
    std::ifstream lines(log);
    std::string last;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.front() != ' ' && line.front() != '\t') last = line;
    reportIsolationCause(last.empty() ? "the set-up stopped without a word" : last);
}
// In the parent, once the child ended.
inline std::string isolationCause() {
    std::string cause(1024, '\0');
    const auto read = isolationCauseFile() < 0 ? -1 : ::pread(isolationCauseFile(), cause.data(), cause.size(), 0);
    cause.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    return cause.empty() ? "no cause was reported" : cause;
}

// Brings the loopback interface of a fresh network namespace up.
inline bool loopbackInterfaceUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        isolationFailed("reading the flags of lo");
        ::close(fd);
        return false;
    }
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    const bool up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0 || isolationFailed("bringing lo up");
    ::close(fd);
    return up;
}

// Why a test that makes namespaces of its own was skipped when it could not make them: as
// another user, because only root may; as root, the failed step's own words say why.
inline constexpr const char* namespaceNeedsRoot = "needs root: a network namespace of its own could not be made here";
inline std::string namespaceNotMade() {
    if (::geteuid() != 0) return std::string(namespaceNeedsRoot) + " (" + isolationCause() + ")";
    return "a network namespace of its own could not be made here: " + isolationCause();
}
// Why it was skipped when, as root, the links or services of its namespace did not start: the
// set-up's last line (its whole output is printed above).
inline std::string namespaceSetupFailed() {
    return "the namespace's links or services could not be started: " + isolationCause();
}

// How a test body run in a child process with namespaces of its own ended.
enum class IsolatedRun { passed, failed, cannotIsolate };

// Forks; the child runs `isolateAndRun`, which gives false when it could not move into its
// own namespaces (and then ran nothing). Failures of the child's body count as `failed`.
inline IsolatedRun forkIsolated(const std::function<bool()>& isolateAndRun) {
    constexpr int cannotIsolate = 77;
    forgetIsolationCause();
    const pid_t child = ::fork();
    if (child < 0) return IsolatedRun::failed;
    if (child == 0) {
        if (!isolateAndRun()) ::_exit(cannotIsolate);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return IsolatedRun::failed;
    if (WEXITSTATUS(status) == cannotIsolate) return IsolatedRun::cannotIsolate;
    return WEXITSTATUS(status) == 0 ? IsolatedRun::passed : IsolatedRun::failed;
}

}  // namespace velkin::e2e

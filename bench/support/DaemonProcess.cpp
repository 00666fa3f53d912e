/*
 * Runs a daemon binary as a child process, talks to it over loopback HTTP, and reads its memory
 * and CPU figures from Linux's /proc. Constructing a Daemon spawns the child; waitUntilReady then
 * has to succeed before call is useful, because it loads the bearer token that call sends. Each
 * request opens its own connection, which readReply closes. The /proc figures need a live child,
 * so read them before stop or kill, both of which reset pid to -1.
 */
#include "bench/support/DaemonProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/model/NetworkConfiguration.h"
#include "core/platform/ASCII.h"
#include "core/store/Store.h"

extern char** environ;

namespace velkin::bench {

namespace fs = std::filesystem;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Nearest-rank percentile with p from 0 to 1, sorting its own copy so the caller's order stays.
// For 10 values and p = 0.95, 0.95 * 9 + 0.5 = 9.05 gives index 9, the largest. An empty list
// gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

int connectLoopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Without this, Nagle's algorithm could hold back a small write until an earlier one is
    // acknowledged, adding delay to measured latencies.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE that would end the process. The descriptor stays open on
// failure.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Takes ownership of fd and closes it on success and failure alike. Reading ends at the announced
// body length, or at end of stream when the head has no Content-Length.
std::optional<HTTPReply> readReply(int fd) {
    std::string bytes;
    char buffer[65536];
    std::size_t expected = std::string::npos;
    std::size_t headEnd = std::string::npos;
    ssize_t count;
    while (bytes.size() < expected && (count = ::read(fd, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(count));
        // The search covers everything received so far, so a blank line split between two reads is
        // still found. Once it is found, the head is not parsed again.
        if (headEnd != std::string::npos || (headEnd = bytes.find("\r\n\r\n")) == std::string::npos) continue;
        const std::string head = platform::ascii::lowercased(std::string_view(bytes).substr(0, headEnd));
        // The key is 17 characters long with its leading line break, and strtoull skips the space
        // after the colon. The 4 is the blank line's length.
        if (auto field = head.find("\r\ncontent-length:"); field != std::string::npos)
            expected = headEnd + 4 + std::strtoull(head.c_str() + field + 17, nullptr, 10);
    }
    // Taken before the close and the copying of the body, so neither counts towards the reply
    // time.
    const auto complete = Clock::now();
    ::close(fd);
    // Twelve bytes just cover "HTTP/1.1 200"; the status code starts at offset 9.
    if (bytes.size() < 12 || headEnd == std::string::npos || (expected != std::string::npos && bytes.size() < expected))
        return std::nullopt;
    return HTTPReply{std::atoi(bytes.c_str() + 9), bytes.substr(headEnd + 4), complete};
}

std::string requestText(const std::string& method, const std::string& target, const std::string& token,
                        const std::string& body) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                       "\r\nConnection: close\r\n";
    // A POST with an empty body still announces a length of 0.
    if (!body.empty() || method == "POST")
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// Empty when connecting, sending or reading a complete reply fails. An HTTP error status still
// comes back as a reply.
std::optional<HTTPReply> request(std::uint16_t port, const std::string& method, const std::string& target,
                                 const std::string& token, const std::string& body) {
    int fd = connectLoopback(port);
    if (fd < 0) return std::nullopt;
    if (!writeAll(fd, requestText(method, target, token, body))) {
        ::close(fd);
        return std::nullopt;
    }
    return readReply(fd);
}

fs::path makeDataDirectory(const fs::path& root, const std::string& name) {
    auto data = root / name;
    fs::create_directories(data);
    // Replaces whatever the umask left, so only the owner has access.
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    return data;
}

bool saveNetworks(const fs::path& data, const std::vector<model::NetworkConfiguration>& networks) {
    auto store = store::Store::open((data / "history.sqlite3").string());
    if (!store) return false;
    return bool((*store)->saveNetworks(networks));
}

Daemon::Daemon(const fs::path& data, std::uint16_t port, const Options& options) : data(data), port(port) {
    spawn(options);
}

Daemon::Daemon(const fs::path& data, std::uint16_t port, const std::string& binary) : data(data), port(port) {
    spawn(Options{.binary = binary});
}

Daemon::~Daemon() { stop(); }

void Daemon::spawn(const Options& options) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy dup2 puts on its standard
    // output lacks the flag and survives.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (!options.errorFile.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.errorFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> arguments{options.binary};
    arguments.insert(arguments.end(), options.subcommand.begin(), options.subcommand.end());
    for (auto option : {std::string("--data-dir"), data.string(), std::string("--port"), std::to_string(port)})
        arguments.push_back(std::move(option));
    if (options.allowInsecureLoopback) arguments.emplace_back("--allow-insecure-loopback");
    // These pointers lead into the strings of arguments, so that vector must be complete before
    // this point and unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    started = Clock::now();
    if (posix_spawn(&pid, options.binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    stdoutFd = out[0];
}

// The first complete line on the child's standard output counts as ready. Polling in 100 ms slices
// lets a silent child still reach the deadline check. End of stream, as when the child exits
// early, gives an empty result.
std::optional<double> Daemon::waitUntilReady(std::chrono::milliseconds limit) {
    std::string output;
    auto deadline = Clock::now() + limit;
    while (output.find('\n') == std::string::npos) {
        if (Clock::now() > deadline) return std::nullopt;
        pollfd fd{stdoutFd, POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0) continue;
        char buffer[1024];
        auto count = ::read(stdoutFd, buffer, sizeof buffer);
        if (count <= 0) return std::nullopt;
        output.append(buffer, static_cast<std::size_t>(count));
    }
    // Measured before the token file is read, to leave that out of the startup time.
    double elapsed = millisecondsSince(started);
    std::ifstream file(data / "token");
    std::getline(file, token);
    return elapsed;
}

// Waits without a limit for the child to exit after SIGTERM. The pid guard makes repeated calls
// harmless, including the destructor's after kill, and keeps a negative pid from signalling other
// processes.
void Daemon::stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    ::close(stdoutFd);
}

void Daemon::kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
    ::close(stdoutFd);
}

double Daemon::residentMB() const { return statusField("VmRSS:") / 1024.0; }
double Daemon::peakResidentMB() const { return statusField("VmHWM:") / 1024.0; }

double Daemon::cpuSeconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The process name sits in parentheses and may itself hold spaces or parentheses, so counting
    // starts after the last one, at field 3. Fields 14 and 15 are user and system time in clock
    // ticks.
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14 || index == 15) ticks += std::stod(field);
        if (index == 15) break;
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Sums nanoseconds on the CPU over the threads alive now, finer than clock ticks; threads that
// have exited are not included.
double Daemon::runSeconds() const {
    double total = 0;
    std::error_code ignored;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double running = 0;
        if (schedstat >> running) total += running / 1e9;
    }
    return total;
}

// The second schedstat number is time spent runnable but waiting for a CPU.
double Daemon::runQueueSeconds() const {
    double total = 0;
    std::error_code ignored;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream schedstat(task.path() / "schedstat");
        double running = 0, waiting = 0;
        if (schedstat >> running >> waiting) total += waiting / 1e9;
    }
    return total;
}

std::optional<HTTPReply> Daemon::call(const std::string& method, const std::string& target, const std::string& body) {
    return request(port, method, target, token, body);
}

// The number is in kB and stod stops before the unit: "VmRSS: 20480 kB" gives 20480, which
// residentMB turns into 20. A missing field gives 0.
double Daemon::statusField(const std::string& name) const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(name)) return std::stod(line.substr(name.size()));
    return 0;
}

}  // namespace velkin::bench

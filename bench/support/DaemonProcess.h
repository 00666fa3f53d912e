// The real daemon driven from a benchmark: the executable as a child process in a data
// directory of its own, its administrator token, one-request calls to the administrator API
// over plain loopback HTTP, and what /proc says of its CPU time and memory.

#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::model {
struct NetworkConfiguration;
}

namespace velkin::bench {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start);
// The value at `p` (0 to 1) of the sorted values; 0 for none.
double percentile(std::vector<double> values, double p);

// A connected TCP socket to 127.0.0.1:`port` with Nagle off, or -1.
int connectLoopback(std::uint16_t port);
bool writeAll(int fd, std::string_view bytes);

struct HTTPReply {
    int status = 0;
    std::string body;
    Clock::time_point complete;  // when its last byte was read
};

// Reads one reply and closes `fd`. The reply is complete with its Content-Length bytes of
// body, before the close may reach us.
std::optional<HTTPReply> readReply(int fd);
std::string requestText(const std::string& method, const std::string& target, const std::string& token,
                        const std::string& body = {});
// One request on its own connection; the daemon closes it after the reply.
std::optional<HTTPReply> request(std::uint16_t port, const std::string& method, const std::string& target,
                                 const std::string& token, const std::string& body = {});

// A data directory of the daemon's own user only, as the daemon requires.
std::filesystem::path makeDataDirectory(const std::filesystem::path& root, const std::string& name);
// Saves networks through the store into the data directory's history file, before the
// daemon starts there.
bool saveNetworks(const std::filesystem::path& data, const std::vector<model::NetworkConfiguration>& networks);

class Daemon {
public:
    struct Options {
        std::string binary;
        // Comes right after the executable ("serve" and its options).
        std::vector<std::string> subcommand;
        bool allowInsecureLoopback = true;
        // Where the daemon's standard error goes; empty leaves it on the benchmark's.
        std::filesystem::path errorFile;
    };

    Daemon(const std::filesystem::path& data, std::uint16_t port, const Options& options);
    // The desktop daemon with loopback access allowed and standard error inherited.
    Daemon(const std::filesystem::path& data, std::uint16_t port, const std::string& binary);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Waits for the listening line: the daemon is ready. Gives the time since the spawn and
    // reads the administrator token.
    std::optional<double> waitUntilReady(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // SIGTERM and waits for the exit.
    void stop();
    // SIGKILL and waits: for a daemon whose loop may be stuck far longer than we wait.
    void kill();
    bool running() const { return pid > 0; }
    pid_t processId() const { return pid; }

    // Resident memory in MB, from /proc.
    double residentMB() const;
    double peakResidentMB() const;
    // User and system CPU seconds so far, in clock ticks (every thread, the ended ones too).
    double cpuSeconds() const;
    // CPU seconds its live threads ran so far, to the nanosecond (/proc/<pid>/task/*/schedstat).
    double runSeconds() const;
    // Seconds the daemon's threads spent runnable but waiting for a CPU, so far: on a shared
    // machine the part of the wall time that is neither its own work nor its disk waits.
    double runQueueSeconds() const;

    std::optional<HTTPReply> call(const std::string& method, const std::string& target, const std::string& body = {});

    const std::filesystem::path data;
    const std::uint16_t port;
    std::string token;

private:
    void spawn(const Options& options);
    double statusField(const std::string& name) const;

    pid_t pid = -1;
    int stdoutFd = -1;
    Clock::time_point started;
};

}  // namespace velkin::bench

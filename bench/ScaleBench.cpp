// Costs that grow with the work, end to end: the real daemon (Release) in a temporary data
// directory, driven through its administrator API and a scripted IRC server on loopback
// (bench/support/ScriptedIRCServer), each dimension at 1x, 10x and, when asked, 100x.
//
// For every phase of work it prints the longest stall of the daemon's loop (a cheap
// administrator request, GET /v2/identity, made every 10 ms during the work: its longest
// round trip), the daemon's CPU per unit of work (its threads' run time from
// /proc/<pid>/task/*/schedstat) and its resident memory per unit (VmRSS growth over the
// phase), then a table of every phase and the growth of each cost from one scale to the next.
// It never fails on timing.
//
// Usage: ScaleBench [--only DIMENSION[,DIMENSION...]] [--max-scale 1|10|100] [--scales 1,10,100]
//                   [--phase-limit SECONDS] [--perf DIRECTORY] [--perf-call-graph fp|dwarf]
//                   [--seed-dir DIRECTORY]
//
// Dimensions (1x sizes; 10x and 100x multiply the first figure):
//   networks  10 networks configured, connected and joined to a channel each; 10 lines in each
//   channels  50 channels of one network joined; 10 lines in each; 10 s of the background WHOX
//             refreshes; 10 quits of members who sit in every channel; 100 private partners
//             who sit in every channel; 10 s of refreshes again; 10 quits and 10 nickname
//             changes of partners
//   members   one channel of 5,000 members: its NAMES burst, its WHOX refresh, 1,000
//             joins, nickname changes, parts and quits, and the member list a device reads
//   private   100 private conversations opened by lines from new nicknames; then, 100 each,
//             lines from partners, joins, nickname changes and quits of partners, and 1,000
//             MONITOR replies about them
//   devices   1 paired device (server mode) with a parked /v2/sync poll, woken by one line;
//             the device listener admits 64 connections, so beyond 64 polls the rest park on
//             the administrator connection
//   history   1,000,000 stored lines written straight into the file: start-up to ready, the
//             first page after start-up, a page, a two-word search, a retention preview
//             (100x is not run: it would take some 50 GB)
//   ignores   a flood of 20,000 channel lines with 13 ignore rules and 3 highlight words
//             (10x: 128 rules and 32 words, both the limits, so no 100x), beside a run with none
//
// --max-scale (default 10) runs the scales up to it; --scales runs the ones listed alone.
// --phase-limit (default 120) ends a phase that takes longer: its daemon is killed, the phase
// is reported as not finished and the dimension's later phases at that scale are skipped.
// --perf records each phase with `perf record --call-graph fp -p <daemon>` (that is, -g) into
// DIRECTORY; --perf-call-graph dwarf unwinds through code built without frame pointers.
// --seed-dir keeps the written histories there and takes them from there when they exist.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "bench/support/DaemonProcess.h"
#include "bench/support/HistorySeed.h"
#include "bench/support/ScriptedIRCServer.h"
#include "core/access/LocalNetworkRegistry.h"
#include "core/model/NetworkConfiguration.h"
#include "core/platform/Crypto.h"
#include "core/store/Store.h"
#include "support/InspIRCd.h"
#include "support/TempDirectory.h"

// Starts daemons over seeded data directories, drives work into them and turns each phase into a
// Row. A dimension function prepares its data, then calls measure() for work with a deadline and
// timeRequest() for repeated requests; both print the row and append it to the global rows, from
// which printSummary() builds its tables. main() has to measure the empty daemon first, because
// emptyDaemonResidentMB and probeRequestCPUSeconds enter the figures of later phases. Within a
// dimension the order of phases matters: later ones use the nicknames, channels and conversations
// earlier ones left. When measure() reports an unfinished phase its daemon has been killed, so the
// function returns.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using velkin::bench::Clock;
using velkin::bench::Daemon;
using velkin::bench::millisecondsSince;
using velkin::bench::percentile;
using velkin::bench::ScriptedIRCServer;

// The order here is the order of the run. parse() checks --only against this list, and main()
// looks each name up in its map with at(), which throws for a missing key, so a new dimension has
// to be added in both places.
const std::vector<std::string> allDimensions = {"networks", "channels", "members", "private",
                                                "devices",  "history",  "ignores"};

// parse() fills everything but root. An empty `only` selects every dimension, and a `scales` that
// is not empty makes scalesFor() disregard maxScale.
struct Settings {
    std::set<std::string> only;
    int maxScale = 10;
    std::set<int> scales;  // --scales: these alone
    // Given to each phase afresh: measure() adds it to the phase's own start time, so it does not
    // bound the whole run.
    std::chrono::seconds phaseLimit{120};
    // Empty turns recording off: PerfRecording then returns before it spawns anything or waits.
    fs::path perfDirectory;
    std::string perfCallGraph = "fp";
    fs::path seedDirectory;
    // Set by main() from its temporary directory after parsing. The data directories of all
    // dimensions are made under it.
    fs::path root;
};

std::string newID() { return velkin::platform::UUID::random().lowercase(); }

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Rounds to a whole number, then inserts commas from the right so that earlier insertions do not
// shift the positions still to come. 1234567 has 7 digits: a comma goes in at 4, then at 1, giving
// 1,234,567. With a minus sign the loop stops at position 1, so -123 does not become -,123.
std::string withCommas(double value) {
    auto text = std::to_string(static_cast<long long>(std::llround(value)));
    for (int at = static_cast<int>(text.size()) - 3; at > (text[0] == '-' ? 1 : 0); at -= 3)
        text.insert(static_cast<std::size_t>(at), ",");
    return text;
}

// ---- Figures ----------------------------------------------------------------------------

struct Row {
    std::string dimension;
    int scale = 1;
    std::string phase;
    // The divisor of both per-unit figures. It counts what the cost is expected to grow with,
    // which is not always the number of lines sent: 10 quits seen in 50 channels are 500
    // memberships.
    double units = 0;
    std::string unit;
    bool finished = true;
    // In rows from timeRequest() and for the start-up row this is the median of the runs, not
    // their total.
    double wallMs = 0;
    // The probe's longest round trip, or the longest single request where timeRequest() ran
    // without a probe.
    double stallMs = 0;
    int stallsOver50 = 0;
    // For measure() the CPU of the whole phase less the probe's share; for timeRequest() the CPU
    // of one request, averaged over the runs.
    double cpuSeconds = 0;
    // Filled in by measure() alone. It can be negative when the daemon gave memory back during the
    // phase, which is why printRow() prints the per-unit figure with its sign.
    double residentDeltaMB = 0;
    bool memoryPerUnit = false;  // whether the work leaves something held per unit
    std::string note;

    // 0.5 s of CPU over 100 units gives 5,000 µs per unit. Zero units give 0 rather than a
    // division by zero.
    double cpuPerUnitMicroseconds() const { return units > 0 ? cpuSeconds * 1e6 / units : 0; }
    // 10 MB more over 5,000 members gives 10 * 1024 / 5000, about 2.05 kB per member.
    double residentPerUnitKB() const { return units > 0 ? residentDeltaMB * 1024 / units : 0; }
};

// In the order the phases ran, which is also the order of the phases in the summary. Unfinished
// phases are kept too, so that the summary can mark them.
std::vector<Row> rows;
// An idle daemon without networks, measured once: what a dimension's daemon holds beyond it.
double emptyDaemonResidentMB = 0;
// The daemon's CPU for one request of the stall probe, measured once on the idle daemon and
// taken off each phase's CPU: at 100 requests a second it would otherwise weigh on short
// phases of little work.
double probeRequestCPUSeconds = 0;

// Picks the unit by size so that costs far apart stay readable: 12,345 becomes "12.3 ms", 250
// becomes "250 µs", 2.5 becomes "2.5 µs" and 0.25 becomes "250.00 ns". A CPU figure clamped to
// zero after the probe's share was taken off shows as "0.00 ns".
std::string cpuText(double microseconds) {
    char text[64];
    if (microseconds >= 10'000) std::snprintf(text, sizeof text, "%.1f ms", microseconds / 1000);
    else if (microseconds >= 100) std::snprintf(text, sizeof text, "%.0f µs", microseconds);
    else if (microseconds >= 1) std::snprintf(text, sizeof text, "%.1f µs", microseconds);
    else std::snprintf(text, sizeof text, "%.2f ns", microseconds * 1000);
    return text;
}

// Two decimals below 10 ms, where fractions matter, and none from there on: 9.5 gives "9.50" and
// 250.4 gives "250".
std::string millisecondsText(double milliseconds) {
    char text[64];
    std::snprintf(text, sizeof text, milliseconds < 10 ? "%.2f" : "%.0f", milliseconds);
    return text;
}

// A phase that was cut short may have been in the middle of its worst stall, so the longest one
// seen is just a lower bound and is marked ">=".
std::string stallText(const Row& row) { return (row.finished ? "" : ">= ") + millisecondsText(row.stallMs) + " ms"; }

void printRow(const Row& row) {
    std::printf("%-9s %4dx  %-44s %10s %-13s %s wall %9s ms  longest stall %9s (%d over 50 ms)  CPU %s/%s",
                row.dimension.c_str(), row.scale, row.phase.c_str(), withCommas(row.units).c_str(), row.unit.c_str(),
                row.finished ? "" : "NOT FINISHED", millisecondsText(row.wallMs).c_str(), stallText(row).c_str(),
                row.stallsOver50,
                cpuText(row.cpuPerUnitMicroseconds()).c_str(), row.unit.c_str());
    if (row.memoryPerUnit) std::printf("  RSS %+.2f kB/%s", row.residentPerUnitKB(), row.unit.c_str());
    if (!row.note.empty()) std::printf("  (%s)", row.note.c_str());
    std::printf("\n");
    // Flushed row by row, so that progress shows at once even when the output goes to a pipe or
    // file, and what was measured is out before a long phase begins.
    std::fflush(stdout);
}

// Prints a line that is not a Row and so does not reach the summary. It returns void, which lets
// the dimension functions write `return note(...)` to give a reason and leave in one statement.
void note(const std::string& dimension, int scale, const std::string& text) {
    std::printf("%-9s %4dx  %s\n", dimension.c_str(), scale, text.c_str());
    std::fflush(stdout);
}

// The lateness of a cheap administrator request made every 10 ms: the loop's stall.
class StallProbe {
public:
    struct Figures {
        double longestMs = 0;
        int over50 = 0;
        // measure() and timeRequest() multiply this by probeRequestCPUSeconds to take the probe's
        // own cost off the daemon's CPU.
        std::size_t samples = 0;
        // Requests without a reply or with a status other than 200. Their times are among the
        // samples all the same, so a stall that ends in a failed request is still counted.
        std::size_t failures = 0;
    };

    // The thread starts here and works on this object through `this`, so the probe has to stay at
    // one address; its atomic and its destructor leave it neither copyable nor movable. The token
    // is captured by value, so the caller's string need not outlive the constructor.
    StallProbe(std::uint16_t port, std::string token) : thread([this, port, token] { run(port, token); }) {}
    ~StallProbe() { finish(); }

    // Stops the thread, then reads the samples without a lock, which is sound because join()
    // orders the thread's writes before these reads. It may be called again: the thread is no
    // longer joinable, so the second call works out the same figures, as happens when the
    // destructor runs after an explicit finish(). The join waits for the request in flight, so a
    // stuck daemon holds this call up.
    Figures finish() {
        if (thread.joinable()) {
            stopping = true;
            thread.join();
        }
        Figures figures;
        for (double sample : samples) {
            figures.longestMs = std::max(figures.longestMs, sample);
            if (sample > 50) ++figures.over50;
        }
        figures.samples = samples.size();
        figures.failures = failures;
        return figures;
    }

private:
    // Aims at one request every 10 ms and never has two under way. A stall therefore shows as one
    // long sample, not as many. Since a stall can begin just after a reply, up to some 10 ms of it
    // may pass before the next request goes out, and the sample is short by that much.
    void run(std::uint16_t port, const std::string& token) {
        auto next = Clock::now();
        while (!stopping.load()) {
            std::this_thread::sleep_until(next);
            const auto start = Clock::now();
            auto reply = velkin::bench::request(port, "GET", "/v2/identity", token);
            samples.push_back(millisecondsSince(start));
            if (!reply || reply->status != 200) {
                ++failures;
                if (!reply) std::this_thread::sleep_for(10ms);
            }
            next += 10ms;
            // Drops the ticks missed during a slow request instead of making them up in a burst. A
            // request sent at 0 ms that takes 35 ms leaves `next` at 10 ms; it is moved to 35 ms
            // and the probe goes on from there.
            if (next < Clock::now()) next = Clock::now();
        }
    }

    std::atomic<bool> stopping{false};
    // Written by the probe's thread alone and read by finish() after the join, hence no lock.
    std::vector<double> samples;
    std::size_t failures = 0;
    // Has to stay the last member: members are initialised in order of declaration, and run() uses
    // `stopping`, `samples` and `failures` as soon as the thread starts.
    std::thread thread;
};

// `perf record` of the daemon for the length of one phase, when asked for.
class PerfRecording {
public:
    // Returns with perf attached, or with pid still -1 when no directory was given or the spawn
    // failed; the phase then simply runs unrecorded. Callers build it before they take their CPU
    // baseline, so the wait for perf to attach stays out of the phase.
    PerfRecording(const Settings& settings, pid_t daemon, const std::string& name) {
        if (settings.perfDirectory.empty()) return;
        fs::create_directories(settings.perfDirectory);
        const auto output = (settings.perfDirectory / (name + ".data")).string();
        // 999 samples a second keep a long phase's file small enough with DWARF stacks.
        std::vector<std::string> arguments{"perf", "record", "-F", "999", "--call-graph", settings.perfCallGraph,
                                           "-p", std::to_string(daemon), "-o", output};
        // posix_spawnp() wants a null-terminated array of mutable char pointers. They point into
        // `arguments`, which therefore must not change or go away before the spawn.
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // perf's own messages go to /dev/null, so they do not end up among the printed rows.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // Searches PATH for perf. What pid holds after a failed spawn is not specified, so it is
        // put back to -1 for the destructor's check.
        if (posix_spawnp(&pid, "perf", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // perf needs a moment to attach; the work should not start before it.
        std::this_thread::sleep_for(300ms);
    }
    // SIGINT is the signal on which perf record finishes its file and exits; waiting for it means
    // the file is complete before the next phase starts its own recording. The check on pid
    // matters: kill() with -1 would signal every process this user may signal.
    ~PerfRecording() {
        if (pid <= 0) return;
        ::kill(pid, SIGINT);
        ::waitpid(pid, nullptr, 0);
    }

private:
    pid_t pid = -1;
};

// Makes a phase's title usable as part of a file name: "join (NAMES, WHOX)" becomes
// "join--NAMES--WHOX-". A slash, as in "GET /v2/state", would otherwise name a subdirectory. The
// cast is needed because isalnum() is undefined for negative char values.
std::string slug(std::string text) {
    for (auto& c : text)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    return text;
}

// What the caller says about a phase. measure() copies it into the Row and adds the figures; the
// title also names the perf file and is the key that matches a phase across scales in the summary,
// so it must be the same text at every scale.
struct Phase {
    std::string phase;
    double units = 0;
    std::string unit;
    bool memoryPerUnit = false;
};

// Runs one phase of work against the daemon and records its row. `work` gets the phase's
// deadline and tells whether it finished; a phase that did not finish leaves the daemon
// killed (it may be stuck on its loop for far longer).
bool measure(Daemon& daemon, const Settings& settings, const std::string& dimension, int scale, const Phase& phase,
             const std::function<bool(Clock::time_point deadline)>& work, const std::string& noteText = {}) {
    Row row{.dimension = dimension, .scale = scale, .phase = phase.phase, .units = phase.units, .unit = phase.unit};
    row.memoryPerUnit = phase.memoryPerUnit;
    row.note = noteText;
    // Held by pointer so that the recording can be ended at a chosen point below rather than at
    // the end of the function.
    auto perf = std::make_unique<PerfRecording>(settings, daemon.processId(),
                                                dimension + "-x" + std::to_string(scale) + "-" + slug(phase.phase));
    // Both baselines are read after perf has attached and before the probe starts. The probe's
    // requests thus fall inside the measured CPU and can be taken off by their number.
    const double residentBefore = daemon.residentMB();
    const double cpuBefore = daemon.runSeconds();
    StallProbe probe(daemon.port, daemon.token);
    const auto start = Clock::now();
    // `work` watches the deadline by itself; nothing here interrupts it. Work that ignores the
    // deadline, such as the 10 s idle phases, simply runs to its end.
    row.finished = work(start + settings.phaseLimit);
    row.wallMs = millisecondsSince(start);
    // Read before the kill below, while the daemon's entries in /proc still exist.
    row.cpuSeconds = daemon.runSeconds() - cpuBefore;
    row.residentDeltaMB = daemon.residentMB() - residentBefore;
    perf.reset();
    // Must come before probe.finish(), which waits for the request in flight: on a stuck loop that
    // reply could take very long, while a dead daemon ends the connection.
    if (!row.finished) daemon.kill();
    auto stall = probe.finish();
    // At 1,000 samples and 50 µs each, 0.05 s is taken off. The clamp is for quiet phases, where
    // the estimate can exceed what was measured.
    row.cpuSeconds = std::max(0.0, row.cpuSeconds - static_cast<double>(stall.samples) * probeRequestCPUSeconds);
    row.stallMs = stall.longestMs;
    row.stallsOver50 = stall.over50;
    // After a kill, failed probe requests are expected and would say nothing, so they are noted
    // for finished phases alone.
    if (stall.failures > 0 && row.finished)
        row.note += (row.note.empty() ? "" : "; ") + std::to_string(stall.failures) + " probe requests failed";
    printRow(row);
    rows.push_back(row);
    return row.finished;
}

// One request timed on its own, several times: p50 and max in a row of its own. The
// request is the work, so its own time is the stall it causes; unless the daemon answers it
// over several turns of its loop (`probed`), when the stall probe runs beside it instead.
void timeRequest(const Settings& settings, Daemon& daemon, const std::string& dimension, int scale,
                 const std::string& phase, double units, const std::string& unit, int runs,
                 const std::function<bool()>& request, const std::function<std::string()>& detail = {},
                 bool probed = false) {
    std::vector<double> times;
    bool failed = false;
    double cpuBefore = 0;
    std::optional<StallProbe> probe;
    // emplace() builds the probe inside the optional, since it cannot be moved into it.
    if (probed) probe.emplace(daemon.port, daemon.token);
    {
        PerfRecording perf(settings, daemon.processId(), dimension + "-x" + std::to_string(scale) + "-" + slug(phase));
        // Read inside the block, after the recording's constructor and its 300 ms wait; the block
        // ends the recording before the daemon's CPU is read again below.
        cpuBefore = daemon.runSeconds();
        // Stops at the first failed request. The time of that request is still stored, so `times`
        // has at least one entry whenever `runs` is 1 or more, and the divisions below are never
        // by zero.
        for (int i = 0; i < runs && !failed; ++i) {
            const auto start = Clock::now();
            failed = !request();
            times.push_back(millisecondsSince(start));
        }
    }
    Row row{.dimension = dimension, .scale = scale, .phase = phase, .units = units, .unit = unit};
    // A failure marks the row but, unlike in measure(), leaves the daemon running, and the callers
    // go on with their next request.
    row.finished = !failed;
    // The CPU of one request, which the row then divides by the units. 50 pages costing 0.1 s come
    // to 2 ms each, and over 1,000,000 stored lines to 2.00 ns per line. A request whose cost does
    // not depend on the size thus falls to a tenth per unit from one scale to the next.
    row.cpuSeconds = (daemon.runSeconds() - cpuBefore) / static_cast<double>(times.size());
    row.wallMs = percentile(times, 0.5);
    // Percentile 1.0 is the longest run, taken as the stall on the assumption that the daemon
    // builds the whole answer in one turn of its loop.
    row.stallMs = percentile(times, 1.0);
    row.stallsOver50 = static_cast<int>(std::ranges::count_if(times, [](double t) { return t > 50; }));
    if (probe) {
        auto stall = probe->finish();
        // The probe's cost is spread over the runs as well, because cpuSeconds is already the
        // figure for one request.
        row.cpuSeconds = std::max(0.0, row.cpuSeconds - static_cast<double>(stall.samples) * probeRequestCPUSeconds /
                                                            static_cast<double>(times.size()));
        row.stallMs = stall.longestMs;
        row.stallsOver50 = stall.over50;
    }
    char text[112];
    std::snprintf(text, sizeof text, "%d runs: wall is the p50, stall the %s%s", runs,
                  probe ? "probe's longest" : "longest", failed ? "; a request FAILED" : "");
    row.note = text;
    // Called after the runs, since the callers' detail functions read variables that their request
    // functions set, such as the size of the last reply.
    if (detail) row.note += "; " + detail();
    printRow(row);
    rows.push_back(row);
}

// ---- The daemon and its networks --------------------------------------------------------

velkin::model::NetworkConfiguration networkConfiguration(std::uint16_t ircPort, const std::string& nick,
                                                        const std::vector<std::string>& channelNames,
                                                        bool enabled = true) {
    velkin::model::NetworkConfiguration config;
    // The network and its channels get new ids on each call, so a caller that needs one later, as
    // membersDimension() does for its channel, has to read it from the returned value.
    config.id = newID();
    config.host = "127.0.0.1";
    config.port = ircPort;
    config.tls = false;
    config.nick = nick;
    config.enabled = enabled;
    for (const auto& name : channelNames)
        config.channels.push_back(velkin::model::ChannelConfiguration{newID(), name, true, std::nullopt});
    return config;
}

// Returns null when the daemon does not become ready, which callers have to check. The log goes
// beside the data directory, not into it, and each start takes a fresh administrator port.
// historyDimension() builds its Daemon itself because it needs the start-up time that is dropped
// here.
std::unique_ptr<Daemon> startDaemon(const fs::path& data, const std::vector<std::string>& subcommand = {}) {
    auto daemon = std::make_unique<Daemon>(
        data, velkin::testing::freeLoopbackPort(),
        Daemon::Options{.binary = VELKIN_BINARY, .subcommand = subcommand, .errorFile = data.string() + ".log"});
    if (!daemon->waitUntilReady()) return nullptr;
    return daemon;
}

// Waits until the daemon has read everything sent so far on every given connection, then
// until the server hears nothing more from it for a moment (its answers to what it read,
// such as MONITOR and WHO, have come and been answered), then once more.
bool settle(ScriptedIRCServer& server, const std::vector<std::size_t>& connections, Clock::time_point deadline) {
    // Never less than 1 ms, so that a deadline already passed does not turn into a zero or
    // negative wait.
    auto left = [&] {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), 1ms);
    };
    for (auto connection : connections)
        if (!server.roundTrip(connection, left())) return false;
    auto seen = server.linesReceived();
    // Quiet means that the count of received lines did not change over 150 ms. Every phase that
    // settles therefore carries at least one such pause in its wall time, which makes the CPU per
    // unit, not the wall time, the figure to compare for short work.
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(150ms);
        auto now = server.linesReceived();
        if (now == seen) break;
        seen = now;
    }
    for (auto connection : connections)
        if (!server.roundTrip(connection, left())) return false;
    // Finishing late counts as not finishing, even when every round trip was answered.
    return Clock::now() < deadline;
}

std::string mask(const std::string& nick) { return ScriptedIRCServer::userMask(nick); }

// With the defaults this gives 1 and 10. --scales replaces --max-scale altogether, and `largest`
// limits both: --scales 100 for a dimension whose largest is 10 gives an empty list, so that
// dimension does not run.
std::vector<int> scalesFor(const Settings& settings, int largest = 100) {
    std::vector<int> scales;
    for (int scale : {1, 10, 100})
        if (settings.scales.empty() ? scale <= settings.maxScale : settings.scales.contains(scale))
            if (scale <= largest) scales.push_back(scale);
    return scales;
}

// The id goes into the query without escaping, which holds for the UUIDs that newID() makes.
std::string stateTarget(const std::optional<std::string>& conversation) {
    return conversation ? "/v2/state?conversationId=" + *conversation : "/v2/state";
}

// GET /v2/state as a device reads it after a change: its time and size. A reply of megabytes
// goes out over many turns after the one that built it, and reading it takes the client far
// longer than the daemon: the stall probe beside it measures the loop.
void timeState(const Settings& settings, Daemon& daemon, const std::string& dimension, int scale, double units,
               const std::string& unit, const std::optional<std::string>& conversation = std::nullopt,
               const std::string& what = "GET /v2/state") {
    // Shared by the two lambdas below: each request overwrites it, and the detail text reports the
    // size of the last reply.
    std::size_t bytes = 0;
    timeRequest(
        settings, daemon, dimension, scale, what, units, unit, 10,
        [&] {
            auto reply = daemon.call("GET", stateTarget(conversation));
            if (reply) bytes = reply->body.size();
            return reply && reply->status == 200;
        },
        [&] { return withCommas(static_cast<double>(bytes)) + " bytes"; }, true);
}

// ---- Networks ---------------------------------------------------------------------------

void networksDimension(const Settings& settings, int scale) {
    const std::string dimension = "networks";
    const int count = 10 * scale;
    ScriptedIRCServer server({.members = [](const std::string&) {
        return std::vector<std::string>{"alice", "bob", "carol", "dave", "erin"};
    }});
    auto data = velkin::bench::makeDataDirectory(settings.root, dimension + std::to_string(scale));
    std::vector<velkin::model::NetworkConfiguration> networks;
    // Network i has the nickname "scale<i>" and the channel "#net<i>". The shared number is what
    // lets the line phase below find a connection's channel from its nickname.
    for (int i = 0; i < count; ++i)
        networks.push_back(networkConfiguration(server.port(), "scale" + std::to_string(i), {"#net" + std::to_string(i)}));
    if (!velkin::bench::saveNetworks(data, networks)) return note(dimension, scale, "could not seed the networks");
    auto daemon = startDaemon(data);
    if (!daemon) return note(dimension, scale, "the daemon did not start");

    // The server numbers its connections from 0 in order of arrival, one per network, so 0 to
    // count - 1 covers them all. settle() is given each one because a round trip on one connection
    // says nothing of the others.
    std::vector<std::size_t> every(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) every[static_cast<std::size_t>(i)] = static_cast<std::size_t>(i);
    // The daemon starts connecting by itself once it runs, so some of this work may come before
    // the baselines are read.
    bool ok = measure(*daemon, settings, dimension, scale, {"connect, register, join one channel each",
                                                            static_cast<double>(count), "network", true},
                      [&](Clock::time_point deadline) {
                          return server.waitFor([&] { return server.joinedCount() >= static_cast<std::size_t>(count); },
                                                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())) &&
                                 settle(server, every, deadline);
                      },
                      "clock from the ready line");
    if (!ok) return;
    // What is left after taking off the empty daemon is shared out per network: 30 MB against an
    // idle 20 MB over 10 networks gives 1,024 kB each.
    note(dimension, scale,
         "resident " + fixed(daemon->residentMB(), 1) + " MB: " +
             fixed((daemon->residentMB() - emptyDaemonResidentMB) * 1024 / count, 1) +
             " kB per network over the idle daemon without networks");

    // One channel line on every network, from a member; connections came in any order.
    ok = measure(*daemon, settings, dimension, scale, {"10 channel lines on every network", 10.0 * count, "line"},
                 [&](Clock::time_point deadline) {
                     for (int i = 0; i < count; ++i) {
                         // Connection i need not belong to network i. The nickname tells: "scale7"
                         // loses its first five characters and the line goes to "#net7".
                         const auto nick = server.nickOf(static_cast<std::size_t>(i));
                         std::string lines;
                         for (int n = 0; n < 10; ++n)
                             lines += ":" + mask("alice") + " PRIVMSG #net" + nick.substr(std::string("scale").size()) +
                                      " :hello from alice " + std::to_string(n) + "\r\n";
                         server.send(static_cast<std::size_t>(i), std::move(lines));
                     }
                     return settle(server, every, deadline);
                 });
    if (!ok) return;
    timeState(settings, *daemon, dimension, scale, count, "network");
    // Run once and last, since each run adds a network and so changes the size being measured.
    timeRequest(settings, *daemon, dimension, scale, "POST /v2/networks (one more)", count, "network", 1, [&] {
        bj::object body{{"host", "127.0.0.1"}, {"port", server.port()}, {"nick", "extra"}, {"tls", false}};
        auto reply = daemon->call("POST", "/v2/networks", bj::serialize(body));
        return reply && reply->status == 200;
    });
}


// ---- Channels ---------------------------------------------------------------------------

// Nicknames that left, so that the server's later NAMES and WHO answers leave them out too.
class Departed {
public:
    // Called before the matching QUIT or NICK line is sent, so that a refresh answered in between
    // cannot bring the nickname back. The lock is there because filter() is called from the
    // scripted server's member callback.
    void add(const std::string& nick) {
        std::lock_guard lock(mutex);
        gone.insert(nick);
    }
    // Returns the remaining nicknames in their original order. With nobody gone it skips the
    // lookups, so the join phase does not pay for them in every channel.
    std::vector<std::string> filter(const std::vector<std::string>& nicks) const {
        std::lock_guard lock(mutex);
        if (gone.empty()) return nicks;
        std::vector<std::string> left;
        for (const auto& nick : nicks)
            if (!gone.contains(nick)) left.push_back(nick);
        return left;
    }

private:
    mutable std::mutex mutex;
    std::set<std::string> gone;
};

std::string numbered(const std::string& prefix, int index) { return prefix + std::to_string(index); }

void channelsDimension(const Settings& settings, int scale) {
    const std::string dimension = "channels";
    const int count = 50 * scale;
    // Three separate groups in every channel: c0 to c9 stay, q0 to q9 quit before there are
    // private partners, and p0 to p99 become the partners. That makes 120 members per channel.
    constexpr int members = 10, quitters = 10, partners = 100;
    std::vector<std::string> everyone;
    for (int i = 0; i < members; ++i) everyone.push_back(numbered("c", i));
    for (int i = 0; i < quitters; ++i) everyone.push_back(numbered("q", i));
    for (int i = 0; i < partners; ++i) everyone.push_back(numbered("p", i));
    // Shared between the server's member callback and the phases that mark nicknames as gone.
    auto departed = std::make_shared<Departed>();
    ScriptedIRCServer server(
        {.members = [everyone, departed](const std::string&) { return departed->filter(everyone); }});
    auto data = velkin::bench::makeDataDirectory(settings.root, dimension + std::to_string(scale));
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(numbered("#ch", i));
    if (!velkin::bench::saveNetworks(data, {networkConfiguration(server.port(), "velkin", names)}))
        return note(dimension, scale, "could not seed the network");
    auto daemon = startDaemon(data);
    if (!daemon) return note(dimension, scale, "the daemon did not start");
    // The time left until the deadline, in the form that waitFor() takes.
    auto limit = [](Clock::time_point deadline) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    };

    const std::string membersNote = std::to_string(members + quitters + partners) + " members each";
    if (!measure(*daemon, settings, dimension, scale, {"join (NAMES, WHOX)", static_cast<double>(count), "channel", true},
                 [&](Clock::time_point deadline) {
                     return server.waitFor([&] { return server.joinedCount() >= static_cast<std::size_t>(count); },
                                           limit(deadline)) &&
                            settle(server, {0}, deadline);
                 },
                 membersNote + "; WHOX refreshes go on every 2 s in the background"))
        return;
    // Read once the network has joined, when the daemon's nickname on this connection is known;
    // private lines have to be addressed to it.
    const std::string me = server.nickOf(0);

    if (!measure(*daemon, settings, dimension, scale, {"10 lines in every channel", 10.0 * count, "line"},
                 [&](Clock::time_point deadline) {
                     std::string lines;
                     // Ten rounds over all the channels rather than ten lines in a row for each,
                     // so that consecutive lines fall in different channels.
                     for (int n = 0; n < 10; ++n)
                         for (const auto& name : names)
                             lines += ":" + mask("c1") + " PRIVMSG " + name + " :hello all " + std::to_string(n) + "\r\n";
                     server.send(0, std::move(lines));
                     return settle(server, {0}, deadline);
                 }))
        return;

    // Each joined channel's member list is refreshed with WHOX one channel every 2 s.
    auto idle = [&](Clock::time_point) {
        // Sends nothing and does not look at the deadline, so the phase lasts 10 s even under a
        // shorter --phase-limit. With 10 units of one second each, its CPU per unit is the
        // background cost per second.
        std::this_thread::sleep_for(10s);
        return true;
    };
    if (!measure(*daemon, settings, dimension, scale, {"10 s idle: WHOX refreshes, no partners", 10, "second"}, idle,
                 "one channel every 2 s"))
        return;

    // One QUIT line touches every channel, so the unit is the membership: at 1x, 10 quits over 50
    // channels are 500. A steady CPU per unit across scales means that the cost grows in step with
    // the channels.
    if (!measure(*daemon, settings, dimension, scale,
                 {"10 quits of members of every channel", 10.0 * count, "membership"},
                 [&](Clock::time_point deadline) {
                     std::string lines;
                     for (int i = 0; i < quitters; ++i) {
                         departed->add(numbered("q", i));
                         lines += ":" + mask(numbered("q", i)) + " QUIT :gone\r\n";
                     }
                     server.send(0, std::move(lines));
                     return settle(server, {0}, deadline);
                 },
                 "no private partners yet"))
        return;

    if (!measure(*daemon, settings, dimension, scale,
                 // Each new partner's first profile reads their record in every channel that
                 // holds them (the richest wins): the work is one read per channel of each.
                 {"100 members of every channel write privately", static_cast<double>(partners) * count,
                  "partner membership"},
                 [&](Clock::time_point deadline) {
                     std::string lines;
                     // Sent by the p group, who already sit in every channel. At 1x the 100
                     // partners in 50 channels make 5,000 memberships.
                     for (int i = 0; i < partners; ++i)
                         lines += ":" + mask(numbered("p", i)) + " PRIVMSG " + me + " :hello in private\r\n";
                     server.send(0, std::move(lines));
                     return settle(server, {0}, deadline);
                 },
                 "100 conversations; each partner's first profile reads every channel that holds them"))
        return;

    // The same wait as the earlier idle phase, so the difference between the two rows is what the
    // partners add to the refreshes.
    if (!measure(*daemon, settings, dimension, scale, {"10 s idle: WHOX refreshes, 100 partners", 10, "second"},
                 idle, "one channel every 2 s; the partners sit in every channel"))
        return;

    // Repeats the earlier phase of 10 quits, this time with people who have a private
    // conversation; comparing the two rows shows what the conversation costs. It uses p0 to p9.
    if (!measure(*daemon, settings, dimension, scale,
                 {"10 quits of partners in every channel", 10.0 * count, "membership"},
                 [&](Clock::time_point deadline) {
                     std::string lines;
                     for (int i = 0; i < 10; ++i) {
                         departed->add(numbered("p", i));
                         lines += ":" + mask(numbered("p", i)) + " QUIT :gone\r\n";
                     }
                     server.send(0, std::move(lines));
                     return settle(server, {0}, deadline);
                 },
                 "100 private conversations"))
        return;

    if (!measure(*daemon, settings, dimension, scale,
                 {"10 nickname changes of partners in every channel", 10.0 * count, "membership"},
                 [&](Clock::time_point deadline) {
                     std::string lines;
                     // Starts at 10 because p0 to p9 have quit in the phase before.
                     for (int i = 10; i < 20; ++i) {
                         departed->add(numbered("p", i));
                         lines += ":" + mask(numbered("p", i)) + " NICK :" + numbered("p", i) + "x\r\n";
                     }
                     server.send(0, std::move(lines));
                     return settle(server, {0}, deadline);
                 },
                 "100 private conversations"))
        return;
    timeState(settings, *daemon, dimension, scale, count, "channel");
}

// ---- Members of one channel -------------------------------------------------------------

void membersDimension(const Settings& settings, int scale) {
    const std::string dimension = "members";
    const int count = 5000 * scale;
    // Held through a shared pointer, so that the callback keeps the list alive and copying the
    // callback does not copy up to 500,000 names.
    auto list = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < count; ++i) list->push_back(numbered("m", i));
    ScriptedIRCServer server({.members =
                                  [list](const std::string& channel) {
                                      return channel == "#big" ? *list : std::vector<std::string>{};
                                  },
                              .holdJoins = true,
                              .holdWho = true});
    auto data = velkin::bench::makeDataDirectory(settings.root, dimension + std::to_string(scale));
    auto config = networkConfiguration(server.port(), "velkin", {"#big"});
    // Kept for the state request at the end, which asks for this conversation in order to get its
    // member list.
    const std::string channelId = config.channels[0].id;
    if (!velkin::bench::saveNetworks(data, {config})) return note(dimension, scale, "could not seed the network");
    auto daemon = startDaemon(data);
    if (!daemon) return note(dimension, scale, "the daemon did not start");

    // Because the server holds JOINs back, the daemon can be fully started and waiting before the
    // burst. answerJoin() then releases it inside the measured phase, where none of it can slip in
    // ahead of the baselines.
    std::vector<ScriptedIRCServer::HeldRequest> joins;
    if (!server.waitFor(
            [&] {
                for (auto& held : server.takeHeldJoins()) joins.push_back(std::move(held));
                return !joins.empty();
            },
            30s))
        return note(dimension, scale, "the daemon did not join");
    // Only the first held JOIN is answered; one channel is configured, so one is enough.
    if (!measure(*daemon, settings, dimension, scale, {"NAMES burst", static_cast<double>(count), "member", true},
                 [&](Clock::time_point deadline) {
                     server.answerJoin(joins.front());
                     return settle(server, {0}, deadline);
                 },
                 "multi-prefix, userhost-in-names"))
        return;

    // The same holding for WHO: the request is collected here, outside any phase, and answered in
    // the next one. Later WHO requests are left unanswered, so no refresh of the large channel
    // runs into the phases that follow.
    std::vector<ScriptedIRCServer::HeldRequest> who;
    if (!server.waitFor(
            [&] {
                for (auto& held : server.takeHeldWho()) who.push_back(std::move(held));
                return !who.empty();
            },
            30s))
        return note(dimension, scale, "the daemon sent no WHO");
    if (!measure(*daemon, settings, dimension, scale, {"WHOX refresh", static_cast<double>(count), "member", true},
                 [&](Clock::time_point deadline) {
                     server.answerWho(who.front());
                     return settle(server, {0}, deadline);
                 },
                 who.front().line))
        return;

    if (!measure(*daemon, settings, dimension, scale,
                 {"1,000 joins, nick changes, parts and quits", 1000, "line"},
                 [&](Clock::time_point deadline) {
                     // Four groups of 250 lines that depend on their order: j0 to j249 join,
                     // become j0x to j249x, and part under the new names, so the channel loses
                     // them again. The quits come from m1 to m250 of the original list, which
                     // leaves the channel 250 members smaller.
                     std::string lines;
                     for (int i = 0; i < 250; ++i) lines += ":" + mask(numbered("j", i)) + " JOIN #big\r\n";
                     for (int i = 0; i < 250; ++i)
                         lines += ":" + mask(numbered("j", i)) + " NICK :" + numbered("j", i) + "x\r\n";
                     for (int i = 0; i < 250; ++i) lines += ":" + mask(numbered("j", i) + "x") + " PART #big\r\n";
                     for (int i = 1; i <= 250; ++i) lines += ":" + mask(numbered("m", i)) + " QUIT :gone\r\n";
                     server.send(0, std::move(lines));
                     return settle(server, {0}, deadline);
                 }))
        return;
    timeState(settings, *daemon, dimension, scale, count, "member", channelId, "GET /v2/state with the member list");
}

// ---- Private conversations --------------------------------------------------------------

void privateDimension(const Settings& settings, int scale) {
    const std::string dimension = "private";
    const int count = 100 * scale;
    constexpr int events = 100;
    constexpr int monitorReplies = 1000;
    ScriptedIRCServer server({});
    auto data = velkin::bench::makeDataDirectory(settings.root, dimension + std::to_string(scale));
    if (!velkin::bench::saveNetworks(data, {networkConfiguration(server.port(), "velkin", {"#lobby"})}))
        return note(dimension, scale, "could not seed the network");
    auto daemon = startDaemon(data);
    if (!daemon) return note(dimension, scale, "the daemon did not start");
    if (!server.waitFor([&] { return server.joinedCount() >= 1; }, 30s) || !settle(server, {0}, Clock::now() + 30s))
        return note(dimension, scale, "the daemon did not join");
    const std::string me = server.nickOf(0);
    // Takes the text by value and moves it into the server, so that a batch of many lines is not
    // copied on the way. The work functions here all end with it, on the one connection there is.
    auto sendAndSettle = [&](std::string lines, Clock::time_point deadline) {
        server.send(0, std::move(lines));
        return settle(server, {0}, deadline);
    };

    if (!measure(*daemon, settings, dimension, scale,
                 {"lines from new nicknames", static_cast<double>(count), "conversation", true},
                 [&](Clock::time_point deadline) {
                     std::string lines;
                     // Makes p0 to p<count - 1>, the nicknames that all later phases of this
                     // dimension draw on.
                     for (int i = 0; i < count; ++i)
                         lines += ":" + mask(numbered("p", i)) + " PRIVMSG " + me + " :hello " + std::to_string(i) + "\r\n";
                     return sendAndSettle(std::move(lines), deadline);
                 },
                 "MONITOR=1000 announced; the daemon monitors at most 1,000"))
        return;

    if (!measure(*daemon, settings, dimension, scale, {"100 lines from known partners", events, "line"},
                 [&](Clock::time_point deadline) {
                     std::string lines;
                     // Counts down from the newest conversation: at 100x this is p9999 to p9900,
                     // well past the first 1,000. The index cannot go below zero, since `count` is
                     // at least 100.
                     for (int i = 0; i < events; ++i)
                         lines += ":" + mask(numbered("p", count - 1 - i)) + " PRIVMSG " + me + " :again\r\n";
                     return sendAndSettle(std::move(lines), deadline);
                 }))
        return;

    if (!measure(*daemon, settings, dimension, scale, {"1,000 MONITOR replies about partners", monitorReplies, "reply"},
                 [&](Clock::time_point deadline) {
                     // Keeps the replies to p0 to p999, in line with the limit of 1,000 monitored
                     // nicknames.
                     const int monitored = std::min(count, 1000);
                     std::string lines;
                     for (int i = 0; i < monitorReplies; ++i) {
                         // Goes round the monitored partners, switching between 731 (offline) and
                         // 730 (online) on each round. At 1x there are 100 partners and so ten
                         // rounds, five of each kind. From 10x on, 1,000 replies make a single
                         // round, all of them 731.
                         const auto nick = numbered("p", i % monitored);
                         // Each reply changes the partner's presence.
                         if ((i / monitored) % 2 == 0) lines += ":scale.server 731 " + me + " :" + nick + "\r\n";
                         else lines += ":scale.server 730 " + me + " :" + mask(nick) + "\r\n";
                     }
                     return sendAndSettle(std::move(lines), deadline);
                 }))
        return;

    // Puts p0 to p99 into #lobby, so that the nickname changes and quits after it concern people
    // who share a channel as well as a conversation.
    if (!measure(*daemon, settings, dimension, scale, {"100 partners join a channel", events, "line"},
                 [&](Clock::time_point deadline) {
                     std::string lines;
                     for (int i = 0; i < events; ++i) lines += ":" + mask(numbered("p", i)) + " JOIN #lobby\r\n";
                     return sendAndSettle(std::move(lines), deadline);
                 }))
        return;

    if (!measure(*daemon, settings, dimension, scale, {"100 nickname changes of partners", events, "line"},
                 [&](Clock::time_point deadline) {
                     std::string lines;
                     for (int i = 0; i < events; ++i)
                         lines += ":" + mask(numbered("p", i)) + " NICK :" + numbered("p", i) + "x\r\n";
                     return sendAndSettle(std::move(lines), deadline);
                 },
                 "each partner shares #lobby"))
        return;

    if (!measure(*daemon, settings, dimension, scale, {"100 quits of partners", events, "line"},
                 [&](Clock::time_point deadline) {
                     std::string lines;
                     // Uses the names with "x" that the phase before gave out, so these two phases
                     // cannot be swapped.
                     for (int i = 0; i < events; ++i) lines += ":" + mask(numbered("p", i) + "x") + " QUIT :gone\r\n";
                     return sendAndSettle(std::move(lines), deadline);
                 }))
        return;
    timeState(settings, *daemon, dimension, scale, count, "conversation");
}

// ---- Paired devices ---------------------------------------------------------------------

// Connects to 127.0.0.1 from 127.0.0.`host`: the daemon shares device connections out per host.
int connectFrom(std::uint16_t port, int host) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<std::uint32_t>(host));
    ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A stuck daemon must not hold the benchmark: a poll is answered within 10 s anyway.
    timeval patience{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    // On failure the socket is closed here and -1 returned; on success the caller owns the
    // descriptor and has to close it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A device as the daemon sees one: TLS trusting only the certificate of the invitation.
struct DeviceAccess {
    // Borrowed: devicesDimension() owns the context and has to outlive every exchange, including
    // those on the poll threads.
    SSL_CTX* context = nullptr;
    // Taken from the invitation and used twice in exchange(): sent as the TLS server name, and set
    // as the name the certificate has to match.
    std::string serverName;
    std::uint16_t port = 0;

    // One request on its own connection; `written` runs once the request is on its way.
    std::optional<velkin::bench::HTTPReply> exchange(const std::string& bytes, int host,
                                                     const std::function<void()>& written = {}) const {
        int fd = connectFrom(port, host);
        if (fd < 0) return std::nullopt;
        SSL* ssl = SSL_new(context);
        // SSL_set_fd() does not pass ownership of the descriptor on, so SSL_free() leaves it open
        // and it is closed separately further down.
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, serverName.c_str());
        SSL_set1_host(ssl, serverName.c_str());
        std::string reply;
        // npos stands for "length not known yet". Until a Content-Length is found the loop reads
        // on to the end of the connection, an error or the 30 s timeout.
        std::size_t expected = std::string::npos;
        if (SSL_connect(ssl) == 1 && SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0) {
            if (written) written();
            char buffer[16384];
            int count;
            while (reply.size() < expected && (count = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
                reply.append(buffer, static_cast<std::size_t>(count));
                auto headEnd = reply.find("\r\n\r\n");
                // Either the head is not complete yet, or the length is already known and only
                // body bytes are awaited.
                if (headEnd == std::string::npos || expected != std::string::npos) continue;
                std::string head = reply.substr(0, headEnd);
                // Header names are case-insensitive, so the search runs on a lower-case copy of
                // the head.
                for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                auto field = head.find("\r\ncontent-length:");
                // The 17 skips "\r\ncontent-length:" and the 4 the blank line after the head. With
                // the head ending at 120 and a length of 300, the loop stops once 424 bytes are
                // in.
                if (field != std::string::npos) expected = headEnd + 4 + std::strtoull(head.c_str() + field + 17, nullptr, 10);
            }
        }
        // Taken before the connection is torn down, so that the latency of a poll does not include
        // freeing and closing.
        const auto complete = Clock::now();
        SSL_free(ssl);
        ::close(fd);
        auto headEnd = reply.find("\r\n\r\n");
        // "HTTP/1.1 200" is 12 characters, the least that holds a status; skipping the 9
        // characters of "HTTP/1.1 " puts atoi() on the code. A failed handshake leaves the reply
        // empty and ends here too.
        if (reply.size() < 12 || headEnd == std::string::npos) return std::nullopt;
        return velkin::bench::HTTPReply{std::atoi(reply.c_str() + 9), reply.substr(headEnd + 4), complete};
    }
};

// An empty token leaves out the Authorization header, as pairing needs, since the device has no
// accepted token yet. Content headers are written only when there is a body.
std::string deviceRequest(const std::string& method, const std::string& target, const std::string& token,
                          const std::string& body = {}) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
    if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
    if (!body.empty()) text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// Adds devices to the registry of a stopped daemon, through the registry's own code, as
// pairing would have stored them: pairing is limited to 20 attempts a minute.
bool addDevices(const fs::path& data, const std::vector<std::pair<std::string, std::string>>& idsAndTokens) {
    auto registry = velkin::access::LocalNetworkRegistry::open(data);
    if (!registry) return false;
    // Works on a copy of the saved state, with the new devices appended, and commits that in one
    // go. An undecodable token returns before the commit, so nothing is stored in part.
    auto next = registry->saved();
    for (const auto& [id, token] : idsAndTokens) {
        // The hash is taken over the decoded bytes of the token, not over its base64 text, so the
        // token has to be decoded first.
        auto bytes = velkin::platform::base64Decode(token);
        if (!bytes) return false;
        next.devices.push_back(velkin::access::LocalNetworkRegistry::Device{
            velkin::api::PairedDevice{id, "Scale " + id.substr(0, 8), "2026-01-01T00:00:00.000Z"},
            velkin::platform::base64Encode(velkin::platform::sha256(*bytes)),
            velkin::platform::base64Encode(velkin::platform::sha256(velkin::platform::randomBytes(32)))});
    }
    return bool(registry->commit(std::move(next)));
}

void devicesDimension(const Settings& settings, int scale) {
    const std::string dimension = "devices";
    const int count = scale;
    constexpr int deviceConnections = 64;  // the device listener's ceiling
    ScriptedIRCServer server({.members = [](const std::string&) { return std::vector<std::string>{"speaker"}; }});
    auto data = velkin::bench::makeDataDirectory(settings.root, dimension + std::to_string(scale));
    auto config = networkConfiguration(server.port(), "velkin", {"#dev"});
    if (!velkin::bench::saveNetworks(data, {config})) return note(dimension, scale, "could not seed the network");
    // Chosen once and used by both starts of the daemon, so that `access` keeps pointing at the
    // right port after the restart.
    const auto devicePort = velkin::testing::freeLoopbackPort();
    const std::vector<std::string> serve{"serve", "--public-host", "scale.example.com", "--listen-address", "127.0.0.1",
                                         "--listen-port", std::to_string(devicePort)};

    // The first device pairs through the routes, which also makes the daemon's identity.
    DeviceAccess access{SSL_CTX_new(TLS_client_method()), {}, devicePort};
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> contextOwner(access.context, SSL_CTX_free);
    std::vector<std::pair<std::string, std::string>> devices;  // id, token
    {
        // This block bounds the life of the first daemon: it is gone before addDevices() opens the
        // registry of the same directory.
        auto daemon = startDaemon(data, serve);
        if (!daemon) return note(dimension, scale, "the daemon did not start in server mode");
        std::optional<velkin::bench::HTTPReply> invitation;
        // Asks again until the daemon gives an invitation, with 200 attempts 25 ms apart, about 5
        // s of waiting in all.
        for (int attempt = 0; attempt < 200; ++attempt) {
            invitation = daemon->call("POST", "/v2/direct-access/invitations", "{}");
            if (invitation && invitation->status == 200) break;
            std::this_thread::sleep_for(25ms);
        }
        if (!invitation || invitation->status != 200) return note(dimension, scale, "no invitation");
        auto url = std::string(bj::parse(invitation->body).at("invitation").as_string());
        auto payloadText = velkin::platform::base64URLDecode(url.substr(std::string("elvane://pair/").size()));
        if (!payloadText) return note(dimension, scale, "an invitation that does not decode");
        auto payload = bj::parse(*payloadText).as_object();
        auto der = velkin::platform::base64Decode(std::string(payload.at("certificate").as_string()));
        if (!der) return note(dimension, scale, "an invitation without a certificate");
        access.serverName = std::string(payload.at("serverName").as_string());
        // d2i_X509() moves the pointer it is given past what it parsed, so it gets a pointer of
        // its own.
        const auto* derBytes = reinterpret_cast<const unsigned char*>(der->data());
        X509* certificate = d2i_X509(nullptr, &derBytes, static_cast<long>(der->size()));
        // The store takes its own reference, so the certificate can be freed on the next line. No
        // default roots are loaded into the context, which leaves this certificate as the only one
        // trusted.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(access.context), certificate);
        X509_free(certificate);
        // Without SSL_VERIFY_PEER a client goes on with the handshake whatever certificate it is
        // shown.
        SSL_CTX_set_verify(access.context, SSL_VERIFY_PEER, nullptr);
        devices.emplace_back(newID(), velkin::platform::randomTokenBase64());
        auto body = bj::serialize(bj::object{{"secret", payload.at("secret")},
                                             {"deviceId", devices[0].first},
                                             {"deviceName", "Scale 0"},
                                             {"token", devices[0].second}});
        auto paired = access.exchange(deviceRequest("POST", "/v2/pair", {}, body), 1);
        if (!paired || paired->status != 200) return note(dimension, scale, "pairing failed");
    }
    std::vector<std::pair<std::string, std::string>> more;
    for (int i = 1; i < count; ++i) more.emplace_back(newID(), velkin::platform::randomTokenBase64());
    if (!more.empty() && !addDevices(data, more)) return note(dimension, scale, "could not add the devices");
    devices.insert(devices.end(), more.begin(), more.end());

    // The scripted server outlives the first daemon, which may have connected and joined already.
    // Counting from these figures makes the waits below look at the second daemon, whose
    // connection takes the next free index.
    const auto connectionsBefore = server.connectionCount();
    const auto joinedBefore = server.joinedCount();
    auto daemon = startDaemon(data, serve);
    if (!daemon) return note(dimension, scale, "the daemon did not start again");
    if (!server.waitFor([&] { return server.joinedCount() > joinedBefore; }, 30s) ||
        !settle(server, {connectionsBefore}, Clock::now() + 30s))
        return note(dimension, scale, "the daemon did not join");
    const std::size_t connection = connectionsBefore;

    const std::string channelQuery = "/v2/sync?conversationId=" + config.channels[0].id;
    auto first = daemon->call("GET", channelQuery);
    if (!first || first->status != 200) return note(dimension, scale, "the first sync failed");
    // Every poll starts from this one cursor. Nothing has been said since, so the daemon has no
    // messages to return and the polls can park.
    const std::string cursor = std::string(bj::parse(first->body).as_object().at("cursor").as_string());
    // Each poll looks for exactly this text among the messages it gets, and goes on polling until
    // it has seen it.
    const std::string text = "wake up " + std::to_string(scale);

    struct Poll {
        bool received = false;
        int replies = 0;
        // 0 while nothing has gone wrong, -1 when no reply came, otherwise the HTTP status that
        // ended the poll.
        int status = 0;
        Clock::time_point complete;
    };
    // Sized in full before any thread starts and not resized afterwards, because each thread holds
    // a reference to its own element.
    std::vector<Poll> polls(static_cast<std::size_t>(count));
    std::atomic<int> parked{0};
    std::vector<std::thread> threads;
    // Bounds the threads on their own, so that they end even if the line never reaches them;
    // otherwise the joins below would not return.
    const auto giveUp = Clock::now() + settings.phaseLimit + 30s;
    auto run = [&](int index) {
        auto& poll = polls[static_cast<std::size_t>(index)];
        std::string current = cursor;
        bool counted = false;
        // Counts a device once, however often it polls: a poll that was answered without the line
        // is sent again and must not raise `parked` a second time.
        auto written = [&] {
            if (!counted) ++parked;
            counted = true;
        };
        // A long poll that comes back without the line is repeated with the cursor it returned, so
        // no message between two polls is missed.
        while (Clock::now() < giveUp) {
            const std::string target = channelQuery + "&cursor=" + current;
            std::optional<velkin::bench::HTTPReply> reply;
            if (index < deviceConnections) {
                reply = access.exchange(deviceRequest("GET", target, devices[static_cast<std::size_t>(index)].second),
                                        1 + index % 8, written);
            } else {
                int fd = velkin::bench::connectLoopback(daemon->port);
                if (fd >= 0 && velkin::bench::writeAll(fd, velkin::bench::requestText("GET", target, daemon->token))) {
                    written();
                    reply = velkin::bench::readReply(fd);
                } else if (fd >= 0) {
                    ::close(fd);
                }
            }
            if (!reply || reply->status != 200) {
                poll.status = reply ? reply->status : -1;
                // A failed poll is counted as parked too. The parking phase would otherwise wait
                // until its deadline for a thread that has already ended.
                written();
                return;
            }
            ++poll.replies;
            auto body = bj::parse(reply->body).as_object();
            current = std::string(body.at("cursor").as_string());
            if (auto* messages = body.if_contains("messages"))
                for (const auto& message : messages->as_array())
                    if (message.as_object().at("text").as_string() == text) {
                        poll.received = true;
                        poll.complete = reply->complete;
                        return;
                    }
        }
    };

    const std::string pollNote = count > deviceConnections
                                     ? std::to_string(deviceConnections) + " on device connections (TLS), " +
                                           std::to_string(count - deviceConnections) + " on the administrator connection"
                                     : "on device connections (TLS)";
    if (!measure(*daemon, settings, dimension, scale, {"park a /v2/sync poll each", static_cast<double>(count), "device", true},
                 [&](Clock::time_point deadline) {
                     for (int i = 0; i < count; ++i) threads.emplace_back(run, i);
                     while (parked.load() < count && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
                     // Written is not yet parked: the daemon reads and parks it a moment later.
                     std::this_thread::sleep_for(500ms);
                     return parked.load() >= count;
                 },
                 pollNote)) {
        // Destroying a joinable std::thread ends the process, so they are joined even on this
        // path. measure() has killed the daemon by now, so the polls fail and the threads return.
        for (auto& thread : threads) thread.join();
        return;
    }
    std::size_t early = 0;
    for (const auto& poll : polls) early += poll.replies > 0 || poll.status != 0;

    Clock::time_point sent;
    bool ok = measure(*daemon, settings, dimension, scale, {"one channel line wakes every poll", static_cast<double>(count), "device"},
                      [&](Clock::time_point deadline) {
                          // Taken just before the send; the latencies below are measured from here
                          // to the moment each reply was complete.
                          sent = Clock::now();
                          server.send(connection, ":" + mask("speaker") + " PRIVMSG #dev :" + text + "\r\n");
                          // The phase ends when every poll has ended, so its wall time covers the
                          // slowest device.
                          for (auto& thread : threads) thread.join();
                          return Clock::now() < deadline;
                      });
    std::vector<double> latencies;
    std::size_t failed = 0;
    // Polls that never saw the line are counted apart and left out of the latencies, so that they
    // do not distort the percentiles.
    for (const auto& poll : polls) {
        if (poll.received) latencies.push_back(std::chrono::duration<double, std::milli>(poll.complete - sent).count());
        else ++failed;
    }
    char text2[200];
    std::snprintf(text2, sizeof text2,
                  "line to reply: first %.2f ms, p50 %.2f ms, last %.2f ms; %zu of %d polls answered before the line, "
                  "%zu never saw it",
                  percentile(latencies, 0), percentile(latencies, 0.5), percentile(latencies, 1), early, count, failed);
    rows.back().note = text2;
    // measure() has already printed the row, so the latencies go out on a line of their own below
    // it.
    note(dimension, scale, text2);
    if (!ok) return;
    timeState(settings, *daemon, dimension, scale, count, "device");
}

// ---- Stored history ---------------------------------------------------------------------

constexpr const char* historyNetworkId = "0c1d2e3f-4a5b-4c6d-8e7f-0000000000a1";
// Fixed rather than made by newID(): the id is written into each seeded line, and a history kept
// by --seed-dir has to match the network configuration of later runs.
constexpr const char* historyChannelId = "5f1c7a52-0d44-4a8e-9a51-0000000000a1";

// Pronounceable words of two or three syllables, all distinct, drawn with a Zipf-like spread.
std::string vocabularyWord(int index) {
    static const char* const syllables[] = {"ba", "ko", "mi", "su", "te", "ra", "no", "vi", "del", "gan",
                                            "lo", "pe", "qua", "ri", "sto", "tu", "wen", "xa", "yo", "zel"};
    // Uses the index as a number in base 20, lowest digit first, with a third syllable from 400
    // on. 3 gives "suba", 40 gives "bami", and 1234 has the digits 14, 1 and 3 and gives
    // "stokosu". The callers stay below 4,000.
    std::string word = std::string(syllables[index % 20]) + syllables[(index / 20) % 20];
    if (index >= 400) word += syllables[(index / 400) % 20];
    return word;
}

void writeHistory(const std::string& path, std::int64_t lines) {
    // A fixed seed, so that runs with the same number of lines get the same text and their
    // searches can be compared.
    std::mt19937 random(20261215);
    std::vector<double> weights(4000);
    // The weight falls with the rank: 1 for the first word, about 0.13 for the tenth. Low indexes
    // are therefore the common words, on which the choice of search terms in historyDimension()
    // rests.
    for (std::size_t rank = 0; rank < weights.size(); ++rank) weights[rank] = 1.0 / std::pow(double(rank + 1), 0.9);
    std::discrete_distribution<int> word(weights.begin(), weights.end());
    std::uniform_int_distribution<int> length(6, 12), sender(0, 49);
    velkin::bench::seedHistory(
        path, lines,
        [&] {
            std::string text;
            const int words = length(random);
            for (int i = 0; i < words; ++i) text += (i ? " " : "") + vocabularyWord(word(random));
            return velkin::bench::SeedLine{historyChannelId, numbered("nick", sender(random)), std::move(text)};
        },
        // The older half was received 100 days ago, for the retention preview to count.
        "UPDATE message_storage SET received_at = received_at - 8640000 WHERE message_id <= " +
            std::to_string(lines / 2));
}

void historyDimension(const Settings& settings, int scale) {
    const std::string dimension = "history";
    const std::int64_t lines = 1'000'000LL * scale;
    auto data = velkin::bench::makeDataDirectory(settings.root, dimension + std::to_string(scale));
    const auto path = data / "history.sqlite3";
    const auto seeding = Clock::now();
    if (!settings.seedDirectory.empty()) {
        fs::create_directories(settings.seedDirectory);
        // The name carries only the number of lines. After a change to writeHistory() a kept file
        // would still be taken as it is, so it has to be deleted to be written anew.
        const auto kept = settings.seedDirectory / ("scale-history-" + std::to_string(lines) + ".sqlite3");
        if (!fs::exists(kept)) writeHistory(kept.string(), lines);
        // The daemon works on a copy, so whatever it writes during the run does not change the
        // kept file.
        fs::copy_file(kept, path, fs::copy_options::overwrite_existing);
    } else {
        writeHistory(path.string(), lines);
    }
    velkin::model::NetworkConfiguration config;
    config.id = historyNetworkId;
    config.host = "127.0.0.1";
    config.port = 1;
    config.tls = false;
    config.nick = "velkin";
    // Disabled, so the daemon has no server to connect to: this dimension starts no scripted
    // server, and the stored lines are all there is.
    config.enabled = false;
    config.channels = {velkin::model::ChannelConfiguration{historyChannelId, "#history", true, std::nullopt}};
    if (!velkin::bench::saveNetworks(data, {config})) return note(dimension, scale, "could not save the network");
    note(dimension, scale,
         withCommas(static_cast<double>(lines)) + " lines ready in " +
             std::to_string(static_cast<int>(millisecondsSince(seeding) / 1000)) + " s (" +
             withCommas(static_cast<double>(fs::file_size(path)) / 1e6) + " MB)");

    std::vector<double> startups, startupCPU;
    std::unique_ptr<Daemon> daemon;
    for (int run = 0; run < 3; ++run) {
        // Resetting first matters: assigning over the old pointer would start the new daemon while
        // the old one still held the same data directory. The daemon of the third run stays and
        // serves the requests below.
        daemon.reset();
        daemon = std::make_unique<Daemon>(
            data, velkin::testing::freeLoopbackPort(),
            Daemon::Options{.binary = VELKIN_BINARY, .errorFile = data.string() + ".log"});
        auto ready = daemon->waitUntilReady();
        if (!ready) return note(dimension, scale, "the daemon did not start");
        startups.push_back(*ready);
        // The CPU used since the process began, which at this moment is the start-up alone.
        startupCPU.push_back(daemon->runSeconds());
    }
    // Not a stall of a running loop: there is no loop to stall yet.
    Row startup{.dimension = dimension, .scale = scale, .phase = "start-up to ready", .units = double(lines), .unit = "line"};
    startup.wallMs = percentile(startups, 0.5);
    startup.cpuSeconds = percentile(startupCPU, 0.5);
    startup.note = "3 runs: wall and CPU are the medians, the longest took " + millisecondsText(percentile(startups, 1.0)) + " ms";
    printRow(startup);
    rows.push_back(startup);

    // A fixed seed again, so each run asks for pages around the same lines.
    std::mt19937 random(11);
    std::uniform_int_distribution<std::int64_t> anchor(1, lines);
    auto page = [&] {
        auto reply = daemon->call("GET", std::string("/v2/history?conversationId=") + historyChannelId +
                                             "&around=" + std::to_string(anchor(random)) + "&limit=100");
        return reply && reply->status == 200;
    };
    // Has to stay the first request for history after the last start, and runs once: a second run
    // would find what the first one had already loaded.
    timeRequest(settings, *daemon, dimension, scale, "the first page of 100 after start-up", double(lines), "line", 1,
                page, {}, true);
    timeRequest(settings, *daemon, dimension, scale, "a page of 100 around a random line", double(lines), "line", 50,
                page);
    // Two words of low rank, "suba" and "bami", which occur in many lines, so the search has many
    // matches to go through. "%20" is the space between them in the URL.
    const std::string terms = vocabularyWord(3) + "%20" + vocabularyWord(40);
    std::size_t hits = 0;
    timeRequest(
        settings, *daemon, dimension, scale, "a two-word search", double(lines), "line", 20,
        [&] {
            auto reply = daemon->call("GET", "/v2/search?q=" + terms + "&conversationId=" + historyChannelId);
            if (reply && reply->status == 200) {
                const auto body = bj::parse(reply->body);
                if (auto* results = body.as_object().if_contains("results")) hits = results->as_array().size();
            }
            return reply && reply->status == 200;
        },
        [&] { return std::to_string(hits) + " hits"; });
    std::int64_t counted = 0;
    timeRequest(
        settings, *daemon, dimension, scale, "a retention preview (90 days)", double(lines), "line", 5,
        [&] {
            // 90 days is less than the 100 days by which writeHistory() moves the older half back,
            // so that half falls under the preview.
            auto reply = daemon->call("POST", "/v2/storage/preview", R"({"retentionDays":90})");
            if (reply && reply->status == 200) {
                const auto body = bj::parse(reply->body);
                if (auto* count = body.as_object().if_contains("messageCount")) counted = count->to_number<std::int64_t>();
            }
            return reply && reply->status == 200;
        },
        [&] { return "counts " + withCommas(static_cast<double>(counted)) + " lines"; }, true);
    note(dimension, scale,
         "resident " + fixed(daemon->residentMB(), 1) + " MB after the reads (peak " + fixed(daemon->peakResidentMB(), 1) +
             " MB)");
    // Stops the daemon before its files are removed. Removing them now rather than at the end of
    // the run frees the disk for the next scale; an error in doing so is ignored, as it does not
    // touch the figures.
    daemon.reset();
    std::error_code ignored;
    fs::remove_all(data, ignored);
}

// ---- Ignore rules and highlight words ---------------------------------------------------

void ignoresDimension(const Settings& settings, int scale) {
    const std::string dimension = "ignores";
    // Scale 0 is the baseline without rules or words, which main() adds before 1x. The flood is
    // the same size at every scale; what grows is the number of checks per line.
    const int rules = scale == 0 ? 0 : scale == 1 ? 13 : 128;
    const int words = scale == 0 ? 0 : scale == 1 ? 3 : 32;
    constexpr int floodLines = 20'000;
    constexpr int senders = 500;
    std::vector<std::string> nicks;
    for (int i = 0; i < senders; ++i) nicks.push_back(numbered("s", i));
    ScriptedIRCServer server({.members = [nicks](const std::string&) { return nicks; }});
    auto data = velkin::bench::makeDataDirectory(settings.root, dimension + std::to_string(scale));
    auto config = networkConfiguration(server.port(), "velkin", {"#flood"});
    if (!velkin::bench::saveNetworks(data, {config})) return note(dimension, scale, "could not seed the network");
    auto daemon = startDaemon(data);
    if (!daemon) return note(dimension, scale, "the daemon did not start");
    if (!server.waitFor([&] { return server.joinedCount() >= 1; }, 30s) || !settle(server, {0}, Clock::now() + 30s))
        return note(dimension, scale, "the daemon did not join");

    // Rules of all three kinds and words that match no line of the flood: every line is
    // checked against all of them.
    for (int i = 0; i < rules; ++i) {
        static const char* const kinds[] = {"nickname", "hostmask", "account"};
        // Takes the three kinds in turn, so 13 rules are 5 for nicknames, 4 for hostmasks and 4
        // for accounts. The senders are called s0 to s499, which none of the "spam" patterns
        // match.
        const std::string kind = kinds[i % 3];
        const std::string pattern = kind == "nickname"   ? "spam" + std::to_string(i)
                                    : kind == "hostmask" ? "*!*@spam" + std::to_string(i) + ".example.org"
                                                         : "spammer" + std::to_string(i);
        auto reply = daemon->call("POST", "/v2/ignores",
                                  bj::serialize(bj::object{{"networkId", config.id},
                                                           {"kind", kind},
                                                           {"pattern", pattern},
                                                           {"action", "hide"}}));
        if (!reply || reply->status != 200)
            return note(dimension, scale, "an ignore rule was refused: " + (reply ? reply->body : std::string()));
    }
    if (words > 0) {
        bj::array list;
        // The words of the flood are made of syllables without digits, so "alert0" and its like
        // cannot occur in them.
        for (int i = 0; i < words; ++i) list.emplace_back("alert" + std::to_string(i));
        auto reply = daemon->call("POST", "/v2/networks/settings",
                                  bj::serialize(bj::object{{"networkId", config.id}, {"highlightWords", list}}));
        if (!reply || reply->status != 200)
            return note(dimension, scale, "the highlight words were refused: " + (reply ? reply->body : std::string()));
        // The settings may reconnect the network; let it join again.
        server.waitFor([&] { return server.joinedCount() >= 1; }, 30s);
    }
    // The latest connection, since the settings above may have made the daemon connect again. The
    // flood has to go to the connection in use now.
    const std::size_t connection = server.connectionCount() - 1;
    if (!settle(server, {connection}, Clock::now() + 30s)) return note(dimension, scale, "the network is not back");

    // A fixed seed, so that the baseline and both scales get the very same flood and differ only
    // in rules and words. The words are drawn evenly here, unlike in the stored history.
    std::mt19937 random(5);
    std::uniform_int_distribution<int> sender(0, senders - 1), word(0, 3999);
    measure(*daemon, settings, dimension, scale,
            {"a flood of 20,000 channel lines", floodLines, "line"},
            [&](Clock::time_point deadline) {
                std::string lines;
                for (int i = 0; i < floodLines; ++i) {
                    lines += ":" + mask(nicks[static_cast<std::size_t>(sender(random))]) + " PRIVMSG #flood :";
                    for (int w = 0; w < 9; ++w) lines += (w ? " " : "") + vocabularyWord(word(random));
                    lines += "\r\n";
                }
                // The whole flood goes in as one piece, so that the daemon has lines waiting
                // throughout and its own work sets the pace.
                server.send(connection, std::move(lines));
                return settle(server, {connection}, deadline);
            },
            std::to_string(rules) + " ignore rules, " + std::to_string(words) + " highlight words, none matching");
}

// ---- The run ----------------------------------------------------------------------------

void printMachine() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line, model = "unknown";
    while (std::getline(cpuinfo, line))
        if (line.starts_with("model name")) {
            // Skips the colon and the space after it. On a machine whose /proc/cpuinfo has no such
            // line the name stays "unknown".
            model = line.substr(line.find(':') + 2);
            break;
        }
    // Other work on the machine disturbs stalls and CPU figures, so the load at the start is
    // printed with them.
    std::ifstream loadavg("/proc/loadavg");
    std::string load1, load5, load15;
    loadavg >> load1 >> load5 >> load15;
    std::printf("ScaleBench: daemon %s\nmachine: %ld CPUs (%s), load average %s %s %s at the start\n", VELKIN_BINARY,
                ::sysconf(_SC_NPROCESSORS_ONLN), model.c_str(), load1.c_str(), load5.c_str(), load15.c_str());
    std::fflush(stdout);
}

std::string scaleName(int scale) { return scale == 0 ? "none" : std::to_string(scale) + "x"; }

// One line per phase, the scales side by side: the longest stall and the CPU per unit at
// each, and the resident memory per unit at the largest scale where it means something.
void printSummary() {
    // Both lists are gathered from the rows, so a run limited by --only or --scales prints just
    // what it has. The phases keep the order in which they ran; the scales are sorted, because
    // scale 0 first turns up with the last dimension.
    std::vector<int> scales;
    std::vector<std::pair<std::string, std::string>> phases;
    for (const auto& row : rows) {
        if (std::ranges::find(scales, row.scale) == scales.end()) scales.push_back(row.scale);
        std::pair key{row.dimension, row.phase};
        if (std::ranges::find(phases, key) == phases.end()) phases.push_back(key);
    }
    std::ranges::sort(scales);
    std::printf("\n| dimension | phase | unit |");
    for (int scale : scales) std::printf(" %s: stall / CPU per unit |", scaleName(scale).c_str());
    std::printf(" RSS per unit |\n|---|---|---|");
    // One more than the number of scales, for the RSS column at the end.
    for (std::size_t i = 0; i <= scales.size(); ++i) std::printf("---|");
    std::printf("\n");
    for (const auto& [dimension, phase] : phases) {
        // Ends up at the row with the largest scale, since the scales go upwards. It cannot stay
        // null: every phase in the list came from a row whose scale is in the list too.
        const Row* last = nullptr;
        std::string line = "| " + dimension + " | " + phase + " |";
        std::string cells;
        for (int scale : scales) {
            auto found = std::ranges::find_if(rows, [&](const Row& row) {
                return row.dimension == dimension && row.phase == phase && row.scale == scale;
            });
            // Not every dimension runs at every scale, and phases after an unfinished one are
            // absent, so the cell stays empty to keep the columns in line.
            if (found == rows.end()) {
                cells += " |";
                continue;
            }
            last = &*found;
            cells += " " + stallText(*found) + " / " + cpuText(found->cpuPerUnitMicroseconds()) +
                     (found->finished ? "" : " (not finished)") + " |";
        }
        line += " " + last->unit + " |" + cells;
        line += last->memoryPerUnit ? " " + fixed(last->residentPerUnitKB(), 2) + " kB |" : " |";
        std::printf("%s\n", line.c_str());
    }
    // Growth: the CPU per unit of each phase from one scale to the next, and its stall.
    std::printf("\nGrowth of CPU per unit between scales (flagged: more than 2x, or a stall over 50 ms at 10x, "
                "100 ms at 100x):\n");
    // A row is compared with the one at a tenth of its scale. Without that row there is no line:
    // --scales 1,100 leaves 100x without its 10x and so prints no growth.
    for (const auto& row : rows) {
        if (row.scale != 10 && row.scale != 100) continue;
        const int smaller = row.scale / 10;
        auto before = std::ranges::find_if(rows, [&](const Row& other) {
            return other.dimension == row.dimension && other.phase == row.phase && other.scale == smaller;
        });
        if (before == rows.end()) continue;
        // Work that grows in step with its units gives about 1: 20 µs at 1x and 50 µs at 10x give
        // x2.50 and a flag. Where the units stay the same, as with 100 lines among more
        // conversations, a growing ratio shows that the size itself costs. A smaller scale with no
        // measurable CPU gives 0, so only a stall or an unfinished phase can flag it.
        const double ratio = before->cpuPerUnitMicroseconds() > 0
                                 ? row.cpuPerUnitMicroseconds() / before->cpuPerUnitMicroseconds()
                                 : 0;
        const double stallLimit = row.scale == 10 ? 50 : 100;
        const bool flagged = ratio > 2 || row.stallMs > stallLimit || !row.finished;
        std::printf("  %s %-9s %-46s %3dx -> %3dx: CPU per unit x%.2f, longest stall %s -> %s\n", flagged ? "!!" : "  ",
                    row.dimension.c_str(), row.phase.c_str(), smaller, row.scale, ratio, stallText(*before).c_str(),
                    stallText(row).c_str());
    }
    std::fflush(stdout);
}

// Reads the arguments in pairs of name and value. An unknown name, a name without a value or a
// value that is refused gives nullopt, and main() prints the usage and exits with 2.
std::optional<Settings> parse(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        if (name == "--only") {
            std::size_t start = 0;
            // `<=` lets the loop look at the empty item after a trailing comma: "networks," goes
            // on to start 9, equal to the size, and the empty name is refused as unknown.
            while (start <= value.size()) {
                auto comma = value.find(',', start);
                auto item = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                if (std::ranges::find(allDimensions, item) == allDimensions.end()) return std::nullopt;
                settings.only.insert(item);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (name == "--max-scale") {
            // atoi() gives 0 for text that is no number, which the check on the next line refuses
            // together with every other scale.
            settings.maxScale = std::atoi(value.c_str());
            if (settings.maxScale != 1 && settings.maxScale != 10 && settings.maxScale != 100) return std::nullopt;
        } else if (name == "--scales") {
            for (std::size_t start = 0; start <= value.size();) {
                auto comma = value.find(',', start);
                // Without a further comma, comma - start is still larger than what is left, and
                // substr() stops at the end of the text.
                const int scale = std::atoi(value.substr(start, comma - start).c_str());
                if (scale != 1 && scale != 10 && scale != 100) return std::nullopt;
                settings.scales.insert(scale);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (name == "--phase-limit") {
            settings.phaseLimit = std::chrono::seconds(std::atoi(value.c_str()));
            if (settings.phaseLimit.count() <= 0) return std::nullopt;
        } else if (name == "--perf") {
            settings.perfDirectory = fs::absolute(value);
        } else if (name == "--perf-call-graph") {
            // Passed on to perf as it is, without a check here.
            settings.perfCallGraph = value;
        } else if (name == "--seed-dir") {
            settings.seedDirectory = fs::absolute(value);
        } else {
            return std::nullopt;
        }
    }
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    auto settings = parse(argc, argv);
    if (!settings) {
        std::fputs("usage: ScaleBench [--only networks,channels,members,private,devices,history,ignores] "
                   "[--max-scale 1|10|100] [--scales 1,10,100] [--phase-limit SECONDS] [--perf DIRECTORY] [--perf-call-graph fp|dwarf] "
                   "[--seed-dir DIRECTORY]\n",
                   stderr);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Declared before any daemon is started, so it is destroyed last and the data directories
    // under it outlive the processes that use them.
    velkin::testing::TempDirectory root;
    settings->root = root.path();
    printMachine();
    {
        auto data = velkin::bench::makeDataDirectory(root.path(), "empty");
        auto daemon = startDaemon(data);
        if (!daemon) {
            std::puts("ScaleBench: the daemon did not start; nothing measured.");
            // Returns 0 although nothing was measured: the benchmark reports problems in its
            // output, and only wrong arguments give another exit code.
            return 0;
        }
        // Gives the work of starting up time to end, so that it enters neither the resident memory
        // nor the CPU baseline below.
        std::this_thread::sleep_for(2s);
        emptyDaemonResidentMB = daemon->residentMB();
        // Requests back to back, as on a loop kept busy by the work; one every 10 ms on an
        // idle loop costs more (it wakes an idle CPU each time), so what is taken off is the
        // smaller figure and short phases on a quiet loop keep a little of the probe's cost.
        const double cpuBefore = daemon->runSeconds();
        int requests = 0;
        for (const auto until = Clock::now() + 2s; Clock::now() < until; ++requests)
            (void)daemon->call("GET", "/v2/identity");
        // The larger of the count and 1 avoids a division by zero should not a single request have
        // been made.
        probeRequestCPUSeconds = (daemon->runSeconds() - cpuBefore) / std::max(requests, 1);
        std::printf("idle daemon without networks: %.1f MB resident; a stall probe request costs it %.0f µs CPU "
                    "back to back (taken off every phase's CPU)\n",
                    emptyDaemonResidentMB, probeRequestCPUSeconds * 1e6);
    }
    std::printf("\n");
    auto selected = [&](const std::string& dimension) {
        return settings->only.empty() || settings->only.contains(dimension);
    };
    const std::map<std::string, std::function<void(const Settings&, int)>> dimensions{
        {"networks", networksDimension}, {"channels", channelsDimension}, {"members", membersDimension},
        {"private", privateDimension},   {"devices", devicesDimension},   {"history", historyDimension},
        {"ignores", ignoresDimension}};
    // Goes through allDimensions and not through the map, whose keys are in alphabetical order.
    for (const auto& dimension : allDimensions) {
        if (!selected(dimension)) continue;
        std::vector<int> scales = scalesFor(*settings, dimension == "history" || dimension == "ignores" ? 10 : 100);
        // Adds the run without rules in front of 1x, so that the cost of the rules can be read
        // against it. It is left out when 1x is not among the chosen scales.
        if (dimension == "ignores" && std::ranges::find(scales, 1) != scales.end()) scales.insert(scales.begin(), 0);
        for (int scale : scales) dimensions.at(dimension)(*settings, scale);
        if (dimension == "history" && (settings->scales.empty() ? settings->maxScale == 100 : settings->scales.contains(100)))
            note(dimension, 100, "not run: 100,000,000 lines would take some 50 GB and hours to write");
    }
    printSummary();
    return 0;
}

// Partner scale: what one event about private partners costs inside the service as a
// dimension grows tenfold (ScaleBench measures the whole daemon). The service runs in this process
// on a store in a temporary directory (on /dev/shm when it exists, so that the disk's sync
// does not hide the loop's own work), connected over loopback to the scripted IRC server.
// Every event is one line the server sends; the lines go in reads of `linesPerRead` (a
// section may choose fewer), each followed by a PING whose PONG shows that the read was
// handled. For every dimension and size the figures are:
//
// - us_per_event: wall time per event over the whole run;
// - us_per_event_last_tenth: the same over the last tenth of the events, what one more
//   event costs at the full size;
// - longest_read_ms: the longest read, the longest the loop was held;
// - cpu_us_per_event: the process's CPU time per event (the scripted server's share included).
//
// A run stops sending after SCALE_SECONDS seconds (default 300) and reports the events it
// got through in `events`; nothing here fails on timing.
//
// Dimensions, one section each:
// - private conversations (100, 1,000, 10,000): lines from that many new nicknames; JOINs,
//   MONITOR replies, NICK changes and QUITs of that many partners;
// - joined channels (50, 500) whose members include 100 partners: joining them, and QUITs and
//   NICK changes of the partners.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/model/NetworkConfiguration.h"
#include "core/platform/Crypto.h"
#include "core/platform/Loop.h"
#include "core/service/BouncerService.h"
#include "core/store/Store.h"
#include "support/FakeIRCServer.h"

namespace {

using namespace velkin;

constexpr std::size_t linesPerRead = 64;

std::string newID() { return platform::UUID::random().lowercase(); }

double cpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

std::chrono::seconds budget() {
    const char* text = std::getenv("SCALE_SECONDS");
    return std::chrono::seconds(text ? std::max(1, std::atoi(text)) : 300);
}

// A store in a fresh directory, removed at the end.
class ScratchDirectory {
public:
    ScratchDirectory() {
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        root = base / ("velkin-scale-" + newID());
        std::filesystem::create_directories(root);
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    std::string file(const std::string& name) const { return (root / name).string(); }

private:
    std::filesystem::path root;
};

struct Figures {
    std::size_t events = 0;
    double seconds = 0;
    double lastTenthSeconds = 0;
    std::size_t lastTenthEvents = 0;
    double longestRead = 0;
    double cpu = 0;
};

// The service with one network, registered on the scripted server, its saved channels
// joined with the given members, and `partners` saved private conversations.
struct ScaleRoad {
    ScratchDirectory directory;
    platform::Loop loop{platform::Loop::Time::manual};
    testing::FakeIRCServer server{loop};
    std::unique_ptr<store::Store> store;
    std::unique_ptr<service::BouncerService> service;
    model::NetworkConfiguration config;
    std::size_t pings = 0;
    bool ready = false;
    Figures joins;  // one channel's JOIN and NAMES to a read

    ScaleRoad(const std::vector<std::string>& partners, const std::vector<std::string>& channels,
              const std::vector<std::string>& members) {
        // As the daemon does: freed heap goes back to the system only past 1 MB.
        ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
        auto opened = store::Store::openBehindLoop(directory.file("velkin.sqlite"), loop);
        if (!opened) return;
        store = std::move(*opened);
        config.id = newID();
        config.host = "127.0.0.1";
        config.port = server.port();
        config.tls = false;
        config.nick = "velkin";
        config.enabled = true;
        for (const auto& name : channels) config.channels.push_back({newID(), name, true, std::nullopt});
        if (!store->saveNetworks({config})) return;
        if (!store->beginGroup()) return;
        for (const auto& nickname : partners)
            if (!store->saveDirectConversation({newID(), config.id, nickname, false, std::nullopt})) return;
        if (!store->commitGroup()) return;

        auto made = service::BouncerService::create(*store, loop, false);
        if (!made) return;
        service = std::move(*made);
        service->startEnabledNetworks();
        if (!server.waitForClient() || server.nextLine() != "CAP LS 302") return;
        server.send(":irc.test CAP * LS :userhost-in-names");
        if (!server.expectPrefix("CAP REQ")) return;
        server.send(":irc.test CAP velkin ACK :userhost-in-names");
        if (!server.expectLine("CAP END")) return;
        server.send(":irc.test 001 velkin :Welcome");
        server.send(":irc.test 005 velkin CASEMAPPING=rfc1459 MONITOR=1000 WHOX :are supported");
        server.send(":irc.test 376 velkin :End of MOTD");

        std::string names;
        std::size_t lineStart = 0;
        for (const auto& member : members) {
            if (names.size() - lineStart > 400) {
                names.push_back('\n');
                lineStart = names.size();
            } else if (!names.empty()) {
                names.push_back(' ');
            }
            names += member + "!u@host." + member;
        }
        // The client asks for every saved channel at once.
        for (const auto& name : channels)
            if (!server.expectLine("JOIN " + name)) return;
        const auto joinsStarted = std::chrono::steady_clock::now();
        const double joinsCpu = cpuSeconds();
        for (const auto& name : channels) {
            const auto started = std::chrono::steady_clock::now();
            std::string reply = ":velkin!u@h JOIN " + name + "\r\n";
            std::size_t at = 0;
            while (at < names.size()) {
                const auto end = std::min(names.find('\n', at), names.size());
                reply += ":irc.test 353 velkin = " + name + " :" + names.substr(at, end - at) + "\r\n";
                at = end + 1;
            }
            reply += ":irc.test 366 velkin " + name + " :End of NAMES\r\n";
            server.sendRaw(reply);
            if (!barrier()) return;
            joins.longestRead = std::max(
                joins.longestRead, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }
        joins.events = channels.size();
        joins.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - joinsStarted).count();
        joins.cpu = cpuSeconds() - joinsCpu;
        if (!barrier()) return;
        ready = true;
    }

    ~ScaleRoad() {
        if (service) service->shutdown();
        service.reset();
        loop.runReady();
    }

    // True once the client has answered a PING sent after everything before it.
    bool barrier() {
        const auto token = "scale" + std::to_string(++pings);
        server.send("PING :" + token);
        return server.expectLine("PONG :" + token, std::chrono::minutes(30));
    }
};


// Sends `count` lines made by `line`, `perRead` to a read, until the budget runs out.
Figures drive(ScaleRoad& road, std::size_t count, const std::function<std::string(std::size_t)>& line,
              std::size_t perRead = linesPerRead) {
    Figures figures;
    const auto started = std::chrono::steady_clock::now();
    const double cpuStarted = cpuSeconds();
    const auto deadline = started + budget();
    for (std::size_t first = 0; first < count; first += perRead) {
        const std::size_t last = std::min(count, first + perRead);
        std::string burst;
        for (std::size_t i = first; i < last; ++i) burst += line(i) + "\r\n";
        const auto token = "scale" + std::to_string(++road.pings);
        burst += "PING :" + token + "\r\n";
        const auto before = std::chrono::steady_clock::now();
        road.server.sendRaw(burst);
        if (!road.server.expectLine("PONG :" + token, std::chrono::minutes(30))) break;
        const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
        figures.events = last;
        figures.longestRead = std::max(figures.longestRead, taken);
        if (last > count - count / 10) {
            figures.lastTenthSeconds += taken;
            figures.lastTenthEvents += last - first;
        }
        if (std::chrono::steady_clock::now() > deadline) break;
    }
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    figures.cpu = cpuSeconds() - cpuStarted;
    return figures;
}

void report(benchmark::State& state, const Figures& figures) {
    const double events = double(std::max<std::size_t>(figures.events, 1));
    state.counters["events"] = double(figures.events);
    state.counters["us_per_event"] = figures.seconds * 1e6 / events;
    state.counters["us_per_event_last_tenth"] =
        figures.lastTenthEvents ? figures.lastTenthSeconds * 1e6 / double(figures.lastTenthEvents) : 0;
    state.counters["longest_read_ms"] = figures.longestRead * 1e3;
    state.counters["cpu_us_per_event"] = figures.cpu * 1e6 / events;
}

std::vector<std::string> nicknames(const std::string& stem, std::size_t count) {
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) names.push_back(stem + std::to_string(i));
    return names;
}

// ---- Private conversations (100 → 1,000 → 10,000) --------------------------------------

// Lines from `count` new nicknames: each opens a private conversation. Heap per
// conversation is what the service and the store's cache hold more at the end.
void privateNewNicknames(benchmark::State& state) {
    const auto count = std::size_t(state.range(0));
    for (auto _ : state) {
        ScaleRoad road({}, {"#lobby"}, {});
        if (!road.ready) return state.SkipWithError("no registration");
        const auto heapBefore = ::mallinfo2().uordblks;
        const auto figures = drive(road, count, [](std::size_t i) {
            const auto n = std::to_string(i);
            return ":new" + n + "!u@host.new" + n + " PRIVMSG velkin :hello " + n;
        });
        const auto heapAfter = ::mallinfo2().uordblks;
        report(state, figures);
        state.counters["heap_bytes_per_conversation"] =
            double(heapAfter - heapBefore) / double(std::max<std::size_t>(figures.events, 1));
    }
}

// JOINs of `count` partners into a joined channel.
void privatePartnerJoins(benchmark::State& state) {
    const auto count = std::size_t(state.range(0));
    for (auto _ : state) {
        ScaleRoad road(nicknames("p", count), {"#lobby"}, {});
        if (!road.ready) return state.SkipWithError("no registration");
        report(state, drive(road, count, [](std::size_t i) {
                   const auto n = std::to_string(i);
                   return ":p" + n + "!u@host.p" + n + " JOIN #lobby";
               }));
    }
}

// `count` MONITOR replies, online and offline in turn, about the monitored partners (the
// first 1,000).
void privateMonitorReplies(benchmark::State& state) {
    const auto count = std::size_t(state.range(0));
    const std::size_t monitored = std::min<std::size_t>(count, 1000);
    for (auto _ : state) {
        ScaleRoad road(nicknames("p", count), {"#lobby"}, {});
        if (!road.ready) return state.SkipWithError("no registration");
        report(state, drive(road, count, [&](std::size_t i) {
                   const auto n = std::to_string(i % monitored);
                   return (i / monitored) % 2 == 0 ? ":irc.test 730 velkin :p" + n + "!u@host.p" + n
                                                   : ":irc.test 731 velkin :p" + n;
               }));
    }
}

// NICK changes of `count` partners, all members of the joined channel.
void privatePartnerNicks(benchmark::State& state) {
    const auto count = std::size_t(state.range(0));
    for (auto _ : state) {
        const auto partners = nicknames("p", count);
        ScaleRoad road(partners, {"#lobby"}, partners);
        if (!road.ready) return state.SkipWithError("no registration");
        report(state, drive(road, count, [](std::size_t i) {
                   const auto n = std::to_string(i);
                   return ":p" + n + "!u@host.p" + n + " NICK renamed" + n;
               }));
    }
}

// QUITs of `count` partners, all members of the joined channel.
void privatePartnerQuits(benchmark::State& state) {
    const auto count = std::size_t(state.range(0));
    for (auto _ : state) {
        const auto partners = nicknames("p", count);
        ScaleRoad road(partners, {"#lobby"}, partners);
        if (!road.ready) return state.SkipWithError("no registration");
        report(state, drive(road, count, [](std::size_t i) {
                   const auto n = std::to_string(i);
                   return ":p" + n + "!u@host.p" + n + " QUIT :bye";
               }));
    }
}

BENCHMARK(privateNewNicknames)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(privatePartnerJoins)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(privateMonitorReplies)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(privatePartnerNicks)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(privatePartnerQuits)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Joined channels (50 → 500), 100 partners in every one ------------------------------

constexpr std::size_t channelPartners = 100;
// Each event already touches every joined channel (an activity line in each): one to a
// read, so that the longest read is the longest single event.
constexpr std::size_t channelLinesPerRead = 1;

std::vector<std::string> channelNames(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back("#room" + std::to_string(i));
    return names;
}

// QUITs of the partners, each a member of every joined channel.
void channelsPartnerQuits(benchmark::State& state) {
    const auto channels = std::size_t(state.range(0));
    for (auto _ : state) {
        const auto partners = nicknames("p", channelPartners);
        ScaleRoad road(partners, channelNames(channels), partners);
        if (!road.ready) return state.SkipWithError("no registration");
        report(state, drive(road, channelPartners, [](std::size_t i) {
                   const auto n = std::to_string(i);
                   return ":p" + n + "!u@host.p" + n + " QUIT :bye";
               }, channelLinesPerRead));
    }
}

// NICK changes of the partners, each a member of every joined channel.
void channelsPartnerNicks(benchmark::State& state) {
    const auto channels = std::size_t(state.range(0));
    for (auto _ : state) {
        const auto partners = nicknames("p", channelPartners);
        ScaleRoad road(partners, channelNames(channels), partners);
        if (!road.ready) return state.SkipWithError("no registration");
        report(state, drive(road, channelPartners, [](std::size_t i) {
                   const auto n = std::to_string(i);
                   return ":p" + n + "!u@host.p" + n + " NICK renamed" + n;
               }, channelLinesPerRead));
    }
}

// Joining the channels: each a JOIN, its NAMES with the partners, and 366, in one read.
void channelsJoins(benchmark::State& state) {
    const auto channels = std::size_t(state.range(0));
    for (auto _ : state) {
        const auto partners = nicknames("p", channelPartners);
        ScaleRoad road(partners, channelNames(channels), partners);
        if (!road.ready) return state.SkipWithError("no registration");
        report(state, road.joins);
    }
}

BENCHMARK(channelsJoins)->Arg(50)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(channelsPartnerQuits)->Arg(50)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(channelsPartnerNicks)->Arg(50)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

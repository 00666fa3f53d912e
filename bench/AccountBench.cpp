// The account link and the managed hostname on the loop: one access-grant request and one
// managed hostname lease cycle (GET then PUT), each over loopback TLS to an HTTPS stand-in
// on its own thread, and the TLS client context they are made with.
//
// Figures per request or cycle: the stall of the call that starts it (what the loop spends
// before it can turn again), p50 of the wall time, and the CPU of the loop thread for the
// whole of it (handshake, request, collection, validation). Name resolution is answered at
// once by the resolve seam.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include "core/access/HostedAccountLink.h"
#include "core/access/ManagedDNSController.h"
#include "core/platform/Crypto.h"
#include "core/platform/TLSClientContext.h"
#include "core/platform/Time.h"
#include "support/HTTPSStandIn.h"
#include "support/TempDirectory.h"

using namespace velkin;

namespace {

using Clock = std::chrono::steady_clock;

double threadCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

std::string jsonReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The outbound client with every name answered by one public address dialled at the stand-in.
auto standInSender(platform::Loop& loop, std::uint16_t port) {
    auto tls = testing::HTTPSStandIn::trustingContext();
    return [&loop, port, tls](discovery::DiscoveryRequest request) -> Result<discovery::DiscoveryFetch> {
        return discovery::DiscoveryHTTPClient::request(
            std::move(request), loop, tls,
            [](const std::string&) -> Result<std::vector<discovery::SocketAddress>> {
                return std::vector{*discovery::SocketAddress::parse("203.0.114.1", 443)};
            },
            [&loop, port](const discovery::SocketAddress&) {
                return makeReadyFuture<discovery::SocketAddress>(loop, *discovery::SocketAddress::parse("127.0.0.1", port));
            });
    };
}

struct Measures {
    std::vector<double> stall, wall;
    double cpu = 0;
    std::int64_t failures = 0;

    void report(benchmark::State& state) const {
        state.counters["start_stall_us_p50"] = percentile(stall, 0.50);
        state.counters["start_stall_us_p99"] = percentile(stall, 0.99);
        state.counters["p50_ms"] = percentile(wall, 0.50);
        state.counters["loop_cpu_ms"] = 1000 * cpu / static_cast<double>(std::max<std::size_t>(wall.size(), 1));
        state.counters["failures"] = static_cast<double>(failures);
    }
};

void grantRequestOverLoopbackTLS(benchmark::State& state) {
    platform::Loop serverLoop;
    testing::HTTPSStandIn standIn(serverLoop);
    const auto port = standIn.port();
    testing::TempDirectory directory;
    platform::Loop loop;
    access::HostedAccountLink link(directory.path(), loop, {.send = standInSender(loop, port)});
    auto identity = access::LocalNetworkIdentity::open(directory.path(), loop.wallNow());
    static_cast<void>(link.prepare(*identity, std::nullopt, access::AccountServiceKind::relay));
    const auto& credentials = *link.credentials();
    auto grant = [&] {
        boost::json::object object{
            {"installationId", credentials.installationId()},
            {"expiresAt", platform::formatMessageTime(platform::WallTime::clock::now() + std::chrono::seconds(600))},
            {"relay", {{"host", access::RelaySetup::relayHost()}, {"port", 443}, {"namespace", credentials.installationId()}}},
        };
        return jsonReply(boost::json::serialize(object));
    };
    standIn.serve("/api/installation", {grant()});
    std::thread server([&] { serverLoop.run(); });
    {
        auto activation = link.activate();
        loop.runUntil([&] { return activation.settled(); });
    }

    Measures measures;
    for (auto _ : state) {
        const auto started = Clock::now();
        const auto cpuStarted = threadCPUSeconds();
        auto refresh = link.request();
        measures.stall.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        loop.runUntil([&] { return refresh.settled(); });
        measures.cpu += threadCPUSeconds() - cpuStarted;
        measures.wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        if (!refresh.peek() || !*refresh.peek()) ++measures.failures;
    }
    measures.report(state);
    link.stop();
    serverLoop.stop();
    server.join();
}
BENCHMARK(grantRequestOverLoopbackTLS)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

void leaseCycleOverLoopbackTLS(benchmark::State& state) {
    platform::Loop serverLoop;
    testing::HTTPSStandIn standIn(serverLoop);
    const auto port = standIn.port();
    testing::TempDirectory directory;
    platform::Loop loop;
    access::ManagedDNSController controller(directory.path(), loop, {.send = standInSender(loop, port)});
    const std::string token = platform::base64URLEncode(std::string(32, 'k'));
    boost::json::object setup{{"version", 1}, {"host", "ddns.example.org"}, {"port", 443},
                              {"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"hostname", "home.example.org"},
                              {"token", token}};
    const auto code = "irc://ddns/" + platform::base64URLEncode(boost::json::serialize(setup));
    static_cast<void>(controller.configure({.enabled = true, .setupCode = code}));
    // Every reply names revision 0 with another address, so each cycle reads and then updates;
    // the update's reply is then stale and the cycle ends as a failure, after both requests.
    const auto lease = R"({"hostname":"home.example.org","revision":0,"state":"active","ipv4":"8.8.4.4",)"
                       R"("expiresAt":"2099-01-01T00:00:00Z"})";
    standIn.script({{jsonReply(lease)}});
    std::thread server([&] { serverLoop.run(); });
    controller.setPublicAddress("8.8.8.8");

    Measures measures;
    bool odd = false;
    for (auto _ : state) {
        const auto before = standIn.requests().size();
        const auto started = Clock::now();
        const auto cpuStarted = threadCPUSeconds();
        // A new address wakes a cycle at once.
        controller.setPublicAddress(odd ? "8.8.8.8" : "8.8.8.9");
        odd = !odd;
        controller.start();
        measures.stall.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
        loop.runUntil([&] { return !controller.busy(); });
        measures.cpu += threadCPUSeconds() - cpuStarted;
        measures.wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        if (standIn.requests().size() != before + 2) ++measures.failures;
        controller.stop();
    }
    measures.report(state);
    serverLoop.stop();
    server.join();
}
BENCHMARK(leaseCycleOverLoopbackTLS)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

// What a request would stall the loop for if it made its own client context, as against the
// process-wide one the account link and the managed hostname use.
void freshTLSClientContext(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(platform::TLSClientContext::make());
}
BENCHMARK(freshTLSClientContext)->Unit(benchmark::kMillisecond);

void sharedTLSClientContext(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(platform::TLSClientContext::shared());
}
BENCHMARK(sharedTLSClientContext)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Network discovery: one whole discovery (document and icon) over loopback TLS against an
// HTTPS stand-in on its own thread, and the icon check of the largest accepted PNG.
//
// The discovery's figures are per discovery: p50 and p99 of the wall time, and the CPU the
// daemon's loop thread spends on it (TLS handshakes and collection of both requests; the
// name resolution runs off the loop and is answered at once here).

#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/discovery/DiscoveryHTTPClient.h"
#include "core/discovery/DiscoveryPNG.h"
#include "core/service/NetworkDiscovery.h"
#include "support/HTTPSStandIn.h"
#include "support/ScriptedFetches.h"

using namespace velkin;

namespace {

using Clock = std::chrono::steady_clock;

double threadCPUSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::string okReply(const std::string& mediaType, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + mediaType + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A valid PNG of exactly `size` bytes: the header, one padded IDAT and the end.
std::string pngOfSize(std::size_t size) {
    auto chunk = [](std::string type, std::string data) {
        std::string out;
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((data.size() >> shift) & 0xFF);
        return out + type + data + "CRC!";
    };
    const std::string head = std::string("\x89PNG\r\n\x1a\n", 8) +
                             chunk("IHDR", std::string("\0\0\1\0\0\0\1\0\x08\x06\0\0\0", 13));
    const std::string end = chunk("IEND", "");
    return head + chunk("IDAT", std::string(size - head.size() - end.size() - 12, 'x')) + end;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void discoveryOverLoopbackTLS(benchmark::State& state) {
    platform::Loop serverLoop;
    testing::HTTPSStandIn standIn(serverLoop);
    const std::string document =
        R"({"version":1,"name":"Example Net","icon":"/icon.png","servers":[{"host":"irc.example.org","port":6697,"tls":true}]})";
    standIn.serve("/.well-known/irc", {okReply("application/json", document)});
    standIn.serve("/icon.png", {okReply("image/png", pngOfSize(16384))});
    const auto port = standIn.port();
    std::thread server([&] { serverLoop.run(); });

    platform::Loop loop;
    auto tls = testing::HTTPSStandIn::trustingContext();
    const auto candidate = *discovery::SocketAddress::parse("203.0.114.1", 443);
    service::NetworkDiscovery networkDiscovery(
        loop, tls, [&](const std::string& domain, const std::string& path, std::int64_t maximumBytes) {
            return discovery::DiscoveryHTTPClient::request(
                {.domain = domain, .path = path, .maximumBytes = maximumBytes}, loop, tls,
                [candidate](const std::string&) -> Result<std::vector<discovery::SocketAddress>> {
                    return std::vector{candidate};
                },
                [&loop, port](const discovery::SocketAddress&) {
                    return makeReadyFuture<discovery::SocketAddress>(loop, *discovery::SocketAddress::parse("127.0.0.1", port));
                });
        });

    std::vector<double> wall;
    double cpu = 0;
    std::int64_t failures = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        const auto cpuStarted = threadCPUSeconds();
        auto running = networkDiscovery.discover("discovery.example.org");
        loop.runUntil([&] { return running.future.settled(); });
        cpu += threadCPUSeconds() - cpuStarted;
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        const auto* result = running.future.peek();
        if (!result || !*result || !(*result)->icon) ++failures;
    }
    state.counters["p50_ms"] = percentile(wall, 0.50);
    state.counters["p99_ms"] = percentile(wall, 0.99);
    state.counters["loop_cpu_ms"] = 1000 * cpu / static_cast<double>(std::max<std::size_t>(wall.size(), 1));
    state.counters["failures"] = static_cast<double>(failures);

    networkDiscovery.shutdown();
    serverLoop.stop();
    server.join();
}
BENCHMARK(discoveryOverLoopbackTLS)->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();

void pngCheckOf64KiB(benchmark::State& state) {
    const auto image = pngOfSize(65536);
    for (auto _ : state) benchmark::DoNotOptimize(discovery::DiscoveryPNG::dataURL(image));
}
BENCHMARK(pngCheckOf64KiB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

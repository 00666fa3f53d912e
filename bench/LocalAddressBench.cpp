// The cost of the desktop address check, which runs every 5 seconds for the daemon's life:
// listing the system's interfaces, filtering 20 of them, and one whole reconciliation pass
// of the device-access controller in steady state (no bind, no write).

#include <net/if.h>
#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "core/access/LocalNetworkAddresses.h"
#include "core/access/LocalNetworkController.h"
#include "core/platform/Crypto.h"
#include "core/platform/Loop.h"

namespace {

using velkin::access::SystemInterfaceAddress;

// Twenty interfaces as a busy laptop has them: links, bridges, tunnels and IPv6 entries.
std::vector<SystemInterfaceAddress> twentyInterfaces() {
    constexpr unsigned up = IFF_UP | IFF_BROADCAST | IFF_RUNNING;
    std::vector<SystemInterfaceAddress> entries = {
        {"lo", up | IFF_LOOPBACK, "127.0.0.1"}, {"eth0", up, "127.0.0.1"},     {"eth0", up, std::nullopt},
        {"wlp2s0", up, "192.168.1.20"},       {"wlp2s0", up, std::nullopt},   {"docker0", up, "172.17.0.1"},
        {"br-4f2a", up, "172.18.0.1"},        {"virbr0", up, "192.168.122.1"}, {"wg0", up | IFF_POINTOPOINT, "10.8.0.2"},
        {"tailscale0", up, "100.101.1.2"},    {"enp3s0", IFF_BROADCAST, "10.0.0.7"}, {"eth1", up, "203.0.113.7"},
        {"eth2", up, "169.254.3.4"},          {"eth3", up, "10.1.2.3"},       {"eth4", up, "172.20.0.5"},
        {"veth12ab", up, "10.200.0.1"},       {"tun0", up, "10.9.0.1"},       {"eth5", up, "192.168.50.2"},
        {"eth6", up, std::nullopt},           {"eth7", up, "10.1.2.3"}};
    return entries;
}

void BM_FilterTwentyInterfaces(benchmark::State& state) {
    auto entries = twentyInterfaces();
    for (auto _ : state) benchmark::DoNotOptimize(velkin::access::usableLocalAddresses(entries));
}
BENCHMARK(BM_FilterTwentyInterfaces);

void BM_ListThisHostsInterfaces(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(velkin::access::localNetworkAddresses());
}
BENCHMARK(BM_ListThisHostsInterfaces);

// A full pass with nearby access already listening on the preferred address: it must find
// nothing to do.
void BM_SteadyReconciliationPass(benchmark::State& state) {
    char folder[] = "/tmp/velkin-address-bench-XXXXXX";
    if (!mkdtemp(folder)) return state.SkipWithError("no temporary folder");
    velkin::platform::Loop loop(velkin::platform::Loop::Time::manual);
    auto entries = twentyInterfaces();
    {
        velkin::access::LocalNetworkController controller(
            loop, nullptr,
            velkin::access::LocalNetworkController::Options{
                .directory = folder,
                .administratorToken = velkin::platform::base64Encode(std::string(32, 'a')),
                .lanPort = 0,
                // The filtered list, led by a loopback address this machine can bind.
                .addressProvider =
                    [&] {
                        auto listed = velkin::access::usableLocalAddresses(entries);
                        listed.insert(listed.begin(), {"127.0.0.1", "eth0"});
                        return listed;
                    },
            });
        controller.resume();
        loop.runReady();
        if (controller.lanListenPort() == 0) state.SkipWithError("nearby access did not start");
        auto port = controller.lanListenPort();
        auto written = std::filesystem::last_write_time(std::filesystem::path(folder) / "local-network.json");
        for (auto _ : state) {
            controller.reconcileLocalAddresses();
            loop.runReady();
        }
        if (controller.lanListenPort() != port ||
            std::filesystem::last_write_time(std::filesystem::path(folder) / "local-network.json") != written)
            state.SkipWithError("a steady pass rebound or wrote");
        controller.shutdown();
        loop.runReady();
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SteadyReconciliationPass);

}  // namespace

BENCHMARK_MAIN();

// Finding the network that holds a conversation id, which every device request naming a
// conversation does at least once: through the conversation index, and by the pass over
// every network's lists that it replaced, at sizes from ten networks of five channels to
// thousands of channels and private conversations.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/Crypto.h"
#include "core/service/ConversationIndex.h"

using namespace velkin;
using namespace velkin::service;

namespace {

struct Networks {
    std::vector<std::unique_ptr<NetworkRecord>> records;
    ConversationIndex index{[this](std::size_t slot) -> NetworkRecord* {
        return slot < records.size() ? records[slot].get() : nullptr;
    }};
    std::string lastChannel;
    std::string lastDirect;
};

std::string newID() { return platform::UUID::random().lowercase(); }

std::unique_ptr<Networks> networks(std::int64_t count, std::int64_t channels, std::int64_t directs) {
    auto made = std::make_unique<Networks>();
    for (std::int64_t n = 0; n < count; ++n) {
        model::NetworkConfiguration config;
        config.id = newID();
        for (std::int64_t c = 0; c < channels; ++c)
            config.channels.push_back({newID(), "#channel" + std::to_string(c), true, {}});
        std::vector<store::DirectConversation> direct;
        for (std::int64_t d = 0; d < directs; ++d)
            direct.push_back({newID(), config.id, "peer" + std::to_string(d), false, std::nullopt});
        if (!config.channels.empty()) made->lastChannel = config.channels.back().id;
        if (!direct.empty()) made->lastDirect = direct.back().id;
        made->records.push_back(
            std::make_unique<NetworkRecord>(std::move(config), std::move(direct), model::IRCCaseMapping::rfc1459));
    }
    return made;
}

// The pass the index replaced: every network in list order, its status conversation, its
// saved channels, its private conversations.
const NetworkRecord* scanned(const Networks& all, const std::string& id) {
    for (const auto& network : all.records) {
        if (network->config.id == id) return network.get();
        const auto& channels = network->config.channels;
        if (std::ranges::find(channels, id, &model::ChannelConfiguration::id) != channels.end()) return network.get();
        if (network->directMessages.contains(id)) return network.get();
    }
    return nullptr;
}

void sizes(benchmark::internal::Benchmark* bench) {
    bench->ArgNames({"networks", "channels", "private"});
    bench->Args({10, 5, 10});     // ten networks of a few channels each
    bench->Args({1, 50, 100});    // ScaleBench's channels dimension
    bench->Args({10, 1000, 1000});
}

void indexedChannel(benchmark::State& state) {
    auto all = networks(state.range(0), state.range(1), state.range(2));
    for (auto _ : state) benchmark::DoNotOptimize(all->index.find(all->lastChannel));
}
BENCHMARK(indexedChannel)->Apply(sizes);

void scannedChannel(benchmark::State& state) {
    auto all = networks(state.range(0), state.range(1), state.range(2));
    for (auto _ : state) benchmark::DoNotOptimize(scanned(*all, all->lastChannel));
}
BENCHMARK(scannedChannel)->Apply(sizes);

void indexedPrivate(benchmark::State& state) {
    auto all = networks(state.range(0), state.range(1), state.range(2));
    for (auto _ : state) benchmark::DoNotOptimize(all->index.find(all->lastDirect));
}
BENCHMARK(indexedPrivate)->Apply(sizes);

void scannedPrivate(benchmark::State& state) {
    auto all = networks(state.range(0), state.range(1), state.range(2));
    for (auto _ : state) benchmark::DoNotOptimize(scanned(*all, all->lastDirect));
}
BENCHMARK(scannedPrivate)->Apply(sizes);

// An id nobody holds (a device still showing a closed conversation) costs one pass either way.
void indexedUnknown(benchmark::State& state) {
    auto all = networks(state.range(0), state.range(1), state.range(2));
    const std::string unknown = newID();
    for (auto _ : state) benchmark::DoNotOptimize(all->index.find(unknown));
}
BENCHMARK(indexedUnknown)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();

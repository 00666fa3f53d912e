// Speed of the history store on a real file: storing channel lines through the full
// append (synchronous FULL, as the store always runs), reading a history page around a
// line, and searching two words, the last two in a database of a million lines.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/HistorySeed.h"
#include "core/platform/Loop.h"

#include "core/store/HistorySearch.h"
#include "core/store/Store.h"

namespace {

using velkin::bench::openStore;
using velkin::store::MessageAppend;
using velkin::store::Store;

constexpr int bigDatabaseLines = 1'000'000;
constexpr int channelCount = 20;
constexpr const char* networkId = "0c1d2e3f-4a5b-4c6d-8e7f-000000000001";

class Folder {
public:
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velkin-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        root = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::string file(const char* name) const { return (root / name).string(); }

private:
    std::filesystem::path root;
};

std::string channelId(int index) {
    char text[40];
    std::snprintf(text, sizeof text, "5f1c7a52-0d44-4a8e-9a51-%012d", index);
    return text;
}

// Channel chatter: a few words drawn from a vocabulary where some words are far more
// frequent than others, now and then with a colour code or a nickname in front.
class LineMaker {
public:
    std::string text() {
        static constexpr std::array<const char*, 48> words = {
            "the", "a", "is", "to", "it", "and", "of", "in", "that", "you", "i", "this", "for", "on", "with", "but",
            "build", "server", "kernel", "patch", "release", "compiler", "crash", "network", "branch", "merge", "test",
            "tonight", "coffee", "weekend", "config", "latency", "socket", "thread", "queue", "cache", "deploy",
            "rollback", "database", "index", "query", "bouncer", "client", "channel", "topic", "backlog", "lunch",
            "segfault"};
        std::string line;
        if (pick(10) == 0) line += "alice: ";
        if (pick(20) == 0) line += "\x03" "04";
        const int count = 4 + pick(12);
        for (int i = 0; i < count; ++i) {
            if (i) line += ' ';
            // Squaring favours the front of the list.
            const double u = unit(random);
            line += words[static_cast<std::size_t>(u * u * words.size())];
        }
        return line;
    }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }

private:
    std::mt19937_64 random{20261214};
    std::uniform_real_distribution<double> unit{0.0, 1.0};
};

// The million-line database, built once per run.
struct BigDatabase {
    Folder folder;
    std::string path = folder.file("history.sqlite3");
    // The store's thread reports its syncs here; the store's reads do not wait for them.
    velkin::platform::Loop loop;
    std::unique_ptr<Store> store;
    std::vector<std::int64_t> busyChannelIds;  // ids of channel 0, ascending

    BigDatabase() {
        LineMaker maker;
        const std::array<const char*, 6> senders = {"alice", "bob", "carol", "dave", "erin", "frank"};
        std::int64_t line = 0;
        velkin::bench::seedHistory(path, bigDatabaseLines, [&] {
            // Channel 0 is the busy one: about a third of all lines.
            const int channel = maker.pick(3) == 0 ? 0 : 1 + maker.pick(channelCount - 1);
            velkin::bench::SeedLine seeded{channelId(channel), "", maker.text()};
            seeded.sender = senders[static_cast<std::size_t>(maker.pick(6))];
            seeded.mention = seeded.text.starts_with("alice");
            if (channel == 0) busyChannelIds.push_back(line + 1);
            ++line;
            return seeded;
        });
        store = openStore(path, loop);
    }
};

BigDatabase& bigDatabase() {
    static BigDatabase database;
    return database;
}

void appendChannelLines(benchmark::State& state) {
    Folder folder;
    velkin::platform::Loop loop;
    auto store = openStore(folder.file("history.sqlite3"), loop);
    LineMaker maker;
    std::int64_t appended = 0;
    for (auto _ : state) {
        MessageAppend line;
        line.scope = channelId(maker.pick(channelCount));
        line.sender = "bob";
        line.text = maker.text();
        line.time = "2026-03-01T10:00:00.000Z";
        line.delivery = velkin::model::Delivery::received;
        line.mention = line.text.starts_with("alice");
        line.reference = velkin::model::IRCMessageReference{"msgid-" + std::to_string(appended), std::nullopt,
                                                            std::nullopt, "#chan", std::nullopt};
        auto stored = store->appendMessage(line);
        if (!stored) {
            state.SkipWithError(stored.error().description.c_str());
            break;
        }
        ++appended;
    }
    state.SetItemsProcessed(appended);
}
// Wall time. As in the daemon, an append commits without waiting for its sync, which the
// store's thread makes behind it.
BENCHMARK(appendChannelLines)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

// Lines of one channel stored as the daemon stores a busy connection's lines: one group
// (one transaction, synced by the store's thread) per batch of lines read together (the argument: 170 lines is
// about 16 KiB of the wire). CPU time per item is the figure.
void appendGroupedChannelLines(benchmark::State& state) {
    Folder folder;
    velkin::platform::Loop loop;
    auto store = openStore(folder.file("history.sqlite3"), loop);
    LineMaker maker;
    const std::int64_t linesPerRead = state.range(0);
    std::int64_t appended = 0;
    for (auto _ : state) {
        if (!store->beginGroup()) {
            state.SkipWithError("the group did not begin");
            break;
        }
        for (std::int64_t i = 0; i < linesPerRead; ++i) {
            MessageAppend line;
            line.scope = channelId(0);
            line.sender = "bob";
            line.text = maker.text();
            line.time = "2026-03-01T10:00:00.000Z";
            line.delivery = velkin::model::Delivery::received;
            line.reference = velkin::model::IRCMessageReference{"msgid-" + std::to_string(appended), std::nullopt,
                                                                std::nullopt, "#chan", std::nullopt};
            if (auto stored = store->appendMessage(line); !stored) {
                state.SkipWithError(stored.error().description.c_str());
                break;
            }
            ++appended;
        }
        if (!store->commitGroup()) {
            state.SkipWithError("the group did not commit");
            break;
        }
    }
    state.SetItemsProcessed(appended);
}
BENCHMARK(appendGroupedChannelLines)->Unit(benchmark::kMillisecond)->Arg(170)->Arg(680)->Iterations(150);
// A line that arrives alone: the cost of a group of one is what a quiet channel's line waits for.
BENCHMARK(appendGroupedChannelLines)->Unit(benchmark::kMicrosecond)->Arg(1)->Iterations(3000);

void historyPageAround(benchmark::State& state) {
    auto& database = bigDatabase();
    const std::string scope = channelId(0);
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::size_t> anchorIndex(0, database.busyChannelIds.size() - 1);
    for (auto _ : state) {
        auto anchor = velkin::store::HistoryAnchor::around(database.busyChannelIds[anchorIndex(random)]);
        auto page = database.store->history(scope, anchor, 100);
        if (!page) {
            state.SkipWithError(page.error().description.c_str());
            break;
        }
        benchmark::DoNotOptimize(page->messages.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(historyPageAround)->Unit(benchmark::kMicrosecond);

void searchTwoWords(benchmark::State& state) {
    auto& database = bigDatabase();
    std::vector<velkin::store::HistorySearchScope> scopes;
    for (int i = 0; i < channelCount; ++i) scopes.push_back({networkId, channelId(i), velkin::model::IRCCaseMapping::rfc1459});
    velkin::store::HistorySearchQuery query;
    query.expression = velkin::store::HistorySearchQuery::matchExpression("kernel segfault");
    query.limit = 50;
    std::size_t found = 0;
    for (auto _ : state) {
        auto page = database.store->search(query, scopes);
        if (!page) {
            state.SkipWithError(page.error().description.c_str());
            break;
        }
        found = page->results.size();
    }
    state.counters["results"] = static_cast<double>(found);
}
BENCHMARK(searchTwoWords)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

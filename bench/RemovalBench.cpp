// Removing a network with a long history while the loop keeps serving: the longest stall
// of the daemon's loop (a probe task due every millisecond, and the removal request itself)
// from the request until the last line of the network is gone and the purge after it is
// through.
//
// Usage: RemovalBench [--lines N] [--close | --delete-one] (1,000,000 lines by default). The
// history is written straight into the file with the rows an append leaves (flags and search
// index), in one channel. With --close the channel is closed instead, which erases its
// history the same way, in the background after the reply. With --delete-one a single line
// of the middle is deleted as an incoming deletion deletes it, and the purge that follows is
// timed (total, and the longest stall, which is its longest step).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>
#include <unistd.h>

#include "bench/support/HistorySeed.h"
#include "core/model/NetworkConfiguration.h"
#include "core/platform/Loop.h"
#include "core/service/BouncerService.h"
#include "core/store/Store.h"

namespace {

using Clock = std::chrono::steady_clock;
using velkin::bench::checkSQLite;
using velkin::bench::openStore;
using velkin::store::Store;

constexpr const char* networkId = "0c1d2e3f-4a5b-4c6d-8e7f-000000000001";
constexpr const char* channelId = "5f1c7a52-0d44-4a8e-9a51-000000000001";

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The purge after one deleted line: until a merge step writes nothing, the index's deletion
// entry travels through the segments the history left.
int deleteOneLine(velkin::platform::Loop& loop, Store& store, velkin::service::BouncerService& service,
                  const std::string& path, int lines) {
    {
        sqlite3* db = nullptr;
        checkSQLite(sqlite3_open(path.c_str(), &db), db);
        const std::string reference = "INSERT INTO message_references(message_id, scope, server_id) VALUES(" +
                                      std::to_string(lines / 2 + 1) + ", '" + channelId + "', 'bench-line')";
        checkSQLite(sqlite3_exec(db, reference.c_str(), nullptr, nullptr, nullptr), db);
        sqlite3_close(db);
    }
    Clock::duration deletion{}, longestGap{}, finalGap{};
    Clock::time_point started{}, lastProbe{};
    std::size_t steps = 0, longestAt = 0, over10ms = 0;
    velkin::platform::TaskHandle probe;
    loop.execute([&] {
        started = Clock::now();
        auto deleted = store.applyMessageRedaction(channelId, "bench-line", "op", "2026-03-01T11:00:00.000Z", "spam");
        if (!deleted || !*deleted) {
            std::fprintf(stderr, "deletion: %s\n", deleted ? "no line" : deleted.error().description.c_str());
            std::exit(1);
        }
        service.requestHistoryPurge();
        deletion = Clock::now() - started;
        lastProbe = Clock::now();
        probe = loop.scheduleRepeating(std::chrono::milliseconds(1), std::chrono::milliseconds(1), [&] {
            auto now = Clock::now();
            if (now - lastProbe > longestGap) longestAt = steps;
            longestGap = std::max(longestGap, now - lastProbe);
            over10ms += now - lastProbe > std::chrono::milliseconds(11);
            finalGap = now - lastProbe;
            lastProbe = now;
            if (service.textScrubber().running()) {
                ++steps;
                return;
            }
            loop.stop();
        });
    });
    loop.run();
    const auto finished = Clock::now();
    service.shutdown();
    std::printf("deletion written in %.2f ms; purge through %.2f s after it (%zu probes while it ran)\n",
                milliseconds(deletion), milliseconds(finished - started) / 1000, steps);
    std::printf("longest loop stall: %.2f ms; the last step's, with the log's checkpoint: %.2f ms (probe gap "
                "minus its 1 ms period)\n",
                std::max(milliseconds(longestGap) - 1.0, 0.0), std::max(milliseconds(finalGap) - 1.0, 0.0));
    std::printf("longest stall at probe %zu; %zu stalls over 10 ms\n", longestAt, over10ms);
    std::error_code sized;
    std::printf("write-ahead log after: %.1f MB\n",
                std::filesystem::exists(path + "-wal") ? std::filesystem::file_size(path + "-wal", sized) / 1e6 : 0.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int lines = 1'000'000;
    bool closing = false, deletingOne = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--close") == 0) closing = true;
        if (std::strcmp(argv[i], "--delete-one") == 0) deletingOne = true;
        if (i + 1 < argc && std::strcmp(argv[i], "--lines") == 0) lines = std::max(1, std::atoi(argv[i + 1]));
    }

    std::string pattern = (std::filesystem::temp_directory_path() / "velkin-removal-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    const std::filesystem::path folder = pattern;
    const std::string path = (folder / "history.sqlite3").string();

    auto filled = Clock::now();
    velkin::bench::seedHistory(path, lines, [line = 0]() mutable {
        return velkin::bench::SeedLine{channelId, "bob",
                                       "a line of channel chatter about the build number " + std::to_string(line++)};
    });
    std::printf("history of %d lines written in %.1f s\n", lines, milliseconds(Clock::now() - filled) / 1000);

    velkin::platform::Loop loop;
    auto store = openStore(path, loop);
    velkin::model::NetworkConfiguration config;
    config.id = networkId;
    config.host = "irc.example.net";
    config.port = 6697;
    config.nick = "velkin";
    config.enabled = false;
    config.channels = {velkin::model::ChannelConfiguration{channelId, "#busy", true, std::nullopt}};
    if (!store->saveNetworks({config})) return 1;
    auto made = velkin::service::BouncerService::create(*store, loop, false);
    if (!made) {
        std::fprintf(stderr, "service: %s\n", made.error().description.c_str());
        return 1;
    }
    auto service = std::move(*made);
    if (deletingOne) {
        const int result = deleteOneLine(loop, *store, *service, path, lines);
        service.reset();
        store.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return result;
    }

    // The probe is due every millisecond; any gap beyond that is time the loop spent
    // elsewhere, on one task. It runs until the purge that follows the erasure is through.
    Clock::duration longestGap{};
    Clock::duration removalCall{};
    Clock::time_point started{}, lastProbe{}, erasedAt{};
    std::size_t probes = 0;
    bool purgeSeen = false;
    std::vector<Clock::duration> gaps;
    velkin::platform::TaskHandle probe;
    loop.execute([&] {
        started = Clock::now();
        auto removed = closing ? service->closeConversation({networkId, channelId}) : service->removeNetwork(networkId);
        removalCall = Clock::now() - started;
        if (!removed) {
            std::fprintf(stderr, "removal: %s\n", removed.error().description.c_str());
            std::exit(1);
        }
        lastProbe = Clock::now();
        probe = loop.scheduleRepeating(std::chrono::milliseconds(1), std::chrono::milliseconds(1), [&] {
            auto now = Clock::now();
            longestGap = std::max(longestGap, now - lastProbe);
            gaps.push_back(now - lastProbe);
            lastProbe = now;
            ++probes;
            if (erasedAt == Clock::time_point{}) {
                auto pending = store->erasurePending();
                if (!pending) std::exit(1);
                if (!*pending) erasedAt = now;
                return;
            }
            // The purge starts on the erasure's next turn, after the queue is empty.
            if (service->textScrubber().running()) {
                purgeSeen = true;
                return;
            }
            if (purgeSeen || now - erasedAt > std::chrono::seconds(2)) loop.stop();
        });
    });
    loop.run();
    const auto finished = Clock::now();
    service->shutdown();

    std::printf("%s request answered in %.2f ms\n", closing ? "close" : "removal", milliseconds(removalCall));
    std::printf("history erased in %.1f s, purged in a further %.1f s (%zu probes)\n",
                milliseconds(erasedAt - started) / 1000, milliseconds(finished - erasedAt) / 1000, probes);
    std::printf("longest loop stall: %.2f ms (probe gap minus its 1 ms period)\n",
                std::max(milliseconds(std::max(longestGap, removalCall)) - 1.0, 0.0));
    std::error_code sized;
    std::printf("file after the purge: %.1f MB, write-ahead log %.1f MB\n",
                std::filesystem::file_size(path, sized) / 1e6,
                std::filesystem::exists(path + "-wal") ? std::filesystem::file_size(path + "-wal", sized) / 1e6 : 0.0);

    std::ranges::sort(gaps);
    auto at = [&](double fraction) {
        return gaps.empty() ? 0.0 : milliseconds(gaps[static_cast<std::size_t>(fraction * (gaps.size() - 1))]);
    };
    const auto slow = std::ranges::count_if(gaps, [](auto gap) { return gap > std::chrono::milliseconds(101); });
    std::printf("probe gaps: p50 %.2f ms, p99 %.2f ms, p99.9 %.2f ms; %td over 100 ms\n", at(0.5), at(0.99),
                at(0.999), slow);

    service.reset();
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}

// The history tools on a long history: search, an export page, the storage report, a
// clean-up preview, the clean-up itself while the loop keeps serving, and the retention
// pass with the purge that follows each removal.
//
// Usage: HistoryToolsBench [--lines N] [--cleared N] [--runs N] [--seed FILE] [--no-retention]
// (1,000,000 lines and 200 runs per figure by default; with --seed the written history is
// kept in FILE and taken from there when it exists, so that a second run skips the writing).
// The history is written straight into the file with the rows an append leaves (flags,
// search index, storage bookkeeping), spread evenly over two channels, `--cleared` lines
// (half by default) in the one the clean-up clears, 6 to 12 words a line drawn from 4,000
// words with a Zipf-like spread, from 50 senders. The older half of the lines (by id) was
// received 100 days ago. The retention pass runs on a copy of the file as first written,
// with a period of 90 days, and takes the older half. While a removal or purge runs, a cheap
// request (the storage report) is made every 10 ms on the loop; its lateness is the loop's
// stall. During the clean-up and its purge, a device's request of the whole state (which
// waits for every conversation's read state, as the state route does) is made every 100 ms
// too; each one's wait until it is answered is measured.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "bench/support/HistorySeed.h"
#include "core/model/NetworkConfiguration.h"
#include "core/platform/Loop.h"
#include "core/service/BouncerService.h"
#include "core/store/HistorySearch.h"
#include "core/store/Store.h"

namespace {

using Clock = std::chrono::steady_clock;
using velkin::service::BouncerService;
using velkin::bench::openStore;
using velkin::store::Store;

constexpr const char* networkId = "0c1d2e3f-4a5b-4c6d-8e7f-000000000001";
constexpr const char* busyChannel = "5f1c7a52-0d44-4a8e-9a51-000000000001";
constexpr const char* quietChannel = "5f1c7a52-0d44-4a8e-9a51-000000000002";
constexpr int vocabularySize = 4000;
constexpr int senderCount = 50;
constexpr double oldAgeSeconds = 100.0 * 86400;
constexpr auto probePeriod = std::chrono::milliseconds(10);

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Pronounceable words of two or three syllables, all distinct.
std::string vocabularyWord(int index) {
    static const char* const syllables[] = {"ba", "ko", "mi", "su", "te", "ra", "no", "vi", "del", "gan",
                                            "lo", "pe", "qua", "ri", "sto", "tu", "wen", "xa", "yo", "zel"};
    std::string word = std::string(syllables[index % 20]) + syllables[(index / 20) % 20];
    if (index >= 400) word += syllables[(index / 400) % 20];
    return word;
}

std::string senderName(int index) { return "nick" + std::to_string(index); }

struct Corpus {
    std::mt19937 random{20261214};
    std::discrete_distribution<int> word;
    std::uniform_int_distribution<int> length{6, 12};
    std::uniform_int_distribution<int> sender{0, senderCount - 1};

    Corpus() {
        std::vector<double> weights(vocabularySize);
        for (int rank = 0; rank < vocabularySize; ++rank) weights[rank] = 1.0 / std::pow(rank + 1, 0.9);
        word = std::discrete_distribution<int>(weights.begin(), weights.end());
    }

    std::string line() {
        std::string text;
        const int words = length(random);
        for (int i = 0; i < words; ++i) text += (i ? " " : "") + vocabularyWord(word(random));
        return text;
    }
};

void fill(const std::string& path, int lines, int cleared) {
    Corpus corpus;
    std::int64_t line = 0;
    // Line i goes to the channel cleared when the running share of it grows: evenly spread.
    const auto busy = [&](std::int64_t i) { return (i + 1) * cleared / lines > i * cleared / lines; };
    // The storage bookkeeping stamps each line with the time it was written.
    velkin::bench::seedHistory(
        path, lines,
        [&] {
            std::string text = corpus.line();
            std::string sender = senderName(corpus.sender(corpus.random));
            const bool cleared = busy(line++);
            return velkin::bench::SeedLine{cleared ? busyChannel : quietChannel, std::move(sender), std::move(text)};
        },
        "UPDATE message_storage SET received_at = received_at - " + std::to_string(oldAgeSeconds) +
            " WHERE message_id <= " + std::to_string(lines / 2));
}

std::unique_ptr<BouncerService> startService(Store& store, velkin::platform::Loop& loop) {
    velkin::model::NetworkConfiguration config;
    config.id = networkId;
    config.host = "irc.example.net";
    config.port = 6697;
    config.nick = "velkin";
    config.enabled = false;
    config.channels = {velkin::model::ChannelConfiguration{busyChannel, "#busy", true, std::nullopt},
                       velkin::model::ChannelConfiguration{quietChannel, "#quiet", true, std::nullopt}};
    if (!store.saveNetworks({config})) std::exit(1);
    auto made = BouncerService::create(store, loop, false);
    if (!made) {
        std::fprintf(stderr, "service: %s\n", made.error().description.c_str());
        std::exit(1);
    }
    return std::move(*made);
}

struct Samples {
    std::vector<double> values;  // milliseconds
    int failures = 0;
    std::vector<double> hits;

    double at(double fraction) {
        if (values.empty()) return 0;
        std::ranges::sort(values);
        return values[static_cast<std::size_t>(fraction * (values.size() - 1))];
    }
    void print(const char* name) {
        std::printf("%-44s p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms", name, at(0.5), at(0.99), at(1.0));
        if (failures) std::printf("  (%d refused)", failures);
        if (!hits.empty()) {
            std::ranges::sort(hits);
            std::printf("  hits p50 %.0f, fewest %.0f", hits[hits.size() / 2], hits.front());
        }
        std::printf("\n");
    }
};

template <class F>
double timed(F&& fn) {
    const auto start = Clock::now();
    fn();
    return milliseconds(Clock::now() - start);
}

// Search queries of one kind: word ranks chosen so that each query has hits, never the same
// query twice in a row.
void benchSearches(BouncerService& service, int runs) {
    Samples twoWords, phrase, sender;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> common(10, 200), rare(200, 1500), who(0, senderCount - 1);
    auto run = [&](Samples& samples, const std::string& text, std::optional<std::string> from) {
        auto query = velkin::store::HistorySearchQuery::make(text, std::nullopt, std::nullopt, std::move(from),
                                                             std::nullopt, 50);
        if (!query) std::exit(1);
        std::size_t found = 0;
        samples.values.push_back(timed([&] {
            auto page = service.search(*query);
            if (!page) {
                ++samples.failures;
                return;
            }
            found = page->results.size();
        }));
        samples.hits.push_back(static_cast<double>(found));
    };
    for (int i = 0; i < runs; ++i) {
        run(twoWords, vocabularyWord(common(random)) + " " + vocabularyWord(rare(random)), std::nullopt);
        // Adjacent words are rare together: quoting a common and a rarer word keeps hits few.
        run(phrase, "\"" + vocabularyWord(common(random) / 4) + " " + vocabularyWord(common(random)) + "\"",
            std::nullopt);
        run(sender, vocabularyWord(common(random)), senderName(who(random)));
    }
    twoWords.print("search, two words (50 newest hits)");
    phrase.print("search, a phrase of two words");
    sender.print("search, one word from one sender");
}

void benchReads(velkin::platform::Loop& loop, BouncerService& service, int runs) {
    benchSearches(service, runs);

    const auto now = loop.wallNow();
    auto started = service.startHistoryExport({busyChannel}, "bench-device", now);
    if (!started) std::exit(1);
    Samples exportPages, report, preview, retentionPreview;
    std::mt19937 random(11);
    std::uniform_int_distribution<std::int64_t> anchor(0, started->throughMessageId - 400);
    double exportStart = 0;
    // At most 32 exports live at once, the one paged through included.
    constexpr int exportStarts = 16;
    for (int i = 0; i < exportStarts; ++i) {
        exportStart += timed([&] {
            if (!service.startHistoryExport({quietChannel}, "bench-export-" + std::to_string(i), now)) std::exit(1);
        });
    }
    for (int i = 0; i < runs; ++i) {
        velkin::service::HistoryExportQuery query{started->exportId, i == 0 ? 0 : anchor(random), 200};
        exportPages.values.push_back(timed([&] {
            auto page = service.historyExport(query, "bench-device", now);
            if (!page || page->messages.size() != 200) std::exit(1);
        }));
        report.values.push_back(timed([&] {
            if (!service.storageStatus(true)) std::exit(1);
        }));
    }
    // At most 32 previews held at once, the one applied afterwards included.
    for (int i = 0; i < std::clamp(runs / 20, 3, 15); ++i) {
        preview.values.push_back(timed([&] {
            // Through a channel's newest line the count is its kept one: answered at once.
            auto counted = service.previewHistoryStorage({busyChannel, std::nullopt, false},
                                                         "bench-preview-" + std::to_string(i), false, now);
            if (!counted.peek() || !*counted.peek()) std::exit(1);
        }));
        retentionPreview.values.push_back(timed([&] {
            // What the call holds the loop for: its first step; the rest follow on later turns.
            auto counted = service.previewHistoryStorage({std::nullopt, 90, true}, "bench-admin-" + std::to_string(i),
                                                         true, now);
            if (counted.peek() && !*counted.peek()) std::exit(1);
        }));
    }
    std::printf("%-44s %.3f ms on average\n", "export start (snapshot of one channel)", exportStart / exportStarts);
    exportPages.print("export page of 200");
    report.print("storage report");
    preview.print("preview, clear a channel");
    retentionPreview.print("preview, retention of 90 days (first step)");
}

// Lateness of a cheap request made every 10 ms: the loop's stall.
struct StallProbe {
    velkin::platform::Loop& loop;
    BouncerService& service;
    std::function<bool(const velkin::service::HistoryStorageStatus&)> tick;  // false stops the loop
    Clock::time_point last;
    Clock::time_point begun = Clock::now();
    std::vector<double> gaps;
    double longestAt = 0;  // seconds from the probe's start
    double longestCPU = 0;  // the loop thread's CPU time within the longest gap, ms
    double lastCPU = threadCPU();
    // Every gap over 50 ms, each named in the figures: whether it waited on the disk shows in
    // how little of it was on the CPU.
    struct LongGap {
        double from;  // seconds from the probe's start to when the request was due
        double length;  // ms
        double cpu;  // ms
    };
    std::vector<LongGap> longGaps;

    static double threadCPU() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
    }
    Samples requestTime;
    velkin::platform::TaskHandle task;

    void start() {
        last = begun = Clock::now();
        task = loop.scheduleRepeating(probePeriod, probePeriod, [this] {
            const auto due = Clock::now();
            const double gap = std::max(milliseconds(due - last - probePeriod), 0.0);
            const double cpu = threadCPU();
            if (gaps.empty() || gap > *std::ranges::max_element(gaps)) {
                longestAt = milliseconds(due - begun) / 1000;
                longestCPU = cpu - lastCPU;
            }
            gaps.push_back(gap);
            if (gap > 50) longGaps.push_back({milliseconds(last + probePeriod - begun) / 1000, gap, cpu - lastCPU});
            auto status = service.storageStatus(false);
            if (!status) std::exit(1);
            last = Clock::now();
            lastCPU = threadCPU();
            requestTime.values.push_back(milliseconds(last - due));
            if (!tick(*status)) {
                task.cancel();
                loop.stop();
            }
        });
    }
    void print(const char* phase) {  // "removal" or "purge"
        Samples stalls{gaps};
        const auto slow = std::ranges::count_if(gaps, [](double gap) { return gap > 100; });
        std::printf("  during the %s: stall p50 %.2f ms, p99 %.2f ms, longest %.2f ms (%.2f s in, %.1f ms of it on "
                    "the CPU); %td over 100 ms; the request itself p50 %.3f ms\n",
                    phase, stalls.at(0.5), stalls.at(0.99), stalls.at(1.0), longestAt, longestCPU, slow,
                    requestTime.at(0.5));
        for (const auto& gap : longGaps)
            std::printf("    gap of %.1f ms, %.2f s to %.2f s into the %s (%.1f ms of it on the CPU)\n", gap.length,
                        gap.from, gap.from + gap.length / 1000, phase, gap.cpu);
    }
};

// A device's request of the whole state every 100 ms: each waits for every conversation's
// read state, as the state route does.
struct StateProbe {
    velkin::platform::Loop& loop;
    BouncerService& service;
    std::vector<double> waits;  // answered requests, ms
    std::vector<Clock::time_point> waiting;  // issue times of the requests not answered yet
    int failures = 0;
    velkin::platform::TaskHandle task;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    void start() {
        task = loop.scheduleRepeating(std::chrono::milliseconds(0), std::chrono::milliseconds(100), [this] {
            const auto issued = Clock::now();
            waiting.push_back(issued);
            service.countedState().onSettled([this, issued, alive = alive](auto state) {
                if (!*alive) return;
                std::erase(waiting, issued);
                if (!state) ++failures;
                waits.push_back(milliseconds(Clock::now() - issued));
            });
        });
    }
    void stop() { task.cancel(); }
    void print() {
        Samples samples{waits};
        double oldest = 0;
        for (auto issued : waiting) oldest = std::max(oldest, milliseconds(Clock::now() - issued));
        std::printf("  state requests every 100 ms: %zu answered, wait p50 %.2f ms, p99 %.2f ms, longest %.2f ms; "
                    "%zu still waiting (oldest %.0f ms)%s\n",
                    waits.size(), samples.at(0.5), samples.at(0.99), samples.at(1.0), waiting.size(), oldest,
                    failures ? " (some failed)" : "");
    }
};

void printFile(const std::string& path) {
    std::error_code sized;
    std::printf("  file %.1f MB, write-ahead log %.1f MB\n", std::filesystem::file_size(path, sized) / 1e6,
                std::filesystem::exists(path + "-wal") ? std::filesystem::file_size(path + "-wal", sized) / 1e6 : 0.0);
}

void benchCleanup(velkin::platform::Loop& loop, BouncerService& service, const std::string& path, int runs) {
    std::optional<StallProbe> removal, purge;
    Clock::time_point applied{}, removed{}, purged{};
    std::int64_t counted = 0;
    std::optional<velkin::Future<velkin::service::HistoryStorageStatus>> pending;
    StateProbe states{loop, service};
    loop.execute([&] {
        benchReads(loop, service, runs);
        // A device synced before: every read state is counted when the clean-up starts.
        const auto countStart = Clock::now();
        auto synced = service.countedState();
        while (!synced.peek()) loop.runReady();
        std::printf("read states counted in %.2f s before the clean-up\n", milliseconds(Clock::now() - countStart) / 1000);
        auto counting = service.previewHistoryStorage({busyChannel, std::nullopt, false}, "bench-device", false,
                                                      loop.wallNow());
        if (!counting.peek() || !*counting.peek()) std::exit(1);
        const auto& preview = *counting.peek();
        counted = preview->messageCount;
        applied = Clock::now();
        auto apply = service.applyHistoryStorage({preview->previewId}, "bench-device", false, loop.wallNow(),
                                                 [] { return velkin::Status{}; });
        if (!apply) std::exit(1);
        std::printf("clean-up applied in %.2f ms (the call)\n", milliseconds(Clock::now() - applied));
        pending = std::move(*apply);
        pending->onSettled([&](velkin::Result<velkin::service::HistoryStorageStatus> status) {
            if (!status) {
                std::fprintf(stderr, "clean-up: %s\n", status.error().description.c_str());
                std::exit(1);
            }
            removed = Clock::now();
        });
        removal.emplace(StallProbe{loop, service, [&](const auto&) {
                                       if (removed == Clock::time_point{}) return true;
                                       // From here on the probe counts the purge.
                                       purge.emplace(StallProbe{loop, service, [&](const auto&) {
                                                                    if (service.textScrubber().running()) return true;
                                                                    purged = Clock::now();
                                                                    states.stop();
                                                                    return false;
                                                                }});
                                       purge->start();
                                       removal->task.cancel();
                                       return true;
                                   }});
        removal->start();
        states.start();
    });
    loop.run();
    *states.alive = false;
    std::printf("clean-up of one channel: preview counted %lld lines\n", static_cast<long long>(counted));
    std::printf("  removed in %.2f s, then purged in %.2f s\n", milliseconds(removed - applied) / 1000,
                milliseconds(purged - removed) / 1000);
    removal->print("removal");
    purge->print("purge");
    states.print();
    printFile(path);
}

void benchRetention(velkin::platform::Loop& loop, BouncerService& service, const std::string& path,
                    std::int64_t keeps) {
    std::optional<StallProbe> waiting, purge;
    std::string revision;
    Clock::time_point started{}, removed{}, purged{}, lastBefore{};
    loop.execute([&] {
        auto status = service.storageStatus(false);
        if (!status) std::exit(1);
        revision = status->historyRevision;
        std::printf("retention of %d days set; the pass starts 30 s after the service\n", *status->retentionDays);
        lastBefore = Clock::now();
        waiting.emplace(StallProbe{loop, service, [&](const velkin::service::HistoryStorageStatus& status) {
                                       if (status.historyRevision == revision) {
                                           lastBefore = Clock::now();
                                           return true;
                                       }
                                       if (started == Clock::time_point{}) {
                                           started = lastBefore;
                                           waiting->gaps.clear();
                                           waiting->longGaps.clear();
                                           waiting->begun = lastBefore;
                                           waiting->requestTime.values.clear();
                                       }
                                       if (status.messageCount > keeps) return true;
                                       removed = Clock::now();
                                       purge.emplace(StallProbe{loop, service, [&](const auto&) {
                                                                    if (service.textScrubber().running()) return true;
                                                                    purged = Clock::now();
                                                                    return false;
                                                                }});
                                       purge->start();
                                       waiting->task.cancel();
                                       return true;
                                   }});
        waiting->start();
    });
    loop.run();
    std::printf("retention pass: removed in %.2f s (within 10 ms), then purged in %.2f s\n",
                milliseconds(removed - started) / 1000, milliseconds(purged - removed) / 1000);
    waiting->print("removal");
    purge->print("purge");
    printFile(path);
}

}  // namespace

int main(int argc, char** argv) {
    int lines = 1'000'000, runs = 200, cleared = 0;
    bool retention = true;
    std::string seed;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-retention") == 0) retention = false;
        if (i + 1 >= argc) continue;
        if (std::strcmp(argv[i], "--seed") == 0) seed = argv[i + 1];
        if (std::strcmp(argv[i], "--lines") == 0) lines = std::max(1000, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--cleared") == 0) cleared = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
    }
    lines += lines % 2;
    if (cleared <= 0 || cleared >= lines) cleared = lines / 2;

    std::string pattern = (std::filesystem::temp_directory_path() / "velkin-history-tools-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 1;
    const std::filesystem::path folder = pattern;
    const std::string path = (folder / "history.sqlite3").string();
    const std::string copy = (folder / "retention.sqlite3").string();

    const auto filling = Clock::now();
    if (!seed.empty() && std::filesystem::exists(seed)) {
        std::filesystem::copy_file(seed, path);
    } else {
        fill(path, lines, cleared);
        if (!seed.empty()) std::filesystem::copy_file(path, seed);
    }
    std::filesystem::copy_file(path, copy);
    // A daemon's file is on the disk when it starts; a fresh copy's pages would instead be
    // written out by the first sync of the file, which the first checkpoint makes.
    for (const auto& written : {path, copy}) {
        const int file = ::open(written.c_str(), O_RDONLY);
        if (file < 0 || ::fsync(file) != 0) return 1;
        ::close(file);
    }
    std::printf("history of %d lines in two channels (%d in the one cleared) written in %.1f s\n", lines, cleared,
                milliseconds(Clock::now() - filling) / 1000);
    printFile(path);

    {
        velkin::platform::Loop loop;
        auto store = openStore(path, loop);
        auto service = startService(*store, loop);
        benchCleanup(loop, *service, path, runs);
        service->shutdown();
    }
    if (retention) {
        velkin::platform::Loop loop;
        auto store = openStore(copy, loop);
        if (!store->setHistoryRetention(90)) return 1;
        auto service = startService(*store, loop);
        benchRetention(loop, *service, copy, lines / 2);
        service->shutdown();
    }

    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}

// The main road end to end: a real InspIRCd on loopback, the real daemon in a temporary
// data directory, the administrator API and second IRC users driven by a load generator.
//
// It prints figures and never fails on timing. Run it with `make bench`, or
// `build/release/MainRoadBench [--lines N] [--senders N] [--latency N] [--latency-gap MICROSECONDS]
// [--history N] [--networks N]`.
// Sections: ingest, live latency, memory, reads on a large history.
//
// `--slow-disk IOPS [--slow-seconds N] [--slow-rate LINES_PER_SECOND] [--daemon PATH]` runs
// only the slow-disk mode, as root: the data folder on a loop device whose writes the daemon's
// block I/O group throttles to IOPS a second, lines arriving steadily for N seconds (default
// 120) while a device follows them, asks for its state and sends a line of its own each second,
// then a kill -9. A third of the way through, a device clears the channel's history (`--slow-removal
// N`, the lines stored before the start, default 6,000, and those arrived since). It reports the
// write-ahead log's size as sampled beside the state. `--daemon` measures another build's daemon
// on the same road.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <sqlite3.h>

#include "bench/support/DaemonProcess.h"
#include "core/model/NetworkConfiguration.h"
#include "core/platform/Crypto.h"
#include "core/store/HistorySearch.h"
#include "core/store/Store.h"
#include "support/InspIRCd.h"
#include "support/TempDirectory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkin::bench::Clock;
using velkin::bench::connectLoopback;
using velkin::bench::Daemon;
using velkin::bench::makeDataDirectory;
using velkin::bench::millisecondsSince;
using velkin::bench::percentile;
using velkin::bench::readReply;
using velkin::bench::saveNetworks;
using velkin::bench::requestText;
using velkin::bench::writeAll;
using velkin::testing::InspIRCd;
using velkin::testing::TempDirectory;

std::string newID() { return velkin::platform::UUID::random().lowercase(); }

// ---- Second IRC users -------------------------------------------------------------------

// A blocking IRC user whose reader thread answers PING and drains what the server sends,
// remembering lines only until `quiet()`.
class IRCUser {
public:
    IRCUser(std::uint16_t port, std::string nick) : nick(std::move(nick)) {
        fd = connectLoopback(port);
        if (fd < 0) return;
        reader = std::thread([this] { readLoop(); });
        send("NICK " + this->nick + "\r\nUSER " + this->nick + " 0 * :bench user\r\n");
    }
    ~IRCUser() {
        if (fd >= 0) {
            send("QUIT :done\r\n");
            ::shutdown(fd, SHUT_RDWR);
        }
        if (reader.joinable()) reader.join();
        if (fd >= 0) ::close(fd);
    }

    bool send(std::string_view bytes) { return fd >= 0 && writeAll(fd, bytes); }

    // Sends `bytes` followed by a PING, after waiting until no more than `window` earlier
    // PINGs are unanswered. InspIRCd reads a client's socket once per readiness edge (at most
    // its network buffer) and otherwise only on its once-a-second tick, so a sender that
    // writes its whole flood at once is relayed in one-second bursts; pacing each sender by
    // the server's own answers keeps new data, and so new edges, arriving.
    bool sendPaced(std::string_view bytes, std::int64_t window) {
        {
            std::unique_lock lock(mutex);
            const auto limit = Clock::now() + 30s;
            while (pingsSent - pongsReceived > window)
                if (answered.wait_until(lock, limit) == std::cv_status::timeout) return false;
            ++pingsSent;
        }
        return send(bytes) && send("PING :pace\r\n");
    }

    // Waits until a received line contains `text`.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = 20s) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                if (received.find(text) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void forget() {
        std::lock_guard lock(mutex);
        received.clear();
    }
    void quiet() { remembering = false; }
    // Whether a remembered NAMES reply lists `nick` (with or without a prefix).
    bool namesInclude(const std::string& name) {
        std::lock_guard lock(mutex);
        std::istringstream lines(received);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find(" 353 ") == std::string::npos) continue;
            auto colon = line.find(" :");
            if (colon == std::string::npos) continue;
            std::istringstream names(line.substr(colon + 2));
            std::string entry;
            while (names >> entry)
                if (entry == name || entry.substr(1) == name) return true;
        }
        return false;
    }

    const std::string nick;
    std::atomic<std::int64_t> privmsgCount{0};
    // When the newest PRIVMSG arrived, as a steady-clock count.
    std::atomic<Clock::rep> lastPrivmsgAt{0};

private:
    void readLoop() {
        std::string pending;
        char buffer[65536];
        ssize_t count;
        while ((count = ::read(fd, buffer, sizeof buffer)) > 0) {
            pending.append(buffer, static_cast<std::size_t>(count));
            std::size_t start = 0, end;
            while ((end = pending.find("\r\n", start)) != std::string::npos) {
                std::string_view line(pending.data() + start, end - start);
                if (line.starts_with("PING ")) send("PONG " + std::string(line.substr(5)) + "\r\n");
                if (line.find(" PONG ") != std::string_view::npos) {
                    std::lock_guard lock(mutex);
                    ++pongsReceived;
                    answered.notify_all();
                }
                if (line.find(" PRIVMSG ") != std::string_view::npos) {
                    lastPrivmsgAt = Clock::now().time_since_epoch().count();
                    ++privmsgCount;
                }
                if (remembering) {
                    std::lock_guard lock(mutex);
                    received.append(line);
                    received += '\n';
                }
                start = end + 2;
            }
            pending.erase(0, start);
        }
    }

    int fd = -1;
    std::thread reader;
    std::mutex mutex;
    std::condition_variable answered;
    std::int64_t pingsSent = 0;
    std::int64_t pongsReceived = 0;
    std::string received;
    std::atomic<bool> remembering{true};
};

std::unique_ptr<IRCUser> joinedUser(std::uint16_t port, const std::string& nick, const std::string& channel) {
    auto user = std::make_unique<IRCUser>(port, nick);
    if (!user->waitFor(" 001 ")) return nullptr;
    user->send("JOIN " + channel + "\r\n");
    if (!user->waitFor(" 366 ")) return nullptr;
    return user;
}

// Asks NAMES until `nick` is in the channel.
bool waitForMember(IRCUser& user, const std::string& channel, const std::string& nick,
                   std::chrono::milliseconds limit = 30s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        user.forget();
        user.send("NAMES " + channel + "\r\n");
        if (user.waitFor(" 366 ", 5s) && user.namesInclude(nick)) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

// ---- Data directories -------------------------------------------------------------------

struct Channel {
    std::string networkId;
    std::string id;
    std::string name;
};

velkin::model::NetworkConfiguration benchNetwork(std::uint16_t ircPort, const std::string& nick,
                                                const std::string& channel, bool enabled = true) {
    velkin::model::NetworkConfiguration config;
    config.id = newID();
    config.host = "127.0.0.1";
    config.port = ircPort;
    config.tls = false;
    config.nick = nick;
    config.enabled = enabled;
    config.channels = {velkin::model::ChannelConfiguration{newID(), channel, true, std::nullopt}};
    return config;
}

// The sender's lines in the file and those a clean-up took from it: the lines before the first
// "slow N" the file keeps, as lines are stored in the order they came (none when it keeps none).
std::int64_t senderLinesStoredOrRemoved(const fs::path& database, const std::string& scope) {
    sqlite3* db = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT COUNT(*) + COALESCE(MIN(CASE WHEN text LIKE 'slow %' THEN CAST(substr(text, 6) "
                               "AS INTEGER) END), 0) FROM messages WHERE scope=? AND sender='slowsender'",
                               -1, &statement, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(statement, 1, scope.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(statement) == SQLITE_ROW) count = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(db);
    return count;
}

std::int64_t committedLines(const fs::path& database, const std::string& scope) {
    sqlite3* db = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM messages WHERE scope=?", -1, &statement, nullptr) ==
            SQLITE_OK) {
            sqlite3_bind_text(statement, 1, scope.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(statement) == SQLITE_ROW) count = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close_v2(db);
    return count;
}

// Folds the WAL into the database file so that its size is what the history takes.
std::uintmax_t checkpointedSize(const fs::path& database) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    }
    sqlite3_close_v2(db);
    std::error_code ignored;
    auto size = fs::file_size(database, ignored);
    auto wal = fs::file_size(database.string() + "-wal", ignored);
    return size + (ignored ? 0 : wal);
}

// The disk's own sync time beside the daemon's: a rewrite of one 4 kB block followed by
// fdatasync, in the folder that holds the history. Taken once after each latency line, so
// that both figures see the same disk at the same time.
//
// This disk's sync also grows with what it writes, so after the latency lines the 4 kB
// rewrite is compared with one the size of a one-line commit's WAL frames (18 pages with
// their frame headers), in turn, each a few milliseconds after the last as the latency
// lines' commits are. Not during those lines: the larger writes slowed them.
class DiskSyncProbe {
public:
    explicit DiskSyncProbe(const fs::path& folder) : path(folder / "fdatasync.probe") {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    ~DiskSyncProbe() {
        if (fd >= 0) ::close(fd);
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    void measure() { measure(4096, times); }
    // 4 kB and commit-sized syncs, `rounds` of each, in turn.
    std::pair<std::vector<double>, std::vector<double>> compare(int rounds) {
        std::vector<double> block, commit;
        for (int i = 0; i < rounds; ++i) {
            std::this_thread::sleep_for(4ms);
            measure(4096, block);
            std::this_thread::sleep_for(4ms);
            measure(commitBytes, commit);
        }
        return {std::move(block), std::move(commit)};
    }
    static constexpr std::size_t commitBytes = 18 * (4096 + 24);
    std::vector<double> times;

private:
    void measure(std::size_t size, std::vector<double>& into) {
        if (fd < 0) return;
        auto start = Clock::now();
        if (::pwrite(fd, bytes.data(), size, 0) == static_cast<ssize_t>(size) && ::fdatasync(fd) == 0)
            into.push_back(millisecondsSince(start));
    }

    fs::path path;
    int fd = -1;
    std::string bytes = std::string(commitBytes, 'x');
};

// ---- Words ------------------------------------------------------------------------------

// Synthetic words with a skewed frequency, so that a search meets common and rare words.
class Words {
public:
    Words() {
        const char* syllables[] = {"ka", "lo", "mi", "nu", "re", "sa", "ti", "vo", "ze", "pa", "do", "gu"};
        for (auto* a : syllables)
            for (auto* b : syllables)
                for (auto* c : syllables) vocabulary.push_back(std::string(a) + b + c);
    }
    std::string line(std::mt19937& random, int count = 9) {
        std::uniform_real_distribution<double> uniform(0, 1);
        std::string text;
        for (int i = 0; i < count; ++i) {
            double u = uniform(random);
            auto index = static_cast<std::size_t>(u * u * u * static_cast<double>(vocabulary.size()));
            if (i) text += ' ';
            text += vocabulary[std::min(index, vocabulary.size() - 1)];
        }
        return text;
    }
    const std::string& word(std::size_t index) const { return vocabulary[index]; }

private:
    std::vector<std::string> vocabulary;
};

// ---- Sections ---------------------------------------------------------------------------

struct Options {
    std::int64_t lines = 100'000;
    int senders = 4;
    int latencyLines = 2'000;
    // Idle time between a poll's request and its line. Shorter gaps keep the machine from
    // going idle between lines, which on a virtual machine shows how much of a line's time
    // is waking up again; the default is a line arriving on a quiet machine.
    std::int64_t latencyGapMicroseconds = 2'000;
    std::int64_t history = 1'000'000;
    int networks = 10;
    // The slow-disk mode.
    int slowDiskIOPS = 0;
    int slowSeconds = 120;
    int slowRate = 100;
    // Lines stored in the channel before the start, cleared with it (a device's clean-up) a
    // third of the way through.
    std::int64_t slowRemoval = 6'000;
    std::string daemonBinary = VELKIN_BINARY;
};

void ingestAndLatency(const Options& options, InspIRCd& ircd, const fs::path& root) {
    auto data = makeDataDirectory(root, "ingest");
    auto database = data / "history.sqlite3";
    auto config = benchNetwork(ircd.port(), "velkin", "#bench");
    const Channel channel{config.id, config.channels[0].id, "#bench"};
    if (!saveNetworks(data, {config})) return std::puts("ingest: could not seed the network"), void();

    Daemon daemon(data, velkin::testing::freeLoopbackPort(), VELKIN_BINARY);
    if (!daemon.waitUntilReady()) return std::puts("ingest: the daemon did not start"), void();

    std::vector<std::unique_ptr<IRCUser>> senders;
    for (int i = 0; i < options.senders; ++i) {
        auto user = joinedUser(ircd.port(), "sender" + std::to_string(i), channel.name);
        if (!user) return std::puts("ingest: a sender could not join"), void();
        senders.push_back(std::move(user));
    }
    // Counts what the server delivers to one more member: the ceiling the server sets.
    auto observer = joinedUser(ircd.port(), "observer", channel.name);
    if (!observer) return std::puts("ingest: the observer could not join"), void();
    observer->quiet();
    if (!waitForMember(*senders[0], channel.name, "velkin"))
        return std::puts("ingest: the daemon did not join the channel"), void();
    for (auto& sender : senders) sender->quiet();
    std::this_thread::sleep_for(500ms);

    // 1. Ingest, with the daemon running as it would: the clock runs from the first line
    // sent until the last one is committed (counted through a read-only connection). The
    // server's own relay time to a plain observer is printed beside it: the daemon cannot
    // store faster than the server hands it lines.
    const auto sizeBefore = checkpointedSize(database);
    const auto before = committedLines(database, channel.id);
    const std::int64_t perSender = options.lines / options.senders;
    const std::int64_t total = perSender * options.senders;
    const double cpuBefore = daemon.cpuSeconds();
    const double waitBefore = daemon.runQueueSeconds();
    auto flooding = Clock::now();
    std::vector<std::thread> floods;
    for (int i = 0; i < options.senders; ++i) {
        floods.emplace_back([&, i] {
            std::mt19937 random(static_cast<unsigned>(i));
            Words words;
            std::string chunk;
            for (std::int64_t n = 0; n < perSender; ++n) {
                chunk += "PRIVMSG " + channel.name + " :" + std::to_string(n) + " " + words.line(random) + "\r\n";
                // Under the server's network buffer (10,240 bytes), so one edge reads a block whole.
                if (chunk.size() > 8000) {
                    senders[static_cast<std::size_t>(i)]->sendPaced(chunk, 2);
                    chunk.clear();
                }
            }
            senders[static_cast<std::size_t>(i)]->sendPaced(chunk, 2);
        });
    }
    std::optional<double> serverMs;
    std::int64_t stored = before;
    auto lastProgress = Clock::now();
    while (stored < before + total) {
        std::this_thread::sleep_for(5ms);
        if (!serverMs && observer->privmsgCount >= total) serverMs = millisecondsSince(flooding);
        auto now = committedLines(database, channel.id);
        if (now > stored) lastProgress = Clock::now();
        stored = std::max(stored, now);
        if (Clock::now() - lastProgress > 30s) break;
    }
    const double ingestMs = millisecondsSince(flooding);
    const double cpu = daemon.cpuSeconds() - cpuBefore;
    const double runQueue = daemon.runQueueSeconds() - waitBefore;
    for (auto& flood : floods) flood.join();
    while (!serverMs && observer->privmsgCount < total && millisecondsSince(flooding) < 600'000)
        std::this_thread::sleep_for(5ms);
    if (!serverMs) serverMs = millisecondsSince(flooding);
    const auto ingested = stored - before;
    const auto sizeAfter = checkpointedSize(database);
    std::printf("ingest: the server relayed %lld lines from %d senders to a plain observer in %.2f s: %.0f lines/s\n",
                static_cast<long long>(total), options.senders, *serverMs / 1000,
                static_cast<double>(total) / (*serverMs / 1000));
    std::printf("ingest: %lld of %lld lines committed in %.2f s from the first line sent: %.0f lines/s; %.3f daemon "
                "CPU s per 1,000 lines; %.0f bytes on disk per 1,000 lines\n",
                static_cast<long long>(ingested), static_cast<long long>(total), ingestMs / 1000,
                static_cast<double>(ingested) / (ingestMs / 1000), cpu / (static_cast<double>(ingested) / 1000),
                static_cast<double>(sizeAfter - sizeBefore) / (static_cast<double>(ingested) / 1000));
    // When the server is the slower side, the daemon's own pace shows only in its CPU time.
    std::printf("ingest: %.0f lines per daemon CPU second (its pace with a core of its own, disk waits aside); "
                "%.2f s CPU and %.2f s waiting for a CPU of the %.2f s\n",
                static_cast<double>(ingested) / std::max(cpu, 0.001), cpu, runQueue, ingestMs / 1000);
    std::fflush(stdout);

    // 2. Live latency: one line at a time from a second user to a parked sync.
    auto first = daemon.call("GET", "/v2/sync?conversationId=" + channel.id);
    if (!first || first->status != 200) return std::puts("latency: the first sync failed"), void();
    std::string cursor = std::string(boost::json::parse(first->body).as_object().at("cursor").as_string());
    auto speaker = joinedUser(ircd.port(), "speaker", channel.name);
    if (!speaker) return std::puts("latency: the second user could not join"), void();
    speaker->quiet();
    std::vector<double> latencies;
    std::vector<double> relays;
    DiskSyncProbe disk(data);
    const double latencyCPUBefore = daemon.cpuSeconds();
    for (int i = 0; i < options.latencyLines; ++i) {
        const auto observedBefore = observer->privmsgCount.load();
        const std::string text = "latency probe " + std::to_string(i);
        int fd = connectLoopback(daemon.port);
        if (fd < 0 || !writeAll(fd, requestText("GET", "/v2/sync?conversationId=" + channel.id + "&cursor=" + cursor,
                                                 daemon.token)))
            return std::puts("latency: the poll could not be sent"), void();
        // Give the daemon time to park the poll; the clock starts only at the line.
        std::this_thread::sleep_for(std::chrono::microseconds(options.latencyGapMicroseconds));
        auto sent = Clock::now();
        speaker->send("PRIVMSG " + channel.name + " :" + text + "\r\n");
        bool seen = false;
        Clock::time_point arrived;
        while (!seen) {
            auto reply = readReply(fd);
            if (!reply || reply->status != 200) return std::puts("latency: a poll failed"), void();
            arrived = reply->complete;
            auto body = boost::json::parse(reply->body).as_object();
            cursor = std::string(body.at("cursor").as_string());
            if (auto* messages = body.if_contains("messages"))
                for (const auto& message : messages->as_array())
                    if (message.as_object().at("text").as_string() == text) seen = true;
            if (seen) break;
            fd = connectLoopback(daemon.port);
            if (fd < 0 || !writeAll(fd, requestText("GET",
                                                     "/v2/sync?conversationId=" + channel.id + "&cursor=" + cursor,
                                                     daemon.token)))
                return std::puts("latency: the poll could not be sent"), void();
        }
        latencies.push_back(std::chrono::duration<double, std::milli>(arrived - sent).count());
        // The same line's trip through the server alone, to the plain observer.
        const auto waitUntil = Clock::now() + 1s;
        while (observer->privmsgCount.load() <= observedBefore && Clock::now() < waitUntil) std::this_thread::yield();
        if (observer->privmsgCount.load() > observedBefore)
            relays.push_back(std::chrono::duration<double, std::milli>(
                                 Clock::duration(observer->lastPrivmsgAt.load()) - sent.time_since_epoch())
                                 .count());
        disk.measure();
    }
    // Everything the daemon did for a line on average: the poll's connection, the line, the
    // commit, the answer, and whatever its timers did meanwhile.
    const double latencyCPU = (daemon.cpuSeconds() - latencyCPUBefore) / std::max<double>(latencies.size(), 1);
    std::printf("latency: line to parked sync over %zu lines, each after %.1f ms idle: p50 %.2f ms, p99 %.2f ms, max "
                "%.2f ms; this disk's own fdatasync of a 4 kB write, taken after each line: p50 %.2f ms, p99 %.2f ms; "
                "the server's relay of the line to a plain observer: p50 %.2f ms, p99 %.2f ms; daemon CPU per line "
                "%.2f ms\n",
                latencies.size(), static_cast<double>(options.latencyGapMicroseconds) / 1000,
                percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0),
                percentile(disk.times, 0.5), percentile(disk.times, 0.99), percentile(relays, 0.5),
                percentile(relays, 0.99), latencyCPU * 1000);
    const int rounds = std::max(options.latencyLines / 10, 20);
    auto [block, commit] = disk.compare(rounds);
    std::printf("latency: this disk's fdatasync after the lines, %d of each in turn: 4 kB p50 %.2f ms; %zu kB, a "
                "one-line commit's WAL frames, p50 %.2f ms\n",
                rounds, percentile(block, 0.5), DiskSyncProbe::commitBytes / 1024, percentile(commit, 0.5));
    std::fflush(stdout);
}

void idleMemory(const Options& options, InspIRCd& ircd, const fs::path& root) {
    auto data = makeDataDirectory(root, "idle");
    std::vector<velkin::model::NetworkConfiguration> networks;
    for (int i = 0; i < options.networks; ++i)
        networks.push_back(benchNetwork(ircd.port(), "idle" + std::to_string(i), "#idle" + std::to_string(i)));
    if (!saveNetworks(data, networks)) return std::puts("memory: could not seed the networks"), void();
    Daemon daemon(data, velkin::testing::freeLoopbackPort(), VELKIN_BINARY);
    if (!daemon.waitUntilReady()) return std::puts("memory: the daemon did not start"), void();
    auto watcher = joinedUser(ircd.port(), "watcher", "#idle" + std::to_string(options.networks - 1));
    bool joined = watcher && waitForMember(*watcher, "#idle" + std::to_string(options.networks - 1),
                                           "idle" + std::to_string(options.networks - 1));
    std::this_thread::sleep_for(2s);
    std::printf("memory: idle with %d networks configured%s: %.1f MB resident\n", options.networks,
                joined ? " and joined" : " (not all joined)", daemon.residentMB());
    std::fflush(stdout);
}

// Stores the lines through the store itself, in groups, as the daemon's ingest does.
bool seedHistory(const fs::path& data, const velkin::model::NetworkConfiguration& config, std::int64_t count) {
    auto opened = velkin::store::Store::open((data / "history.sqlite3").string());
    if (!opened) return false;
    auto& store = **opened;
    if (!store.saveNetworks({config})) return false;
    std::mt19937 random(7);
    Words words;
    const std::int64_t group = 5'000;
    for (std::int64_t done = 0; done < count;) {
        if (!store.beginGroup()) return false;
        for (std::int64_t i = 0; i < group && done < count; ++i, ++done) {
            velkin::store::MessageAppend line{
                .scope = config.channels[0].id,
                .sender = "sender" + std::to_string(done % 4),
                .text = std::to_string(done) + " " + words.line(random),
                .time = "2026-03-04T05:06:07.890Z",
                .delivery = velkin::model::Delivery::received,
            };
            if (!store.appendMessage(line)) return false;
        }
        if (!store.commitGroup()) return false;
    }
    return true;
}

void largeHistory(const Options& options, InspIRCd& ircd, const fs::path& root) {
    auto data = makeDataDirectory(root, "large");
    auto config = benchNetwork(ircd.port(), "reader", "#large");
    const std::string scope = config.channels[0].id;
    auto seeding = Clock::now();
    if (!seedHistory(data, config, options.history)) return std::puts("reads: seeding failed"), void();
    std::printf("reads: %lld lines seeded through the store in %.1f s\n", static_cast<long long>(options.history),
                millisecondsSince(seeding) / 1000);

    // Search: the store's own search (no device route reaches it yet), before the daemon
    // takes the directory.
    Words words;
    const std::string terms = words.word(3) + " " + words.word(40);
    {
        auto store = velkin::store::Store::open((data / "history.sqlite3").string());
        if (!store) return std::puts("reads: could not reopen the store"), void();
        velkin::store::HistorySearchQuery query;
        query.expression = velkin::store::HistorySearchQuery::matchExpression(terms);
        query.conversationId = scope;
        std::vector<velkin::store::HistorySearchScope> scopes{{config.id, scope}};
        std::vector<double> times;
        std::size_t hits = 0;
        for (int i = 0; i < 20; ++i) {
            auto start = Clock::now();
            auto page = (*store)->search(query, scopes);
            times.push_back(millisecondsSince(start));
            if (!page) return std::printf("reads: search failed: %s\n", page.error().description.c_str()), void();
            hits = page->results.size();
        }
        std::printf("reads: two-word search \"%s\" (%zu hits of 50 asked): p50 %.2f ms, max %.2f ms\n", terms.c_str(),
                    hits, percentile(times, 0.5), percentile(times, 1.0));
    }

    std::vector<double> startups;
    for (int run = 0; run < 3; ++run) {
        Daemon daemon(data, velkin::testing::freeLoopbackPort(), VELKIN_BINARY);
        auto ready = daemon.waitUntilReady();
        if (!ready) return std::puts("reads: the daemon did not start"), void();
        startups.push_back(*ready);
        if (run < 2) continue;

        std::vector<double> pages;
        std::mt19937 random(11);
        std::uniform_int_distribution<std::int64_t> anchor(1, options.history);
        for (int i = 0; i < 200; ++i) {
            auto target = "/v2/history?conversationId=" + scope + "&around=" + std::to_string(anchor(random)) +
                          "&limit=100";
            auto start = Clock::now();
            auto reply = daemon.call("GET", target);
            pages.push_back(millisecondsSince(start));
            if (!reply || reply->status != 200)
                return std::printf("reads: page failed: %d\n", reply ? reply->status : 0), void();
        }
        std::printf("reads: page of 100 around an anchor, HTTP round trip: p50 %.2f ms, p99 %.2f ms\n",
                    percentile(pages, 0.5), percentile(pages, 0.99));
        std::this_thread::sleep_for(1s);
        std::printf("memory: after storing %lld lines, daemon started on them and paged: %.1f MB resident "
                    "(peak %.1f MB)\n",
                    static_cast<long long>(options.history), daemon.residentMB(), daemon.peakResidentMB());
    }
    std::printf("reads: start-up to ready on %lld lines: median %.0f ms of %zu runs (first %.0f ms)\n",
                static_cast<long long>(options.history), percentile(startups, 0.5), startups.size(), startups[0]);
    std::fflush(stdout);
}

// ---- Slow disk --------------------------------------------------------------------------

// A loop device with ext4, mounted in `root`, whose writes a block I/O group of its own
// throttles; the daemon joins the group. Undone by the destructor.
class ThrottledDisk {
public:
    ThrottledDisk(const fs::path& root, int iops) : image(root / "slow.img"), mount(root / "slow") {
        group = fs::path("/sys/fs/cgroup/blkio") / ("velkin-bench-" + std::to_string(::getpid()));
        if (!run("truncate -s 2G " + image.string())) return;
        FILE* losetup = ::popen(("losetup -f --show " + image.string()).c_str(), "r");
        char name[64] = {};
        if (!losetup || !std::fgets(name, sizeof name, losetup)) {
            if (losetup) ::pclose(losetup);
            return;
        }
        ::pclose(losetup);
        device = name;
        while (!device.empty() && device.back() == '\n') device.pop_back();
        std::error_code error;
        fs::create_directories(mount, error);
        if (!run("mkfs.ext4 -q " + device) || !run("mount " + device + " " + mount.string())) return;
        mounted = true;
        struct stat info {};
        if (::stat(device.c_str(), &info) != 0 || !fs::create_directory(group, error)) return;
        std::ofstream(group / "blkio.throttle.write_iops_device")
            << major(info.st_rdev) << ":" << minor(info.st_rdev) << " " << iops << "\n";
        throttled = true;
    }
    ~ThrottledDisk() {
        if (mounted) run("umount " + mount.string());
        if (!device.empty()) run("losetup -d " + device);
        std::error_code error;
        fs::remove(image, error);
        if (throttled) ::rmdir(group.c_str());
    }
    bool ready() const { return throttled; }
    const fs::path& folder() const { return mount; }
    bool join(pid_t process) const {
        std::ofstream procs(group / "cgroup.procs");
        procs << process << "\n";
        procs.flush();
        return bool(procs);
    }

private:
    static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
    fs::path image, mount, group;
    std::string device;
    bool mounted = false, throttled = false;
};

// Lines arrive at a steady pace from one sender while a device follows the channel with
// parked polls and asks for the state every 100 ms; then the daemon is killed with lines
// still arriving. Loop turns are seen from outside, as the state requests' times.
void slowDisk(const Options& options, InspIRCd& ircd, const fs::path& root) {
    ThrottledDisk disk(root, options.slowDiskIOPS);
    if (!disk.ready()) return std::puts("slow disk: no throttled loop device (run as root with cgroup v1 blkio)"), void();
    auto data = makeDataDirectory(disk.folder(), "slow");
    auto config = benchNetwork(ircd.port(), "velkin", "#slow");
    const Channel channel{config.id, config.channels[0].id, "#slow"};
    // The history the clean-up removes, with what arrives before it.
    if (!seedHistory(data, config, options.slowRemoval)) return std::puts("slow disk: seeding failed"), void();
    // A second server, killed halfway: how long the state shows its network connected.
    InspIRCd doomed;
    if (!doomed.start()) return std::puts("slow disk: the second InspIRCd did not start"), void();
    auto doomedConfig = benchNetwork(doomed.port(), "velkin", "#doomed");
    if (!saveNetworks(data, {config, doomedConfig})) return std::puts("slow disk: could not seed the network"), void();
    Daemon daemon(data, velkin::testing::freeLoopbackPort(), options.daemonBinary);
    if (!daemon.waitUntilReady() || !disk.join(daemon.processId()))
        return std::puts("slow disk: the daemon did not start in the throttled group"), void();
    auto sender = joinedUser(ircd.port(), "slowsender", channel.name);
    auto observer = joinedUser(ircd.port(), "slowobserver", channel.name);
    if (!sender || !observer || !waitForMember(*sender, channel.name, "velkin"))
        return std::puts("slow disk: the users or the daemon did not join"), void();
    sender->quiet();
    observer->quiet();

    auto first = daemon.call("GET", "/v2/sync?conversationId=" + channel.id);
    if (!first || first->status != 200) return std::puts("slow disk: the first sync failed"), void();
    std::string cursor = std::string(boost::json::parse(first->body).as_object().at("cursor").as_string());

    std::atomic<bool> running{true};
    std::mutex mutex;
    std::vector<Clock::time_point> sentAt;  // by line number
    std::vector<double> toDevice;
    std::vector<double> stateTimes;
    std::vector<Clock::time_point> stateAsked;  // beside stateTimes
    std::vector<double> logBytes;  // the write-ahead log's size beside each state asked
    std::vector<double> sendTimes;
    int sendsRefused = 0;
    std::optional<Clock::time_point> doomedKilled;
    std::optional<double> deathNoticed;  // ms from the server's kill to a state without it connected
    std::thread follower([&] {
        while (running) {
            auto reply = daemon.call("GET", "/v2/sync?conversationId=" + channel.id + "&cursor=" + cursor);
            if (!reply || reply->status != 200) break;
            auto body = boost::json::parse(reply->body).as_object();
            cursor = std::string(body.at("cursor").as_string());
            auto* messages = body.if_contains("messages");
            if (!messages) continue;
            std::lock_guard lock(mutex);
            for (const auto& message : messages->as_array()) {
                std::string_view text = message.as_object().at("text").as_string();
                if (!text.starts_with("slow ")) continue;
                const auto number = static_cast<std::size_t>(std::atoll(std::string(text.substr(5)).c_str()));
                if (number < sentAt.size())
                    toDevice.push_back(std::chrono::duration<double, std::milli>(reply->complete - sentAt[number]).count());
            }
        }
    });
    std::thread asker([&] {
        while (running) {
            auto asked = Clock::now();
            auto reply = daemon.call("GET", "/v2/state");
            if (!reply || reply->status != 200) break;
            const auto answered = Clock::now();
            std::string status;
            const auto state = boost::json::parse(reply->body);
            for (const auto& network : state.as_object().at("networks").as_array())
                if (network.as_object().at("id").as_string() == doomedConfig.id)
                    status = std::string(network.as_object().at("status").as_string());
            std::error_code noLog;
            const auto logSize = fs::file_size(data / "history.sqlite3-wal", noLog);
            {
                std::lock_guard lock(mutex);
                stateTimes.push_back(millisecondsSince(asked));
                stateAsked.push_back(asked);
                logBytes.push_back(noLog ? 0.0 : static_cast<double>(logSize));
                if (doomedKilled && !deathNoticed && status != "connected")
                    deathNoticed = std::chrono::duration<double, std::milli>(answered - *doomedKilled).count();
            }
            std::this_thread::sleep_until(asked + 100ms);
        }
    });

    // A device sending a line of its own each second: answered once it is on disk and gone out.
    std::thread device([&] {
        for (int number = 0; running; ++number) {
            const auto asked = Clock::now();
            boost::json::object body;
            body["clientId"] = newID();
            body["conversationId"] = channel.id;
            body["text"] = "device " + std::to_string(number);
            auto reply = daemon.call("POST", "/v2/messages", boost::json::serialize(body));
            if (!running) break;
            {
                std::lock_guard lock(mutex);
                if (reply && reply->status == 200) sendTimes.push_back(millisecondsSince(asked));
                else ++sendsRefused;
            }
            std::this_thread::sleep_until(asked + 1s);
        }
    });
    const auto gap = std::chrono::microseconds(1'000'000 / std::max(options.slowRate, 1));
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(options.slowSeconds);
    // The clean-up: previewed and applied as a device does; its answer comes once the last
    // batch is through (the purge follows).
    std::optional<Clock::time_point> removalAsked, removalAnswered;
    std::int64_t removalLines = 0;
    int removalStatus = 0;
    std::thread remover([&] {
        std::this_thread::sleep_until(start + (end - start) / 3);
        if (!running) return;
        boost::json::object body;
        body["conversationId"] = channel.id;
        auto preview = daemon.call("POST", "/v2/storage/preview", boost::json::serialize(body));
        if (!preview || preview->status != 200) {
            removalStatus = preview ? preview->status : -1;
            return;
        }
        const auto previewed = boost::json::parse(preview->body).as_object();
        boost::json::object apply;
        apply["previewId"] = previewed.at("previewId");
        const auto asked = Clock::now();
        {
            std::lock_guard lock(mutex);
            removalLines = previewed.at("messageCount").to_number<std::int64_t>();
            removalAsked = asked;
        }
        auto applied = daemon.call("POST", "/v2/storage/apply", boost::json::serialize(apply));
        std::lock_guard lock(mutex);
        removalStatus = applied ? applied->status : -1;
        if (applied) removalAnswered = Clock::now();
    });
    std::int64_t relayedAtKill = 0;
    for (std::size_t number = 0; Clock::now() < end; ++number) {
        std::this_thread::sleep_until(start + gap * static_cast<std::int64_t>(number));
        if (!doomedKilled && Clock::now() >= start + (end - start) / 2) {
            doomed.kill();
            std::lock_guard lock(mutex);
            doomedKilled = Clock::now();
        }
        {
            std::lock_guard lock(mutex);
            sentAt.push_back(Clock::now());
        }
        sender->send("PRIVMSG " + channel.name + " :slow " + std::to_string(number) + "\r\n");
    }
    // The kill, with lines still arriving: what the server had relayed by then and the daemon
    // did not keep was exposed.
    std::thread tail([&] {
        for (int extra = 0; extra < options.slowRate / 2; ++extra) {
            sender->send("PRIVMSG " + channel.name + " :tail " + std::to_string(extra) + "\r\n");
            std::this_thread::sleep_for(gap);
        }
    });
    std::this_thread::sleep_for(250ms);
    relayedAtKill = observer->privmsgCount.load();
    daemon.kill();
    running = false;
    tail.join();
    remover.join();
    follower.join();
    asker.join();
    device.join();
    // With a clean-up, the lines it took count as kept.
    const auto kept = removalAsked ? senderLinesStoredOrRemoved(data / "history.sqlite3", channel.id)
                                   : committedLines(data / "history.sqlite3", channel.id);
    std::lock_guard lock(mutex);
    std::printf("slow disk: %d write IOPS, %zu lines at %d/s for %d s, daemon %s\n", options.slowDiskIOPS,
                sentAt.size(), options.slowRate, options.slowSeconds, options.daemonBinary.c_str());
    std::printf("slow disk: GET /v2/state every 100 ms (%zu): p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                stateTimes.size(), percentile(stateTimes, 0.5), percentile(stateTimes, 0.99),
                percentile(stateTimes, 1.0));
    if (removalAsked) {
        // The states asked from the apply until its answer (the kill, if none came), and after
        // it to the end, while the purge runs.
        const auto until = removalAnswered.value_or(Clock::now());
        std::vector<double> during, after;
        for (std::size_t i = 0; i < stateTimes.size(); ++i) {
            if (stateAsked[i] >= *removalAsked && stateAsked[i] < until) during.push_back(stateTimes[i]);
            if (removalAnswered && stateAsked[i] >= *removalAnswered) after.push_back(stateTimes[i]);
        }
        std::printf("slow disk: clean-up of the channel, %lld lines previewed: answered %d after %.0f ms\n",
                    static_cast<long long>(removalLines), removalStatus,
                    std::chrono::duration<double, std::milli>(until - *removalAsked).count());
        std::printf("slow disk: GET /v2/state during the clean-up (%zu): p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                    during.size(), percentile(during, 0.5), percentile(during, 0.99), percentile(during, 1.0));
        std::printf("slow disk: GET /v2/state after it, its purge included (%zu): p50 %.1f ms, p99 %.1f ms, max "
                    "%.1f ms\n",
                    after.size(), percentile(after, 0.5), percentile(after, 0.99), percentile(after, 1.0));
    } else {
        std::printf("slow disk: the clean-up was not applied (preview answered %d)\n", removalStatus);
    }
    std::printf("slow disk: line to a parked sync (%zu lines): p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                toDevice.size(), percentile(toDevice, 0.5), percentile(toDevice, 0.99), percentile(toDevice, 1.0));
    std::printf("slow disk: a device's send each second (%zu answered, %d not): p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                sendTimes.size(), sendsRefused, percentile(sendTimes, 0.5), percentile(sendTimes, 0.99),
                percentile(sendTimes, 1.0));
    std::printf("slow disk: write-ahead log beside each state: p50 %.1f MB, max %.1f MB\n",
                percentile(logBytes, 0.5) / 1e6, percentile(logBytes, 1.0) / 1e6);
    std::printf("slow disk: kill -9: %lld lines relayed to a plain member by then, %lld kept in the file: %lld "
                "exposed\n",
                static_cast<long long>(relayedAtKill), static_cast<long long>(kept),
                static_cast<long long>(std::max<std::int64_t>(relayedAtKill - kept, 0)));
    if (deathNoticed) std::printf("slow disk: a killed server's network left \"connected\" after %.0f ms\n", *deathNoticed);
    else std::puts("slow disk: a killed server's network stayed \"connected\"");
    std::fflush(stdout);
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--daemon") {
            options.daemonBinary = argv[i + 1];
            continue;
        }
        long long value = std::atoll(argv[i + 1]);
        if (value <= 0) return std::nullopt;
        if (name == "--lines") options.lines = value;
        else if (name == "--senders") options.senders = static_cast<int>(value);
        else if (name == "--latency") options.latencyLines = static_cast<int>(value);
        else if (name == "--history") options.history = value;
        else if (name == "--networks") options.networks = static_cast<int>(value);
        else if (name == "--latency-gap") options.latencyGapMicroseconds = value;
        else if (name == "--slow-disk") options.slowDiskIOPS = static_cast<int>(value);
        else if (name == "--slow-seconds") options.slowSeconds = static_cast<int>(value);
        else if (name == "--slow-rate") options.slowRate = static_cast<int>(value);
        else if (name == "--slow-removal") options.slowRemoval = value;
        else return std::nullopt;
    }
    if (argc % 2 == 0) return std::nullopt;
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        std::fputs("usage: MainRoadBench [--lines N] [--senders N] [--latency N] [--latency-gap MICROSECONDS] "
                   "[--history N] [--networks N] | --slow-disk IOPS [--slow-seconds N] [--slow-rate N] "
                   "[--slow-removal N] [--daemon PATH]\n",
                   stderr);
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (!InspIRCd::available()) {
        std::puts("MainRoadBench: inspircd is not installed; nothing measured.");
        return 0;
    }
    InspIRCd ircd(InspIRCd::Options{.loadGenerator = true});
    if (!ircd.start()) {
        std::puts("MainRoadBench: inspircd did not start; nothing measured.");
        return 0;
    }
    TempDirectory root;
    std::printf("MainRoadBench: daemon %s; InspIRCd on 127.0.0.1:%u\n", VELKIN_BINARY, ircd.port());
    std::fflush(stdout);
    if (options->slowDiskIOPS > 0) {
        slowDisk(*options, ircd, root.path());
        return 0;
    }
    ingestAndLatency(*options, ircd, root.path());
    idleMemory(*options, ircd, root.path());
    largeHistory(*options, ircd, root.path());
    return 0;
}

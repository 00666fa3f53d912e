// The LIST channel directory under a large network's list: the scripted server (in a parent
// process, so that its 200 MB of replies never count against the client) answers LIST with
// 50,000 channels, once with short topics and once with 4,000-byte topics. The client runs
// in a child process of its own and prints:
//
// - LIST to first complete page: from starting the listing until its first page is complete
//   (transfer, line decoding, dispatcher, row checks, both orders).
// - Orders built: the 323 alone on a directory holding the same accepted rows.
// - Searched page: one page of 100 rows over the finished list, with a search text that
//   matches many rows and with one that matches none (a full scan).
// - Peak resident memory (VmHWM) of the client process before and after the listing.
//
// Figures only; nothing fails on timing.

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "core/channels/ChannelDirectory.h"
#include "core/irc/IRCClient.h"
#include "support/FakeIRCServer.h"

namespace {

using namespace velkin;
using Clock = std::chrono::steady_clock;

constexpr int channelCount = 50'000;
constexpr const char* benchNetworkId = "0c5d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b";

long peakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

std::string topicFor(int i, std::size_t bytes) {
    std::string topic = "Channel " + std::to_string(i) + " talks about \x02things\x02 ";
    while (topic.size() < bytes) topic += "and more things ";
    topic.resize(bytes);
    return topic;
}

std::string listLine(int i, std::size_t topicBytes) {
    return ":irc.test 322 velkin #chan" + std::to_string(i) + " " + std::to_string((i * 7919) % 5000) + " :" +
           topicFor(i, topicBytes) + "\r\n";
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Both processes read the same monotonic clock: the server notes when its last line was
// written, the client when its list was complete.
struct SharedMarks {
    Clock::rep lastLineWritten = 0;
    Clock::rep listComplete = 0;
};
SharedMarks* marks = nullptr;

// The client side, in the child process.
int runClient(std::uint16_t port, std::size_t topicBytes) {
    platform::Loop loop{platform::Loop::Time::manual};
    auto directory = std::make_shared<channels::ChannelDirectory>(benchNetworkId, loop);
    model::NetworkConfiguration config;
    config.id = benchNetworkId;
    config.host = "127.0.0.1";
    config.port = port;
    config.tls = false;
    config.nick = "velkin";
    auto client = std::make_unique<irc::IRCClient>(config, loop, nullptr, std::nullopt, nullptr,
                                                   nullptr, nullptr, directory);
    client->connect();
    if (!loop.runUntil([&] { return client->registered(); }, std::chrono::seconds(30))) return 1;
    const long before = peakKiB();

    const auto started = Clock::now();
    auto first = client->startChannelDirectory(false);
    if (!first) return 2;
    const bool complete =
        loop.runUntil([&] { return directory->page(std::nullopt)->status == channels::DirectoryStatus::complete; },
                      std::chrono::seconds(300));
    const auto listed = Clock::now();
    marks->listComplete = listed.time_since_epoch().count();
    const long after = peakKiB();
    if (!complete) return 3;
    auto page = directory->page(std::nullopt);

    // The orders alone, on a directory holding the same rows.
    channels::ChannelDirectory replay{benchNetworkId, loop};
    (void)replay.begin(false, model::IRCCaseMapping::rfc1459);
    auto keep = [](std::string_view text) { return std::string(text); };
    for (int i = 0; i < channelCount; ++i) {
        auto line = listLine(i, topicBytes);
        line.resize(line.size() - 2);
        replay.receive(*model::IRCMessage::parse(line), keep);
    }
    const auto ordering = Clock::now();
    replay.receive(*model::IRCMessage::parse(":irc.test 323 velkin :End"), keep);
    const auto ordered = Clock::now();

    auto searched = [&](const std::string& text) {
        channels::ChannelDirectoryQuery query{benchNetworkId, first->requestId, text,
                                              channels::ChannelDirectoryQuery::Sort::users, 0, 100};
        constexpr int runs = 200;
        std::size_t shown = 0;
        const auto begin = Clock::now();
        for (int i = 0; i < runs; ++i) shown += directory->page(query)->channels.size();
        return std::pair{milliseconds(Clock::now() - begin) / runs, shown / runs};
    };
    auto [manyTime, manyRows] = searched("CHAN1");
    auto [noneTime, noneRows] = searched("nowhere at all");

    std::printf("topics of %zu bytes: %lld rows kept of %d, truncated %s\n", topicBytes,
                static_cast<long long>(page->total), channelCount, page->truncated ? "yes" : "no");
    std::printf("  LIST to first complete page: %.0f ms\n", milliseconds(listed - started));
    std::printf("  orders built at the end: %.1f ms\n", milliseconds(ordered - ordering));
    std::printf("  searched page (\"CHAN1\", %zu rows): %.3f ms; no match (full scan): %.3f ms (%zu rows)\n", manyRows,
                manyTime, noneTime, noneRows);
    std::printf("  peak resident memory: %ld KiB before, %ld KiB after (+%.1f MiB)\n", before, after,
                (after - before) / 1024.0);
    std::fflush(stdout);
    return 0;
}

// The server side, in the parent process: registration, then the whole list at once.
bool runServer(testing::FakeIRCServer& server, std::size_t topicBytes) {
    if (!server.waitForClient() || !server.expectLine("CAP LS 302")) return false;
    server.send("CAP * LS :");
    if (!server.expectLine("CAP END")) return false;
    server.send(":irc.test 001 velkin :Welcome");
    server.send(":irc.test 376 velkin :End of MOTD");
    if (!server.expectLine("LIST")) return false;
    std::string batch;
    server.send(":irc.test 321 velkin Channel :Users Name");
    for (int i = 0; i < channelCount; ++i) {
        batch += listLine(i, topicBytes);
        if (batch.size() > (1 << 20)) server.sendRaw(std::exchange(batch, {}));
    }
    batch += ":irc.test 323 velkin :End of /LIST\r\n";
    server.sendRaw(batch);
    marks->lastLineWritten = Clock::now().time_since_epoch().count();
    return true;
}

int scenario(std::size_t topicBytes) {
    platform::Loop loop{platform::Loop::Time::real};
    testing::FakeIRCServer server{loop};
    const auto port = server.port();
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) _exit(runClient(port, topicBytes));
    const bool served = runServer(server, topicBytes);
    int status = 0;
    waitpid(child, &status, 0);
    if (!served || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("topics of %zu bytes: the run failed (server %s, client status %d)\n", topicBytes,
                    served ? "ok" : "failed", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return 1;
    }
    std::printf("  list complete %.0f ms after the server wrote its last line\n",
                milliseconds(Clock::duration(marks->listComplete - marks->lastLineWritten)));
    return 0;
}

}  // namespace

int main() {
    marks = static_cast<SharedMarks*>(
        mmap(nullptr, sizeof(SharedMarks), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (marks == MAP_FAILED) return 1;
    int failures = scenario(40);
    failures += scenario(4000);
    return failures == 0 ? 0 : 1;
}

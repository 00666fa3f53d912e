// Channel rosters at the size of a busy channel: taking a NAMES burst of 5,000 members
// (multi-prefix and userhost-in-names) through a registered connection and through the
// roster alone, one JOIN, PART or NICK against 5,000 members, and memory per member.

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "core/channels/ChannelRoster.h"
#include "core/irc/IRCClient.h"
#include "support/FakeIRCServer.h"
#include "support/IRCClientRecorder.h"

namespace {

using namespace velkin;

constexpr std::size_t channelSize = 5000;

// The 353 lists of a channel of `count` members, about 400 bytes each as servers send
// them: every tenth member an operator, every fourth voiced, some both.
std::vector<std::string> namesLists(std::size_t count) {
    std::vector<std::string> lists(1);
    for (std::size_t i = 0; i < count; ++i) {
        std::string entry;
        if (i % 10 == 0) entry += '@';
        if (i % 4 == 0) entry += '+';
        const auto n = std::to_string(i);
        entry += "member" + n + "!~user" + n + "@host-" + n + ".example.net";
        if (lists.back().size() + entry.size() > 400) lists.emplace_back();
        if (!lists.back().empty()) lists.back() += ' ';
        lists.back() += entry;
    }
    return lists;
}

channels::ChannelRoster completeRoster(const std::vector<std::string>& lists) {
    channels::ChannelRoster roster;
    roster.begin(model::IRCCaseMapping::rfc1459, channels::IRCMemberFeatures());
    for (const auto& list : lists) roster.names(list);
    roster.finishNames();
    return roster;
}

// The roster alone: every 353 list, 366, and the first member list a device asks for.
void rosterNamesBurst(benchmark::State& state) {
    const auto lists = namesLists(channelSize);
    for (auto _ : state) {
        auto roster = completeRoster(lists);
        benchmark::DoNotOptimize(roster.snapshot());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * channelSize));
}
BENCHMARK(rosterNamesBurst)->Unit(benchmark::kMillisecond);

// One live change against a complete roster of 5,000, each followed by the member list a
// parked device poll would fetch next; the pair of changes leaves the roster as it was.
void rosterChange(benchmark::State& state) {
    auto roster = completeRoster(namesLists(channelSize));
    const bool withSnapshot = state.range(1) != 0;
    for (auto _ : state) {
        switch (state.range(0)) {
            case 0:
                roster.join("newcomer", "~new", "host.example.net");
                if (withSnapshot) benchmark::DoNotOptimize(roster.snapshot());
                roster.remove("newcomer");
                break;
            default:
                roster.rename("member2500", "renamed2500");
                if (withSnapshot) benchmark::DoNotOptimize(roster.snapshot());
                roster.rename("renamed2500", "member2500");
                break;
        }
        if (withSnapshot) benchmark::DoNotOptimize(roster.snapshot());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * 2));
}
BENCHMARK(rosterChange)
    ->ArgNames({"rename", "snapshot"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);

// Heap held by a complete roster of 5,000 members, per member (its cached member list included).
void rosterMemory(benchmark::State& state) {
    const auto lists = namesLists(channelSize);
    double perMember = 0;
    double perMemberWithList = 0;
    for (auto _ : state) {
        const auto before = ::mallinfo2().uordblks;
        auto roster = std::make_unique<channels::ChannelRoster>(completeRoster(lists));
        const auto held = ::mallinfo2().uordblks;
        benchmark::DoNotOptimize(roster->snapshot());
        const auto withList = ::mallinfo2().uordblks;
        perMember = double(held - before) / channelSize;
        perMemberWithList = double(withList - before) / channelSize;
    }
    state.counters["bytes_per_member"] = perMember;
    state.counters["bytes_per_member_with_list"] = perMemberWithList;
}
BENCHMARK(rosterMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

// A registered connection on the manual clock joins a channel; the time runs from the
// first 353 line written by the server until the client has handled the 366 (a PING
// behind it is answered), every member-list report to the service included.
void connectionNamesBurst(benchmark::State& state) {
    const auto lists = namesLists(channelSize);
    std::string burst;
    for (const auto& list : lists) burst += ":irc.test 353 velkin = #big :" + list + "\r\n";
    burst += ":irc.test 366 velkin #big :End of NAMES\r\nPING :burst\r\n";

    std::size_t reports = 0;
    for (auto _ : state) {
        state.PauseTiming();
        platform::Loop loop{platform::Loop::Time::manual};
        testing::FakeIRCServer server{loop};
        model::NetworkConfiguration config;
        config.id = "0c5d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b";
        config.host = "127.0.0.1";
        config.port = server.port();
        config.tls = false;
        config.nick = "velkin";
        config.channels.push_back({"5b2f1c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "#big", true, std::nullopt});
        auto callbacks = std::make_shared<velkin::testing::IRCClientRecorder>();
        callbacks->onMembersChanged = [&](const std::string&) { ++reports; };
        irc::IRCClient client(config, loop, nullptr, std::nullopt, std::move(callbacks));
        client.connect();
        if (!server.waitForClient() || server.nextLine() != "CAP LS 302") {
            state.SkipWithError("no registration");
            return;
        }
        server.send(":irc.test CAP * LS :multi-prefix userhost-in-names");
        server.expectPrefix("CAP REQ");
        server.send(":irc.test CAP velkin ACK :multi-prefix userhost-in-names");
        server.expectLine("CAP END");
        server.send(":irc.test 001 velkin :Welcome");
        server.send(":irc.test 376 velkin :End of MOTD");
        server.expectLine("JOIN #big");
        server.send(":velkin!v@host JOIN #big");
        server.send("PING :joined");
        server.expectLine("PONG :joined");
        state.ResumeTiming();

        server.sendRaw(burst);
        server.expectLine("PONG :burst");

        state.PauseTiming();
        if (!client.members(config.channels.front().id) || !client.members(config.channels.front().id)->complete)
            state.SkipWithError("incomplete roster");
        state.ResumeTiming();
    }
    state.counters["lines"] = double(lists.size() + 1);
    state.counters["reports_per_burst"] = double(reports) / double(state.iterations());
}
BENCHMARK(connectionNamesBurst)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

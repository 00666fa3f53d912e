// Lines parsed per second: the parser sees every line every server sends. And a CTCP
// request flood from many nicknames on one connection: requests handled per second, and
// how many automatic replies the rate limit lets out.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "core/irc/IRCClient.h"
#include "core/ircext/IRCMonitor.h"
#include "core/model/IRCMessage.h"
#include "irc/IRCClientTestPeer.h"
#include "support/FakeIRCServer.h"
#include "support/IRCClientRecorder.h"

namespace {

constexpr std::array<std::string_view, 8> lines{
    "@time=2026-03-01T12:34:56.789Z;msgid=AB12cd34EF56gh78;account=alice :alice!~alice@user/alice PRIVMSG "
    "#velkin :has anyone tried the new release? the reconnect logic looks much better",
    "@time=2026-03-01T12:34:57.001Z;msgid=xyz987 :bob!bob@192.0.2.10 PRIVMSG #velkin :yes, works here",
    "@batch=ml1;draft/multiline-concat;time=2026-03-01T12:34:58.120Z :carol!c@host.example PRIVMSG #dev "
    ":continued text of a long message that spans lines",
    "@+draft/reply=AB12cd34EF56gh78;+typing=active;time=2026-03-01T12:35:00.000Z :dave!d@example.net TAGMSG #velkin",
    ":irc.example.net 353 velkin = #velkin :@alice +bob carol dave!d@example.net erin frank grace heidi",
    "@time=2026-03-01T12:35:01.500Z :erin!erin@2001:db8::5 JOIN #velkin erin :Erin Example",
    "PING :irc.example.net",
    "@label=abc;time=2026-03-01T12:35:02.000Z;escaped=a\\sb\\:c\\\\d :irc.example.net NOTICE velkin :Server "
    "notice with escaped tags",
};

void parseLines(benchmark::State& state) {
    std::size_t index = 0;
    for (auto _ : state) {
        auto message = velkin::model::IRCMessage::parse(lines[index]);
        benchmark::DoNotOptimize(message);
        index = (index + 1) % lines.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(parseLines);

// One registered connection on the manual clock; each iteration the server sends a batch of
// VERSION requests, each from another nickname, then a PING whose PONG marks that the client
// handled every line before it.
void ctcpRequestFlood(benchmark::State& state) {
    using namespace velkin;
    const auto batch = std::size_t(state.range(0));
    platform::Loop loop{platform::Loop::Time::manual};
    testing::FakeIRCServer server{loop};
    model::NetworkConfiguration config;
    config.id = "0c5d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b";
    config.host = "127.0.0.1";
    config.port = server.port();
    config.tls = false;
    config.nick = "velkin";
    auto callbacks = std::make_shared<velkin::testing::IRCClientRecorder>();
    std::size_t requestsShown = 0;
    callbacks->onCTCP = [&](const irc::CTCPQuery&) -> Result<bool> {
        ++requestsShown;
        return true;
    };
    irc::IRCClient client(config, loop, nullptr, std::nullopt, std::move(callbacks));
    client.connect();
    if (!server.waitForClient() || server.nextLine() != "CAP LS 302") {
        state.SkipWithError("no registration");
        return;
    }
    server.send(":irc.test CAP * LS :");
    server.expectLine("CAP END");
    server.send(":irc.test 001 velkin :Welcome");
    loop.runUntil([&] { return client.registered(); });

    std::string lines;
    for (std::size_t i = 0; i < batch; ++i)
        lines += ":user" + std::to_string(i) + "!u@host PRIVMSG velkin :\x01VERSION\x01\r\n";
    std::size_t replies = 0;
    std::size_t round = 0;
    for (auto _ : state) {
        const std::string marker = "PONG :mark" + std::to_string(++round);
        server.sendRaw(lines + "PING :mark" + std::to_string(round) + "\r\n");
        for (auto line = server.nextLine(); line && *line != marker; line = server.nextLine())
            replies += line->starts_with("NOTICE ");
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(batch));
    state.counters["requests_shown"] = double(requestsShown);
    state.counters["replies_written"] = double(replies);
}
BENCHMARK(ctcpRequestFlood)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The WHOX refresh of one channel of `range(0)` members while `range(1)` private partners
// (half of them members) are followed. As the service does, every roster change re-reads
// the partners' profiles and re-trims the lookups; with no partners nothing is re-read (the
// refresh alone). Each iteration is one complete refresh whose every reply changes its
// member (the away flag alternates between rounds).
void whoxRefreshWithProfiles(benchmark::State& state) {
    using namespace velkin;
    const auto members = std::size_t(state.range(0));
    platform::Loop loop{platform::Loop::Time::manual};
    testing::FakeIRCServer server{loop};
    model::NetworkConfiguration config;
    config.id = "0c5d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b";
    config.host = "127.0.0.1";
    config.port = server.port();
    config.tls = false;
    config.nick = "velkin";
    config.channels.push_back({"5d7a4a1e-1a2b-4c3d-8e9f-0a1b2c3d4e5f", "#big", true, std::nullopt});
    std::vector<std::string> partners;
    for (int i = 0; i < state.range(1); ++i)
        partners.push_back(i % 2 ? "m" + std::to_string(i * 7) : "away" + std::to_string(i));
    if (!partners.empty()) partners.push_back("velkin");
    irc::IRCClient* live = nullptr;
    std::size_t refreshes = 0;
    auto callbacks = std::make_shared<velkin::testing::IRCClientRecorder>();
    callbacks->onMembersChanged = [&](const std::string&) {
        if (partners.empty()) return;
        irc::IRCClientTestPeer::retainProfileLookups(*live, partners);
        benchmark::DoNotOptimize(live->profiles(partners, live->caseMapping()));
        ++refreshes;
    };
    irc::IRCClient client(config, loop, nullptr, std::nullopt, std::move(callbacks));
    live = &client;
    client.connect();
    if (!server.waitForClient() || server.nextLine() != "CAP LS 302") {
        state.SkipWithError("no registration");
        return;
    }
    server.send(":irc.test CAP * LS :");
    server.expectLine("CAP END");
    server.send(":irc.test 001 velkin :Welcome");
    server.send(":irc.test 005 velkin WHOX MONITOR=1000 :are supported");
    server.send(":irc.test 376 velkin :End of MOTD");
    server.expectLine("JOIN #big");
    server.send(":velkin!v@host JOIN #big");
    std::string names;
    for (std::size_t i = 0; i < members; ++i) {
        names += (names.empty() ? "" : " ") + ("m" + std::to_string(i));
        if (names.size() > 400 || i + 1 == members) {
            server.send(":irc.test 353 velkin = #big :" + names);
            names.clear();
        }
    }
    server.send(":irc.test 366 velkin #big :End of NAMES");
    auto who = server.expectPrefix("WHO #big %tcuhnfar,");
    if (!who) {
        state.SkipWithError("no WHO");
        return;
    }
    std::string token = who->substr(who->find(',') + 1);
    std::size_t round = 0;
    for (auto _ : state) {
        const char* flags = round % 2 ? "H" : "G";
        std::string replies;
        for (std::size_t i = 0; i < members; ++i)
            replies += ":irc.test 354 velkin " + token + " #big u" + std::to_string(i) + " host m" + std::to_string(i) +
                       " " + flags + " acct :Member " + std::to_string(i) + "\r\n";
        const std::string marker = "mark" + std::to_string(++round);
        server.sendRaw(replies + ":irc.test 315 velkin #big :End of WHO\r\nPING :" + marker + "\r\n");
        server.expectLine("PONG :" + marker);
        state.PauseTiming();
        loop.advance(std::chrono::seconds(60));
        who = server.expectPrefix("WHO #big %tcuhnfar,");
        if (who) token = who->substr(who->find(',') + 1);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(members));
    state.counters["refreshes_per_round"] = double(refreshes) / double(std::max<std::size_t>(round, 1));
}
BENCHMARK(whoxRefreshWithProfiles)->Args({5000, 0})->Args({5000, 50})->Unit(benchmark::kMillisecond)->UseRealTime();

// The MONITOR list of 1,000 partners: the first `retain` (every nickname added), a `retain`
// of the unchanged list, and an ISUPPORT line while all are subscribed.
void monitorThousand(benchmark::State& state) {
    using namespace velkin;
    std::vector<std::string> wanted;
    for (int i = 0; i < 1000; ++i) wanted.push_back("partner" + std::to_string(i));
    const auto step = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        ircext::IRCMonitor monitor;
        (void)monitor.configure({"MONITOR=1000"}, model::IRCCaseMapping::rfc1459);
        if (step > 0) (void)monitor.retain(wanted);
        state.ResumeTiming();
        if (step == 2)
            benchmark::DoNotOptimize(monitor.configure({"WHOX", "MONITOR=1000"}, model::IRCCaseMapping::rfc1459));
        else
            benchmark::DoNotOptimize(monitor.retain(wanted));
    }
}
// 0: the first retain; 1: retain unchanged; 2: configure.
BENCHMARK(monitorThousand)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Incoming typing: a registered IRC client on the scripted server feeds "+typing" TAGMSG
// lines through the dispatcher into a typing engine whose changes go to a sync journal with
// four parked polls, as the service wires them.
//
// - TypingIncomingTag: wall time per TAGMSG line from the server's socket write to the
//   journal's change (socket read, line decoding, dispatcher, engine, journal, poll wake-ups).
// - TypingWakeups: on the manual clock, 64 users of one channel each refresh "active" every
//   3 seconds for 60 simulated seconds; the counter is the wake-ups per second of the four
//   parked polls (each re-parks at once, as a device does).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/irc/IRCClient.h"
#include "core/ircext/TypingNotifications.h"
#include "core/service/SyncJournal.h"
#include "support/FakeIRCServer.h"
#include "support/IRCClientRecorder.h"

namespace {

using namespace velkin;

constexpr const char* benchChannelId = "5d7a4a1e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";

struct TypingRoad {
    platform::Loop loop{platform::Loop::Time::manual};
    testing::FakeIRCServer server{loop};
    service::SyncJournal journal{loop};
    std::unique_ptr<ircext::TypingNotifications> engine;
    std::unique_ptr<irc::IRCClient> client;
    std::size_t changes = 0;
    std::size_t wakeups = 0;
    std::vector<std::string> cursors;

    TypingRoad() {
        engine = std::make_unique<ircext::TypingNotifications>(
            loop,
            [this](const std::string& id) {
                ++changes;
                journal.append(service::SyncJournal::Typing{id});
            },
            [](const std::string&, ircext::TypingStatus) {});
        engine->supported = true;

        model::NetworkConfiguration config;
        config.id = "0c5d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b";
        config.host = "127.0.0.1";
        config.port = server.port();
        config.tls = false;
        config.nick = "velkin";
        config.channels.push_back({benchChannelId, "#chan", true, std::nullopt});
        auto callbacks = std::make_shared<velkin::testing::IRCClientRecorder>();
        callbacks->onTyping = [this](const irc::PeerTyping& event) {
            const auto& identity = event.sender;
            const auto& state = event.status;
            engine->receive(benchChannelId, identity, state, model::IRCCaseMapping::rfc1459);
        };
        client = std::make_unique<irc::IRCClient>(config, loop, nullptr, std::nullopt, std::move(callbacks));
        client->connect();
        server.waitForClient();
        server.nextLine();
        server.send(":irc.test CAP * LS :message-tags");
        server.expectPrefix("CAP REQ");
        server.send(":irc.test CAP velkin ACK :message-tags");
        server.expectLine("CAP END");
        server.send(":irc.test 001 velkin :Welcome");
        server.expectLine("JOIN #chan");
        server.send(":velkin!u@h JOIN #chan");
        loop.runUntil([&] {
            auto* membership = client->membership("#chan");
            return membership && membership->status == model::MembershipStatus::joined;
        });
        for (int i = 0; i < 4; ++i) park(journal.changes(std::nullopt, benchChannelId).cursor);
    }

    void park(const std::string& cursor) {
        auto poll = journal.poll(cursor, benchChannelId);
        poll.future.onSettled([this](Result<service::SyncJournal::Delta> delta) {
            ++wakeups;
            if (delta) park(delta->cursor);
        });
    }
};

void TypingIncomingTag(benchmark::State& state) {
    TypingRoad road;
    std::size_t sent = 0;
    for (auto _ : state) {
        road.server.send("@+typing=active :u" + std::to_string(sent % 64) + "!u@h TAGMSG #chan");
        ++sent;
        road.loop.runUntil([&] { return road.changes >= sent; });
        road.loop.runReady();  // the woken polls re-park
    }
    state.counters["wakeups/line"] = benchmark::Counter(double(road.wakeups) / double(sent));
}
BENCHMARK(TypingIncomingTag)->Unit(benchmark::kMicrosecond);

void TypingWakeups(benchmark::State& state) {
    for (auto _ : state) {
        TypingRoad road;
        road.wakeups = 0;
        constexpr int seconds = 60;
        std::size_t expected = 0;
        for (int tick = 0; tick < seconds * 10; ++tick) {
            // Users are spread over the 3-second period, 100 ms apart in groups.
            for (int user = 0; user < 64; ++user) {
                if ((tick % 30) != (user * 30 / 64)) continue;
                road.server.send("@+typing=active :u" + std::to_string(user) + "!u@h TAGMSG #chan");
                ++expected;
            }
            road.loop.runUntil([&] { return road.changes >= expected; });
            road.loop.runReady();
            road.loop.advance(std::chrono::milliseconds(100));
            expected = road.changes;
        }
        state.counters["wakeups/s"] = benchmark::Counter(double(road.wakeups) / seconds);
        state.counters["changes/s"] = benchmark::Counter(double(road.changes) / seconds);
    }
}
BENCHMARK(TypingWakeups)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Lines parsed per second: the parser sees every line every server sends.

#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "core/model/IRCMessage.h"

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

}  // namespace

BENCHMARK_MAIN();

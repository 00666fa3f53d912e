// Hot paths of the chat model: every incoming line is formatted and matched against the
// network's highlight words and the own nickname.

#include <benchmark/benchmark.h>

#include "core/model/HighlightWords.h"
#include "core/model/IRCFormatting.h"

using namespace velkin::model;
using IRCFormatting::Prepared;
using IRCFormatting::Preformatted;

namespace {

const std::string plainLine = "has anyone tried the new build on the staging box yet? it seems slower";
const std::string codedLine =
    "\x02[build]\x02 \x03" "03passed\x03 on \x1Dstaging\x1D in \x03" "04,01 42s \x0F (see \x1Flogs\x1F)";
const std::string accentedLine = "d\u00E9ploiement termin\u00E9 sur la pr\u00E9prod, tout est vert \u2714";

const std::vector<std::string> words = {"deploy", "outage", "release train", "on call", "pager",
                                        "rollback", "incident", "velkin", "hotfix", "staging box"};
const std::vector<std::string> missingWords = {"deploy", "outage", "release train", "on call", "pager",
                                               "rollback", "incident", "velkin", "hotfix", "prod"};

void parseStoredPlainLine(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(IRCFormatting::parse(plainLine, Preformatted::no, Prepared::no));
}
BENCHMARK(parseStoredPlainLine);

void parsePreparedPlainLine(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(IRCFormatting::parse(plainLine, Preformatted::no, Prepared::yes));
}
BENCHMARK(parsePreparedPlainLine);

void parseCodedLine(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(IRCFormatting::parse(codedLine, Preformatted::no, Prepared::no));
}
BENCHMARK(parseCodedLine);

void highlightTenWordsMatching(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(HighlightWords::matches(plainLine, words));
}
BENCHMARK(highlightTenWordsMatching);

void highlightTenWordsMissing(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(HighlightWords::matches(plainLine, missingWords));
}
BENCHMARK(highlightTenWordsMissing);

void highlightTenWordsCodedLine(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(HighlightWords::matches(codedLine, missingWords));
}
BENCHMARK(highlightTenWordsCodedLine);

void highlightTenWordsNonASCIILine(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(HighlightWords::matches(accentedLine, missingWords));
}
BENCHMARK(highlightTenWordsNonASCIILine);

void nicknameMention(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(ircMentions(plainLine, "Velkin[away]", velkin::model::IRCCaseMapping::rfc1459));
}
BENCHMARK(nicknameMention);

}  // namespace

BENCHMARK_MAIN();

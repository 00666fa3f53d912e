// Hot paths of the chat model: every incoming line is formatted and matched against the
// network's highlight words and the own nickname.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/model/HighlightWords.h"
#include "core/model/IgnoreRule.h"
#include "core/model/IRCFormatting.h"

using namespace velkin::model;
using IRCFormatting::Prepared;
using IRCFormatting::Preformatted;

namespace {

// Pure ASCII without any control codes. Of the entries in `words` it contains only the last,
// "staging box", and it contains none of `missingWords`.
const std::string plainLine = "has anyone tried the new build on the staging box yet? it seems slower";
// The literals are split after `\x03` because a hex escape takes every hex digit that follows:
// `"\x0303"` would be read as one escape, not as the colour code and the digits 03.
const std::string codedLine =
    "\x02[build]\x02 \x03" "03passed\x03 on \x1Dstaging\x1D in \x03" "04,01 42s \x0F (see \x1Flogs\x1F)";
// "prod" from `missingWords` occurs here only inside "préprod", right after an é, so the text
// stays a miss only while é counts as a letter and not as a word boundary.
const std::string accentedLine = "d\u00E9ploiement termin\u00E9 sur la pr\u00E9prod, tout est vert \u2714";

const std::vector<std::string> words = {"deploy", "outage", "release train", "on call", "pager",
                                        "rollback", "incident", "velkin", "hotfix", "staging box"};
// Same as `words` except for the last entry, so the hit and miss benchmarks both have ten entries
// to work with.
const std::vector<std::string> missingWords = {"deploy", "outage", "release train", "on call", "pager",
                                               "rollback", "incident", "velkin", "hotfix", "prod"};

void parseStoredPlainLine(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(IRCFormatting::parse(plainLine, Preformatted::no, Prepared::no));
}
BENCHMARK(parseStoredPlainLine);

// Differs from `parseStoredPlainLine` in the `Prepared` flag alone, so the gap between the two
// timings is the effect of that flag.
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

// The nickname does not occur in the line, so this times a miss. Under rfc1459 its brackets are
// equivalent to `{` and `}`.
void nicknameMention(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(ircMentions(plainLine, "Velkin[away]", velkin::model::IRCCaseMapping::rfc1459));
}
BENCHMARK(nicknameMention);

}  // namespace

// The ignore check every incoming line pays: one sender against a full list of 128 rules of
// all three kinds, none of which matches, so every rule is tried.
std::vector<IgnoreRule> mixedIgnoreRules() {
    std::vector<IgnoreRule> rules;
    for (int i = 0; i < 128; ++i) {
        // 36 characters of UUID text plus the terminating NUL; `%012d` pads the last group, so 5
        // ends in 000000000005.
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        const std::string n = std::to_string(i);
        // Gives 43 nickname, 43 account and 42 hostmask rules.
        switch (i % 3) {
            case 0: rules.push_back({id, IgnoreKind::nickname, "troll" + n, IgnoreAction::hide}); break;
            case 1: rules.push_back({id, IgnoreKind::account, "spammer" + n, IgnoreAction::silence}); break;
            // The sender's host also ends in `.example.net`, so it is the user part, `~maya`
            // against `*bot2`, that rules the mask out.
            default: rules.push_back({id, IgnoreKind::hostmask, "*!*bot" + n + "@*.example.net", IgnoreAction::hide});
        }
    }
    return rules;
}

void ignoreCheckAgainst128Rules(benchmark::State& state) {
    // Built before the loop, so the timing covers only the check.
    const auto rules = mixedIgnoreRules();
    const IRCUserIdentity sender{"Maya[away]", "~maya", "host-203-0-113-7.isp.example.net", "MayaAccount"};
    for (auto _ : state) benchmark::DoNotOptimize(IgnoreRule::actionFor(sender, rules, IRCCaseMapping::rfc1459));
}
BENCHMARK(ignoreCheckAgainst128Rules);

BENCHMARK_MAIN();

// The unlabelled tie: what the order of the server's answers proves about own lines, case by
// case and against every way the answers can pair with the lines.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/IRCMessage.h"
#include "core/model/OutgoingMessageEchoes.h"

namespace velkin::model {
namespace {

using namespace std::chrono_literals;
using RowIds = std::vector<std::int64_t>;

struct TieStep {
    enum class Kind { line, batch, notice, typed, echo, refusal };
    Kind kind = Kind::line;
    std::int64_t id = 0;  // a written row's; for an echo, the row it gives its id (0: none)
    std::string target;
    std::string text;
    RowIds refused{};  // for an answer: the rows it shows refused
};

TieStep rowWritten(std::int64_t id, std::string target, std::string text) {
    return {TieStep::Kind::line, id, std::move(target), std::move(text)};
}
TieStep batchWritten(std::int64_t id, std::string target, std::string text) {
    return {TieStep::Kind::batch, id, std::move(target), std::move(text)};
}
// Lines the table does not hold: a typing notice, a line the user typed.
TieStep noticeWritten() { return {TieStep::Kind::notice}; }
TieStep typedWritten() { return {TieStep::Kind::typed}; }
TieStep echoAnswer(std::string target, std::string text, std::int64_t id, RowIds refused = {}) {
    return {TieStep::Kind::echo, id, std::move(target), std::move(text), std::move(refused)};
}
TieStep refusalAnswer(std::string target, RowIds refused = {}) {
    return {TieStep::Kind::refusal, 0, std::move(target), {}, std::move(refused)};
}

IRCMessage tieLine(const std::string& text) {
    auto parsed = IRCMessage::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(IRCMessage{});
}

// The echo a server sends for an own line: the text as one parameter (a multiline batch's
// echo arrives rebuilt as one message, line breaks included).
IRCMessage echoOf(const std::string& target, const std::string& text) {
    IRCMessage message = tieLine(":me!u@h PRIVMSG " + target + " :x");
    message.parameters[1] = text;
    return message;
}

RowIds sortedIds(const std::vector<OutgoingMessageEchoes::Pending>& rows) {
    RowIds result;
    for (const auto& row : rows) result.push_back(row.messageId);
    std::ranges::sort(result);
    return result;
}

struct TieCase {
    const char* name;
    std::vector<TieStep> steps;
};

class OutgoingMessageEchoesOrderTest : public ::testing::TestWithParam<TieCase> {};

TEST_P(OutgoingMessageEchoesOrderTest, MarksWhatEveryMatchAgreesOn) {
    OutgoingMessageEchoes echoes;
    const platform::MonoTime now = platform::MonoTime{} + 1h;
    const auto mapping = IRCCaseMapping::rfc1459;
    std::size_t index = 0;
    for (const auto& step : GetParam().steps) {
        SCOPED_TRACE(::testing::Message() << "step " << index++);
        switch (step.kind) {
        case TieStep::Kind::line:
            echoes.add(step.id, "scope", step.target, step.text, OutgoingMessageEchoes::Shape::line,
                       OutgoingMessageEchoes::Labels::disabled, now);
            break;
        case TieStep::Kind::batch: {
            const auto token = echoes
                                   .add(step.id, "scope", step.target, step.text, OutgoingMessageEchoes::Shape::batch,
                                        OutgoingMessageEchoes::Labels::disabled, now)
                                   .token;
            echoes.batchClosing(token, now);
            break;
        }
        case TieStep::Kind::notice:
            echoes.untrackedLineWritten(OutgoingMessageEchoes::Untracked::notice, now);
            break;
        case TieStep::Kind::typed:
            echoes.untrackedLineWritten(OutgoingMessageEchoes::Untracked::typed, now);
            break;
        case TieStep::Kind::echo: {
            auto echoed = echoes.match(echoOf(step.target, step.text), mapping, now);
            EXPECT_EQ(echoed.row ? echoed.row->messageId : 0, step.id);
            EXPECT_EQ(sortedIds(echoed.refused), step.refused);
            break;
        }
        case TieStep::Kind::refusal:
            EXPECT_EQ(sortedIds(echoes.refused(tieLine(":irc 404 me " + step.target + " :Cannot send"), step.target,
                                         mapping, now)),
                      step.refused);
            break;
        }
    }
    EXPECT_TRUE(echoes.unlabeledReliable());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutgoingMessageEchoesOrderTest,
    ::testing::Values(
        TieCase{"TwoRefusalsThenTheEchoOfAThirdLine",
                {rowWritten(1, "#c", "one"), rowWritten(2, "#c", "two"), rowWritten(3, "#c", "three"), refusalAnswer("#c"), refusalAnswer("#c"),
                 echoAnswer("#c", "three", 3, {1, 2})}},
        TieCase{"TwoRefusalsForTwoLines",
                {rowWritten(1, "#c", "one"), rowWritten(2, "#c", "two"), refusalAnswer("#c"), refusalAnswer("#c", {1, 2})}},
        TieCase{"RefusedThenTheSameTextAgainEchoed",
                {rowWritten(1, "#c", "hello"), refusalAnswer("#c", {1}), rowWritten(2, "#c", "hello"), echoAnswer("#c", "hello", 2)}},
        TieCase{"TypingNoticeRefusedFirst",
                {noticeWritten(), rowWritten(1, "#c", "one"), refusalAnswer("#c"), refusalAnswer("#c", {1})}},
        TieCase{"TypingNoticeRefusedBeforeTheLineEchoed",
                {noticeWritten(), rowWritten(1, "#c", "one"), refusalAnswer("#c"), echoAnswer("#c", "one", 1)}},
        TieCase{"RefusalOfALineOrOfATypingNoticeBefore",
                {rowWritten(1, "#c", "one"), noticeWritten(), rowWritten(2, "#c", "two"), refusalAnswer("#c"),
                 echoAnswer("#c", "two", 2), rowWritten(3, "#c", "three"), refusalAnswer("#c", {3})}},
        // The typed line may have been a "two" that took the echo.
        TieCase{"RefusalOfALineOrOfATypedOneBefore",
                {rowWritten(1, "#c", "one"), typedWritten(), rowWritten(2, "#c", "two"), refusalAnswer("#c"), echoAnswer("#c", "two", 2),
                 rowWritten(3, "#c", "three"), refusalAnswer("#c"), echoAnswer("#c", "three", 3, {1, 2})}},
        TieCase{"MultilineBatchEchoedThenALineRefused",
                {batchWritten(1, "#c", "first\nsecond"), rowWritten(2, "#c", "after"), echoAnswer("#c", "first\nsecond", 1),
                 refusalAnswer("#c", {2})}},
        TieCase{"MultilineBatchRefusedThenALineEchoed",
                {batchWritten(1, "#c", "first\nsecond"), rowWritten(2, "#c", "after"), refusalAnswer("#c"), echoAnswer("#c", "after", 2, {1})}},
        TieCase{"TwinsRefusalThenEcho",
                {rowWritten(1, "#c", "hi"), rowWritten(2, "#c", "hi"), refusalAnswer("#c"), echoAnswer("#c", "hi", 2, {1})}},
        TieCase{"TwinsEchoThenRefusal",
                {rowWritten(1, "#c", "hi"), rowWritten(2, "#c", "hi"), echoAnswer("#c", "hi", 1), refusalAnswer("#c", {2})}},
        TieCase{"TwinEchoedThenARefusalBeforeALaterEcho",
                {rowWritten(1, "#c", "hi"), rowWritten(2, "#c", "hi"), rowWritten(3, "#c", "bye"), echoAnswer("#c", "hi", 1), refusalAnswer("#c"),
                 echoAnswer("#c", "bye", 3, {2})}},
        TieCase{"TwinsLeftUndecided",
                {rowWritten(1, "#c", "hi"), rowWritten(2, "#c", "hi"), rowWritten(3, "#c", "bye"), refusalAnswer("#c"), echoAnswer("#c", "bye", 3)}},
        TieCase{"RefusalOnlyOfItsTarget",
                {rowWritten(1, "#a", "one"), rowWritten(2, "#b", "two"), refusalAnswer("#A", {1}), echoAnswer("#b", "two", 2)}},
        TieCase{"DroppedLinePassedOver",
                {rowWritten(1, "#c", "one"), rowWritten(2, "#c", "two"), echoAnswer("#c", "two", 2), refusalAnswer("#c"),
                 rowWritten(3, "#c", "three"), echoAnswer("#c", "three", 3)}},
        // Only lines the table does not hold can take it: some other line's, left out.
        TieCase{"EchoOfALineTheTableDoesNotHold",
                {typedWritten(), rowWritten(1, "#c", "one"), echoAnswer("#c", "typed", 0), refusalAnswer("#c"),
                 echoAnswer("#c", "one", 1)}},
        TieCase{"EchoOfALineTheTableHoldsMayBeATypedOne",
                {typedWritten(), rowWritten(1, "#c", "one"), echoAnswer("#c", "one", 1), refusalAnswer("#c", {1})}},
        // The typed line may not take the stripped echo and so pin its refusal on "x".
        TieCase{"ColoursStrippedAroundARefusedTypedLine",
                {rowWritten(1, "#a", "\x03" "4one"), typedWritten(), rowWritten(2, "#a", "\x03" "4two\x03"),
                 rowWritten(3, "#b", "x"), echoAnswer("#a", "one", 1), refusalAnswer("#b"), echoAnswer("#a", "two", 2),
                 echoAnswer("#b", "x", 3)}},
        TieCase{"CensoredAroundARefusedTypedLine",
                {rowWritten(1, "#a", "one"), typedWritten(), rowWritten(2, "#a", "two"), rowWritten(3, "#b", "x"),
                 echoAnswer("#a", "***", 0), refusalAnswer("#b"), echoAnswer("#a", "t**", 0),
                 echoAnswer("#b", "x", 3)}},
        TieCase{"AnotherSessionsLinesAmongOurs",
                {rowWritten(1, "#c", "one"), rowWritten(2, "#c", "two"), echoAnswer("#c", "from my phone", 0),
                 echoAnswer("#d", "one", 0), refusalAnswer("#c"), echoAnswer("#c", "two", 2, {1}),
                 rowWritten(3, "#c", "three"), echoAnswer("#c", "three", 3)}}),
    [](const ::testing::TestParamInfo<TieCase>& info) { return std::string(info.param.name); });

// ---- Against every order-preserving match ----

// A line of a script and what the server does with it.
struct ScriptLine {
    enum class Fate { echoed, rewritten, refused, dropped };
    bool held = true;  // a row of the table, else a line it does not hold
    bool notice = false;  // not held: a typing notice, whose echo never reaches the table
    bool batch = false;
    std::int64_t id = 0;
    std::string target;
    std::string text;
    std::string echoed;  // the text its echo carries: as written, colours stripped, or censored
    Fate fate = Fate::echoed;
    platform::MonoTime deadline;  // no answer after it is this line's
};

struct ScriptAnswer {
    bool echo = true;
    std::string target;
    std::string text;
    std::size_t through = 0;  // lines written when it came
    platform::MonoTime at;
    std::optional<std::size_t> line;  // the line it answers; none: another session's
};

std::string withoutColours(std::string_view text) {
    std::string plain;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\x03') {
            plain += text[at];
            continue;
        }
        const auto digit = [&](std::size_t i) {
            return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
        };
        for (int digits = 0; digits < 2 && digit(at + 1); ++digits) ++at;
    }
    return plain;
}

bool pairs(const ScriptAnswer& answer, const ScriptLine& line, std::size_t index) {
    if (index >= answer.through || answer.at >= line.deadline) return false;
    if (!line.held) return !answer.echo || !line.notice;
    if (ircFold(line.target, IRCCaseMapping::rfc1459) != ircFold(answer.target, IRCCaseMapping::rfc1459)) return false;
    return !answer.echo || line.text == answer.text || withoutColours(line.text) == withoutColours(answer.text);
}

// Every strictly increasing pairing of all answers with lines they can be.
void everyMatch(const std::vector<ScriptAnswer>& answers, const std::vector<ScriptLine>& lines, std::size_t i,
                std::size_t from, std::vector<std::size_t>& placed,
                const std::function<void(const std::vector<std::size_t>&)>& each) {
    if (i == answers.size()) return each(placed);
    for (std::size_t j = from; j < lines.size(); ++j) {
        if (!pairs(answers[i], lines[j], j)) continue;
        placed.push_back(j);
        everyMatch(answers, lines, i + 1, j + 1, placed, each);
        placed.pop_back();
    }
}

struct Oracle {
    std::size_t matches = 0;
    std::set<std::int64_t> refused;        // rows every match gives a refusal
    std::set<std::int64_t> echoed;         // rows every match gives an echo
    std::vector<std::size_t> newestMayBe;  // lines the newest answer can be
};

Oracle oracle(const std::vector<ScriptAnswer>& answers, const std::vector<ScriptLine>& lines) {
    Oracle result;
    std::vector<bool> alwaysRefused(lines.size(), true), alwaysEchoed(lines.size(), true);
    std::set<std::size_t> newest;
    std::vector<std::size_t> placed;
    everyMatch(answers, lines, 0, 0, placed, [&](const std::vector<std::size_t>& match) {
        ++result.matches;
        std::vector<bool> refused(lines.size(), false), echoed(lines.size(), false);
        for (std::size_t i = 0; i < match.size(); ++i) (answers[i].echo ? echoed : refused)[match[i]] = true;
        for (std::size_t j = 0; j < lines.size(); ++j) {
            alwaysRefused[j] = alwaysRefused[j] && refused[j];
            alwaysEchoed[j] = alwaysEchoed[j] && echoed[j];
        }
        if (!match.empty()) newest.insert(match.back());
    });
    for (std::size_t j = 0; j < lines.size() && result.matches > 0; ++j) {
        if (alwaysRefused[j] && lines[j].held) result.refused.insert(lines[j].id);
        if (alwaysEchoed[j] && lines[j].held) result.echoed.insert(lines[j].id);
    }
    result.newestMayBe.assign(newest.begin(), newest.end());
    return result;
}

struct ScriptMix {
    int rewrittenPercent = 0;  // of echoes: colours stripped from a coloured line, else censored
    int foreignPercent = 0;    // chance, at each answer, of another session's line first
    int quietPercent = 0;      // chance, when nothing is due, of a wait longer than a line's
    bool checkOracle = true;   // every answer against the oracle (off: only what the lines were)
};

struct Figures {
    std::size_t scripts = 0, lines = 0, answers = 0, refusedLines = 0, refusedMarked = 0, deliveredFailed = 0,
                delivered = 0, deliveredWithId = 0, tied = 0, tiedWithId = 0;
};

// One script: lines written and answered in an order the server could have, each answer
// checked against the oracle.
void runScript(std::mt19937& random, const ScriptMix& mix, Figures& figures) {
    const auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
    const auto pick = [&](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    const std::size_t count = std::uniform_int_distribution<std::size_t>(1, 8)(random);
    std::vector<ScriptLine> script;
    for (std::size_t k = 0; k < count; ++k) {
        ScriptLine line;
        line.id = static_cast<std::int64_t>(k) + 1;
        line.target = pick({"#a", "#b", "#A"});
        const int kind = std::uniform_int_distribution<int>(0, 99)(random);
        line.held = kind >= 15;
        line.notice = kind < 8;
        line.batch = kind >= 85;
        line.text = line.batch ? pick({"x\ny", "x"}) : pick({"x", "y", "x\ny", "\x03" "4x", "\x03" "12y\x03"});
        line.echoed = line.text;
        const int fate = std::uniform_int_distribution<int>(0, 99)(random);
        line.fate = fate < 45 ? ScriptLine::Fate::echoed
                              : fate < 80 ? ScriptLine::Fate::refused : ScriptLine::Fate::dropped;
        if (line.fate == ScriptLine::Fate::echoed && chance(mix.rewrittenPercent)) {
            line.fate = ScriptLine::Fate::rewritten;
            line.echoed = withoutColours(line.text) != line.text ? withoutColours(line.text) : line.text + " ***";
        }
        script.push_back(std::move(line));
    }

    OutgoingMessageEchoes echoes;
    platform::MonoTime now = platform::MonoTime{} + 1h;
    const auto mapping = IRCCaseMapping::rfc1459;
    std::vector<ScriptLine> written;
    std::vector<ScriptAnswer> answers;  // those the table takes
    std::set<std::int64_t> marked, identified;
    std::size_t handled = 0;
    const auto answered = [](const ScriptLine& line) {
        // A typing notice's echo is a TAGMSG, which the table never sees.
        return line.fate != ScriptLine::Fate::dropped && !(line.notice && line.fate != ScriptLine::Fate::refused);
    };
    while (handled < script.size()) {
        // A server answers in time.
        now += std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random));
        if (std::all_of(script.begin() + static_cast<std::ptrdiff_t>(handled),
                        script.begin() + static_cast<std::ptrdiff_t>(written.size()),
                        [&](const ScriptLine& line) { return !answered(line); }) &&
            chance(mix.quietPercent))
            now += OutgoingMessageEchoes::lineWait;  // rows nothing will answer expire
        if (written.size() < script.size() && (handled == written.size() || chance(50))) {
            ScriptLine line = script[written.size()];
            line.deadline = now + (line.batch ? OutgoingMessageEchoes::batchWait : OutgoingMessageEchoes::lineWait);
            if (!line.held) {
                echoes.untrackedLineWritten(
                    line.notice ? OutgoingMessageEchoes::Untracked::notice : OutgoingMessageEchoes::Untracked::typed, now);
            } else {
                const auto shape = line.batch ? OutgoingMessageEchoes::Shape::batch : OutgoingMessageEchoes::Shape::line;
                const auto token = echoes
                                       .add(line.id, "scope", line.target, line.text, shape,
                                            OutgoingMessageEchoes::Labels::disabled, now)
                                       .token;
                if (line.batch) echoes.batchClosing(token, now);
            }
            written.push_back(std::move(line));
            continue;
        }
        ScriptAnswer answer{.through = written.size(), .at = now};
        if (chance(mix.foreignPercent)) {
            // Another session of the account: a line the table never held, relayed as ours.
            answer.target = pick({"#a", "#b", "nick"});
            answer.text = pick({"elsewhere", "\x03" "4elsewhere"});
        } else {
            const std::size_t index = handled++;
            const ScriptLine& line = script[index];
            if (!answered(line)) continue;
            answer.echo = line.fate == ScriptLine::Fate::echoed || line.fate == ScriptLine::Fate::rewritten;
            answer.target = line.target;
            answer.text = line.echoed;
            answer.line = index;
        }
        std::optional<std::int64_t> identifiedRow;
        std::vector<OutgoingMessageEchoes::Pending> refusedRows;
        if (answer.echo) {
            auto echoed = echoes.match(echoOf(answer.target, answer.text), mapping, now);
            if (echoed.row) identifiedRow = echoed.row->messageId;
            refusedRows = std::move(echoed.refused);
        } else {
            refusedRows = echoes.refused(tieLine(":irc 404 me " + answer.target + " :Cannot send"), answer.target,
                                         mapping, now);
        }
        for (const auto& row : refusedRows) EXPECT_TRUE(marked.insert(row.messageId).second) << "marked twice";
        const std::set<std::int64_t> identifiedBefore = identified;
        if (identifiedRow) {
            EXPECT_TRUE(identified.insert(*identifiedRow).second) << "identified twice";
        }

        answers.push_back(answer);
        if (!mix.checkOracle) continue;
        Oracle expected = oracle(answers, written);
        // An echo no match gives to a held line is left out, and so is an answer no match takes.
        const bool kept =
            expected.matches > 0 &&
            (!answer.echo || std::ranges::any_of(expected.newestMayBe, [&](std::size_t j) { return written[j].held; }));
        if (!kept) {
            answers.pop_back();
            EXPECT_EQ(identifiedRow, std::nullopt) << "a left-out echo";
            EXPECT_TRUE(refusedRows.empty()) << "a left-out answer";
            expected = oracle(answers, written);
        }
        ASSERT_GT(expected.matches, 0u);
        EXPECT_EQ(marked, expected.refused) << "after answer " << answers.size();
        if (answer.echo && kept) {
            // The id goes to the oldest row the echo can be that has none yet.
            std::optional<std::int64_t> oldest;
            for (std::size_t j : expected.newestMayBe)
                if (written[j].held && !identifiedBefore.contains(written[j].id) && !oldest) oldest = written[j].id;
            EXPECT_EQ(identifiedRow, oldest);
        }
        // A line every match gives an echo has its id.
        for (std::int64_t id : expected.echoed) EXPECT_TRUE(identified.contains(id)) << "row " << id << " has no id";
    }
    if (mix.checkOracle) {
        EXPECT_TRUE(echoes.unlabeledReliable());
    }

    ++figures.scripts;
    figures.lines += script.size();
    figures.answers += answers.size();
    for (const auto& line : script) {
        if (!line.held) continue;
        const bool delivered = line.fate == ScriptLine::Fate::echoed || line.fate == ScriptLine::Fate::rewritten;
        if (line.fate == ScriptLine::Fate::refused) ++figures.refusedLines;
        if (line.fate == ScriptLine::Fate::refused && marked.contains(line.id)) ++figures.refusedMarked;
        if (delivered && marked.contains(line.id)) ++figures.deliveredFailed;
        if (delivered) ++figures.delivered;
        if (delivered && identified.contains(line.id)) ++figures.deliveredWithId;
    }
}

void recordFigures(const Figures& figures, const std::string& prefix = "") {
    ::testing::Test::RecordProperty(prefix + "scripts", static_cast<int>(figures.scripts));
    ::testing::Test::RecordProperty(prefix + "refusedLines", static_cast<int>(figures.refusedLines));
    ::testing::Test::RecordProperty(prefix + "refusedMarked", static_cast<int>(figures.refusedMarked));
    ::testing::Test::RecordProperty(prefix + "delivered", static_cast<int>(figures.delivered));
    ::testing::Test::RecordProperty(prefix + "deliveredWithId", static_cast<int>(figures.deliveredWithId));
    ::testing::Test::RecordProperty(prefix + "deliveredFailed", static_cast<int>(figures.deliveredFailed));
}

// Servers answer as they do: some echoes rewritten, other sessions' lines among ours, quiet
// long enough for rows nothing answers to expire. Every answer is checked against the oracle.
TEST(OutgoingMessageEchoesOracleTest, RandomScriptsMarkExactlyWhatEveryMatchAgreesOn) {
    std::mt19937 random(20261217);
    Figures figures;
    const ScriptMix mixes[] = {{}, {.rewrittenPercent = 15, .foreignPercent = 10, .quietPercent = 30}};
    for (const ScriptMix& mix : mixes)
        for (int script = 0; script < 3000 && !::testing::Test::HasFailure(); ++script) {
            SCOPED_TRACE(::testing::Message() << "script " << script << ", rewritten " << mix.rewrittenPercent << "%");
            runScript(random, mix, figures);
        }
    EXPECT_EQ(figures.deliveredFailed, 0u);
    recordFigures(figures);
}

// What a user sees, over many scripts with 15% of echoes rewritten (alone, then with other
// sessions' echoes and quiet among them): no delivered line shown "failed", and later lines
// keep getting their ids.
TEST(OutgoingMessageEchoesOracleTest, RewrittenEchoesLeaveDeliveredLinesDelivered) {
    const std::pair<const char*, ScriptMix> mixes[] = {
        {"rewritten.", {.rewrittenPercent = 15, .checkOracle = false}},
        {"mixed.", {.rewrittenPercent = 15, .foreignPercent = 5, .quietPercent = 20, .checkOracle = false}},
    };
    for (const auto& [name, mix] : mixes) {
        std::mt19937 random(96);
        Figures figures;
        for (int script = 0; script < 20000; ++script) runScript(random, mix, figures);
        EXPECT_EQ(figures.deliveredFailed, 0u) << name;
        EXPECT_GT(figures.deliveredWithId * 10, figures.delivered * 7) << name;
        recordFigures(figures, name);
    }
}

}  // namespace
}  // namespace velkin::model

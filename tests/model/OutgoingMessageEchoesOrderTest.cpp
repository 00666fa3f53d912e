// The unlabelled tie: what the order of the server's answers proves about own lines, case by
// case and against every way the answers can pair with the lines.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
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
        TieCase{"EchoOfALineTheTableDoesNotHold",
                {typedWritten(), rowWritten(1, "#c", "one"), echoAnswer("#c", "typed", 0), refusalAnswer("#c", {1})}}),
    [](const ::testing::TestParamInfo<TieCase>& info) { return std::string(info.param.name); });

// ---- Against every order-preserving match ----

// A line of a script and what the server does with it.
struct ScriptLine {
    enum class Fate { echoed, refused, dropped };
    bool held = true;  // a row of the table, else a line it does not hold
    bool notice = false;  // not held: a typing notice, whose echo never reaches the table
    bool batch = false;
    std::int64_t id = 0;
    std::string target;
    std::string text;
    Fate fate = Fate::echoed;
};

struct ScriptAnswer {
    bool echo = true;
    std::string target;
    std::string text;
    std::size_t through = 0;  // lines written when it came
};

bool pairs(const ScriptAnswer& answer, const ScriptLine& line, std::size_t index) {
    if (index >= answer.through) return false;
    if (!line.held) return !answer.echo || !line.notice;
    if (ircFold(line.target, IRCCaseMapping::rfc1459) != ircFold(answer.target, IRCCaseMapping::rfc1459)) return false;
    return !answer.echo || line.text == answer.text;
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
    std::set<std::int64_t> refused;             // rows every match gives a refusal
    std::vector<std::size_t> newestMayBe;       // lines the newest answer can be
};

Oracle oracle(const std::vector<ScriptAnswer>& answers, const std::vector<ScriptLine>& lines) {
    Oracle result;
    std::vector<bool> alwaysRefused(lines.size(), true);
    std::set<std::size_t> newest;
    std::vector<std::size_t> placed;
    everyMatch(answers, lines, 0, 0, placed, [&](const std::vector<std::size_t>& match) {
        ++result.matches;
        std::vector<bool> refused(lines.size(), false);
        for (std::size_t i = 0; i < match.size(); ++i) refused[match[i]] = !answers[i].echo;
        for (std::size_t j = 0; j < lines.size(); ++j) alwaysRefused[j] = alwaysRefused[j] && refused[j];
        if (!match.empty()) newest.insert(match.back());
    });
    for (std::size_t j = 0; j < lines.size(); ++j)
        if (alwaysRefused[j] && lines[j].held) result.refused.insert(lines[j].id);
    result.newestMayBe.assign(newest.begin(), newest.end());
    return result;
}

struct Figures {
    std::size_t scripts = 0, lines = 0, answers = 0, refusedLines = 0, refusedMarked = 0, deliveredFailed = 0;
};

// One script: lines written and answered in an order the server could have, each answer
// checked against the oracle.
void runScript(std::mt19937& random, Figures& figures) {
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
        line.text = line.batch ? pick({"x\ny", "x"}) : pick({"x", "y", "x\ny"});
        const int fate = std::uniform_int_distribution<int>(0, 99)(random);
        line.fate = fate < 45 ? ScriptLine::Fate::echoed
                              : fate < 80 ? ScriptLine::Fate::refused : ScriptLine::Fate::dropped;
        script.push_back(std::move(line));
    }

    OutgoingMessageEchoes echoes;
    const platform::MonoTime now = platform::MonoTime{} + 1h;
    const auto mapping = IRCCaseMapping::rfc1459;
    std::vector<ScriptLine> written;
    std::vector<ScriptAnswer> answers;
    std::set<std::int64_t> marked, identified;
    std::size_t handled = 0;
    while (handled < script.size()) {
        if (written.size() < script.size() && (handled == written.size() || chance(50))) {
            const ScriptLine& line = script[written.size()];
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
            written.push_back(line);
            continue;
        }
        const ScriptLine& line = script[handled++];
        // A typing notice's echo is a TAGMSG, which the table never sees.
        if (line.fate == ScriptLine::Fate::dropped || (line.notice && line.fate == ScriptLine::Fate::echoed)) continue;
        const bool isEcho = line.fate == ScriptLine::Fate::echoed;
        answers.push_back({isEcho, line.target, line.text, written.size()});
        std::optional<std::int64_t> identifiedRow;
        std::vector<OutgoingMessageEchoes::Pending> refusedRows;
        if (isEcho) {
            auto echoed = echoes.match(echoOf(line.target, line.text), mapping, now);
            if (echoed.row) identifiedRow = echoed.row->messageId;
            refusedRows = std::move(echoed.refused);
        } else {
            refusedRows = echoes.refused(tieLine(":irc 404 me " + line.target + " :Cannot send"), line.target,
                                         mapping, now);
        }
        for (const auto& row : refusedRows) EXPECT_TRUE(marked.insert(row.messageId).second) << "marked twice";

        const Oracle expected = oracle(answers, written);
        ASSERT_GT(expected.matches, 0u);
        EXPECT_EQ(marked, expected.refused) << "after answer " << answers.size();
        if (isEcho) {
            // The id goes to the oldest row the echo can be that has none yet.
            std::optional<std::int64_t> oldest;
            for (std::size_t j : expected.newestMayBe)
                if (written[j].held && !identified.contains(written[j].id) && !oldest) oldest = written[j].id;
            EXPECT_EQ(identifiedRow, oldest);
            if (identifiedRow) identified.insert(*identifiedRow);
        }
    }
    EXPECT_TRUE(echoes.unlabeledReliable());

    ++figures.scripts;
    figures.lines += script.size();
    figures.answers += answers.size();
    for (const auto& line : script) {
        if (!line.held) continue;
        if (line.fate == ScriptLine::Fate::refused) ++figures.refusedLines;
        if (line.fate == ScriptLine::Fate::refused && marked.contains(line.id)) ++figures.refusedMarked;
        if (line.fate == ScriptLine::Fate::echoed && marked.contains(line.id)) ++figures.deliveredFailed;
    }
}

TEST(OutgoingMessageEchoesOracleTest, RandomScriptsMarkExactlyWhatEveryMatchAgreesOn) {
    std::mt19937 random(20261217);
    Figures figures;
    for (int script = 0; script < 3000 && !HasFailure(); ++script) {
        SCOPED_TRACE(::testing::Message() << "script " << script);
        runScript(random, figures);
    }
    EXPECT_EQ(figures.deliveredFailed, 0u);
    RecordProperty("scripts", static_cast<int>(figures.scripts));
    RecordProperty("refusedLines", static_cast<int>(figures.refusedLines));
    RecordProperty("refusedMarked", static_cast<int>(figures.refusedMarked));
    RecordProperty("deliveredFailed", static_cast<int>(figures.deliveredFailed));
}

}  // namespace
}  // namespace velkin::model

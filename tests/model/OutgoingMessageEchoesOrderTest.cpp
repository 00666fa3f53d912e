// The unlabelled tie: what the order of the server's answers proves about own lines, case by
// case and against every way the answers can pair with the lines.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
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
    RowIds late{};     // for an answer: the rows earlier echoes it places give their ids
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
// The answer also places echoes that came before it.
TieStep placing(TieStep answer, RowIds late) {
    answer.late = std::move(late);
    return answer;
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
        if (step.kind == TieStep::Kind::echo || step.kind == TieStep::Kind::refusal) {
            RowIds late;
            for (const auto& placed : echoes.placedLater()) late.push_back(placed.row.messageId);
            std::ranges::sort(late);
            EXPECT_EQ(late, step.late);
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
        // The typed line may have been a "two" that took the echo, which gives no id until the
        // order tells: here it was.
        TieCase{"RefusalOfALineOrOfATypedOneBefore",
                {rowWritten(1, "#c", "one"), typedWritten(), rowWritten(2, "#c", "two"), refusalAnswer("#c"), echoAnswer("#c", "two", 0),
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
                {typedWritten(), rowWritten(1, "#c", "one"), echoAnswer("#c", "one", 0), refusalAnswer("#c", {1})}},
        // A colour-stripped candidate and an exact one: no id until the order tells.
        TieCase{"StrippedAndExactCandidatesToldApartByARefusal",
                {rowWritten(1, "#c", "\x02hi\x02"), rowWritten(2, "#c", "hi"), echoAnswer("#c", "hi", 0),
                 placing(refusalAnswer("#c", {2}), {1})}},
        TieCase{"StrippedAndExactCandidatesToldApartByAnEcho",
                {rowWritten(1, "#c", "hi"), rowWritten(2, "#c", "\x02hi\x02"), echoAnswer("#c", "hi", 0),
                 placing(echoAnswer("#c", "hi", 2), {1})}},
        TieCase{"StrippedAndExactCandidatesNeverToldApart",
                {rowWritten(1, "#c", "\x02hi\x02"), rowWritten(2, "#c", "hi"), echoAnswer("#c", "hi", 0),
                 rowWritten(3, "#d", "bye"), echoAnswer("#d", "bye", 3)}},
        // The typed line may not take the stripped echo and so pin its refusal on "x".
        TieCase{"ColoursStrippedAroundARefusedTypedLine",
                {rowWritten(1, "#a", "\x03" "4one"), typedWritten(), rowWritten(2, "#a", "\x03" "4two\x03"),
                 rowWritten(3, "#b", "x"), echoAnswer("#a", "one", 0), refusalAnswer("#b"),
                 placing(echoAnswer("#a", "two", 2), {1}), echoAnswer("#b", "x", 3)}},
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
    platform::MonoTime at;     // written
    platform::MonoTime claim;  // no answer after it is this line's
};

struct ScriptAnswer {
    bool echo = true;
    std::string target;
    std::string text;
    std::size_t through = 0;  // lines written when it came
    platform::MonoTime at;
    std::optional<std::size_t> line;  // the line it answers; none: another session's
    std::size_t sent = 0;             // its place among all answers sent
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
    if (index >= answer.through || answer.at >= line.claim) return false;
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
    std::set<std::int64_t> refused;             // rows every match gives a refusal
    std::set<std::int64_t> echoed;              // rows every match gives an echo
    std::vector<std::set<std::size_t>> mayBe;  // per answer: the lines some match gives it
};

Oracle oracle(const std::vector<ScriptAnswer>& answers, const std::vector<ScriptLine>& lines) {
    Oracle result;
    result.mayBe.resize(answers.size());
    std::vector<bool> alwaysRefused(lines.size(), true), alwaysEchoed(lines.size(), true);
    std::vector<std::size_t> placed;
    everyMatch(answers, lines, 0, 0, placed, [&](const std::vector<std::size_t>& match) {
        ++result.matches;
        std::vector<bool> refused(lines.size(), false), echoed(lines.size(), false);
        for (std::size_t i = 0; i < match.size(); ++i) {
            (answers[i].echo ? echoed : refused)[match[i]] = true;
            result.mayBe[i].insert(match[i]);
        }
        for (std::size_t j = 0; j < lines.size(); ++j) {
            alwaysRefused[j] = alwaysRefused[j] && refused[j];
            alwaysEchoed[j] = alwaysEchoed[j] && echoed[j];
        }
    });
    for (std::size_t j = 0; j < lines.size() && result.matches > 0; ++j) {
        if (alwaysRefused[j] && lines[j].held) result.refused.insert(lines[j].id);
        if (alwaysEchoed[j] && lines[j].held) result.echoed.insert(lines[j].id);
    }
    return result;
}

// The row an echo's id belongs on: the oldest line it can be, once every line it can be is a
// held line of one text (twins); none while it may be lines of different or unknown texts.
std::optional<std::int64_t> owner(const std::set<std::size_t>& mayBe, const std::vector<ScriptLine>& lines) {
    if (mayBe.empty()) return std::nullopt;
    const ScriptLine& oldest = lines[*mayBe.begin()];
    for (std::size_t j : mayBe)
        if (!lines[j].held || lines[j].text != oldest.text) return std::nullopt;
    return oldest.id;
}

struct ScriptMix {
    int rewrittenPercent = 0;  // of echoes: colours stripped from a coloured line, else censored
    int foreignPercent = 0;    // chance, at each answer, of another session's line first
    int quietPercent = 0;      // chance, when nothing is due, of a wait past every line's claim
    int stallPercent = 0;      // chance, after a burst, of answers held 30-60 s (fakelag)
    bool checkOracle = true;   // every answer against the oracle (off: only what the lines were)
};

struct Figures {
    std::size_t scripts = 0, lines = 0, answers = 0, refusedLines = 0, refusedMarked = 0, deliveredFailed = 0,
                delivered = 0, deliveredWithId = 0, wrongIds = 0, lateAnswers = 0;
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
    std::vector<ScriptAnswer> sent;     // every answer, in order
    std::vector<ScriptAnswer> answers;  // those the table takes
    std::set<std::int64_t> marked;
    std::map<std::int64_t, std::size_t> identified;  // row -> the sent answer that gave its id
    std::size_t handled = 0;
    const auto answered = [](const ScriptLine& line) {
        // A typing notice's echo is a TAGMSG, which the table never sees.
        return line.fate != ScriptLine::Fate::dropped && !(line.notice && line.fate != ScriptLine::Fate::refused);
    };
    // An id given, now or for an echo that came earlier (whose msgid names its answer).
    const auto identify = [&](std::int64_t row, std::size_t from) {
        EXPECT_TRUE(identified.emplace(row, from).second) << "identified twice";
        const ScriptAnswer& answer = sent[from];
        const bool twin = answer.line && ircFold(script[*answer.line].target, mapping) ==
                                             ircFold(script[static_cast<std::size_t>(row) - 1].target, mapping) &&
                          script[*answer.line].text == script[static_cast<std::size_t>(row) - 1].text;
        if (!answer.echo || !twin) ++figures.wrongIds;
    };
    const auto dump = [&] {
        std::string dump;
        for (const auto& l : written)
            dump += "\nline " + std::to_string(l.id) + (l.held ? " held " : " untracked ") + l.target + " [" + l.text +
                    "] at " + std::to_string((l.at - platform::MonoTime{}).count() / 1000000);
        for (const auto& a : answers)
            dump += std::string("\nanswer ") + (a.echo ? "echo " : "refusal ") + a.target + " [" + a.text + "] through " +
                    std::to_string(a.through) + " at " + std::to_string((a.at - platform::MonoTime{}).count() / 1000000);
        return dump;
    };
    const auto placedLater = [&] {
        for (auto& late : echoes.placedLater()) identify(late.row.messageId, std::stoul(late.echo.tags.at("msgid")));
    };
    while (handled < script.size()) {
        // A server answers in time.
        now += std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random));
        if (std::all_of(script.begin() + static_cast<std::ptrdiff_t>(handled),
                        script.begin() + static_cast<std::ptrdiff_t>(written.size()),
                        [&](const ScriptLine& line) { return !answered(line); }) &&
            chance(mix.quietPercent))
            now += OutgoingMessageEchoes::answerWait;  // lines nothing will answer leave
        if (written.size() < script.size() && (handled == written.size() || chance(50))) {
            ScriptLine line = script[written.size()];
            line.at = now;
            line.claim = now + std::max<platform::Duration>(OutgoingMessageEchoes::answerWait,
                                                            line.batch ? OutgoingMessageEchoes::batchWait
                                                                       : OutgoingMessageEchoes::lineWait);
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
        // After a burst a server with fakelag holds its answers, then gives them in order, none
        // more than a minute after its line.
        if (written.size() - handled >= 2 && chance(mix.stallPercent)) {
            const auto stall = std::chrono::seconds(std::uniform_int_distribution<int>(30, 60)(random));
            now = std::max(now, std::min(now + stall, written[handled].at + 60s));
        }
        ScriptAnswer answer{.through = written.size(), .at = now, .sent = sent.size()};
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
            if (now - written[index].at >= OutgoingMessageEchoes::lineWait) ++figures.lateAnswers;
        }
        sent.push_back(answer);
        std::optional<std::int64_t> identifiedRow;
        std::vector<OutgoingMessageEchoes::Pending> refusedRows;
        if (answer.echo) {
            IRCMessage echo = echoOf(answer.target, answer.text);
            echo.tags["msgid"] = std::to_string(answer.sent);
            auto echoed = echoes.match(echo, mapping, now);
            if (echoed.row) identifiedRow = echoed.row->messageId;
            refusedRows = std::move(echoed.refused);
        } else {
            refusedRows = echoes.refused(tieLine(":irc 404 me " + answer.target + " :Cannot send"), answer.target,
                                         mapping, now);
        }
        for (const auto& row : refusedRows) EXPECT_TRUE(marked.insert(row.messageId).second) << "marked twice";
        if (identifiedRow) identify(*identifiedRow, answer.sent);
        placedLater();

        answers.push_back(answer);
        if (!mix.checkOracle) continue;
        Oracle expected = oracle(answers, written);
        // An echo no match gives to a held line is left out, and so is an answer no match takes.
        const bool kept = expected.matches > 0 &&
                          (!answer.echo || std::ranges::any_of(expected.mayBe.back(),
                                                               [&](std::size_t j) { return written[j].held; }));
        if (!kept) {
            answers.pop_back();
            EXPECT_EQ(identifiedRow, std::nullopt) << "a left-out echo" << dump();
            EXPECT_TRUE(refusedRows.empty()) << "a left-out answer";
            expected = oracle(answers, written);
        }
        ASSERT_GT(expected.matches, 0u);
        EXPECT_EQ(marked, expected.refused) << "after answer " << answers.size() << dump();
        // Each echo's id is on the line it belongs to, or on none while it may be lines of
        // different texts.
        std::map<std::size_t, std::int64_t> placedBy;
        for (const auto& [row, from] : identified) placedBy[from] = row;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            if (!answers[i].echo) continue;
            auto placed = placedBy.find(answers[i].sent);
            EXPECT_EQ(placed == placedBy.end() ? std::nullopt : std::optional(placed->second),
                      owner(expected.mayBe[i], written))
                << "echo " << i << " of " << answers.size() << dump();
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
    ::testing::Test::RecordProperty(prefix + "lateAnswers", static_cast<int>(figures.lateAnswers));
    ::testing::Test::RecordProperty(prefix + "refusedLines", static_cast<int>(figures.refusedLines));
    ::testing::Test::RecordProperty(prefix + "refusedMarked", static_cast<int>(figures.refusedMarked));
    ::testing::Test::RecordProperty(prefix + "delivered", static_cast<int>(figures.delivered));
    ::testing::Test::RecordProperty(prefix + "deliveredWithId", static_cast<int>(figures.deliveredWithId));
    ::testing::Test::RecordProperty(prefix + "deliveredFailed", static_cast<int>(figures.deliveredFailed));
    ::testing::Test::RecordProperty(prefix + "wrongIds", static_cast<int>(figures.wrongIds));
}

// Servers answer as they do: some echoes rewritten, other sessions' lines among ours, quiet
// long enough for lines nothing answers to leave, and answers held long past a line's wait
// after a burst. Every answer is checked against the oracle.
TEST(OutgoingMessageEchoesOracleTest, RandomScriptsMarkExactlyWhatEveryMatchAgreesOn) {
    std::mt19937 random(20261217);
    const std::pair<const char*, ScriptMix> mixes[] = {
        {"exact.", {}},
        {"rewritten.", {.rewrittenPercent = 15, .foreignPercent = 10, .quietPercent = 30}},
        {"late.", {.stallPercent = 25}},
        {"lateRewritten.", {.rewrittenPercent = 30, .foreignPercent = 10, .quietPercent = 20, .stallPercent = 25}}};
    for (const auto& [name, mix] : mixes) {
        Figures figures;
        for (int script = 0; script < 3000 && !::testing::Test::HasFailure(); ++script) {
            SCOPED_TRACE(::testing::Message() << "script " << script << ", " << name);
            runScript(random, mix, figures);
        }
        EXPECT_EQ(figures.deliveredFailed, 0u) << name;
        EXPECT_EQ(figures.wrongIds, 0u) << name;
        recordFigures(figures, name);
    }
}

// What a user sees, over many scripts with echoes rewritten, other sessions' echoes, quiet
// and fakelag's held answers among them: no delivered line shown "failed", no id on another
// line, and later lines keep getting their ids.
TEST(OutgoingMessageEchoesOracleTest, RewrittenEchoesLeaveDeliveredLinesDelivered) {
    const std::pair<const char*, ScriptMix> mixes[] = {
        {"rewritten.", {.rewrittenPercent = 15, .checkOracle = false}},
        {"mixed.", {.rewrittenPercent = 15, .foreignPercent = 5, .quietPercent = 20, .checkOracle = false}},
        {"late.", {.stallPercent = 25, .checkOracle = false}},
        {"lateMixed.",
         {.rewrittenPercent = 30, .foreignPercent = 10, .quietPercent = 20, .stallPercent = 25, .checkOracle = false}},
    };
    for (const auto& [name, mix] : mixes) {
        std::mt19937 random(96);
        Figures figures;
        for (int script = 0; script < 20000; ++script) runScript(random, mix, figures);
        EXPECT_EQ(figures.deliveredFailed, 0u) << name;
        EXPECT_EQ(figures.wrongIds, 0u) << name;
        EXPECT_GT(figures.deliveredWithId * 10, figures.delivered * 7) << name;
        recordFigures(figures, name);
    }
}

}  // namespace
}  // namespace velkin::model

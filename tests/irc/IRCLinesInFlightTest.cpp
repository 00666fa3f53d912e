/*
 * Checks which message lines are reported as unconfirmed when a connection ends, depending on what
 * the server answered before. A parameterised test hands over the same three lines every time,
 * plays one script of answers and compares the message ids left over. Separate tests cover writes
 * that fail or have not ended, an answer that comes before the end of its write, and a record
 * filled past its maximum. Each line is known by a random token that ties its hand-over, its write
 * and its answer together.
 */
#include "core/irc/IRCLinesInFlight.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkin::irc {
namespace {

// Lines 1, 2 and 3 handed over in order, with a PING between 2 and 3, all written; then what
// the server answered; then the connection ends.
struct EndCase {
    std::string name;
    // The tokens come in the order of hand-over, so t[0] belongs to message 1 and t[2] to message
    // 3.
    std::function<void(IRCLinesInFlight&, const std::vector<platform::UUID>&)> answers;
    std::vector<std::int64_t> unconfirmed;  // the message ids reported at the end
};

class IRCLinesInFlightEndTest : public ::testing::TestWithParam<EndCase> {};

std::vector<std::int64_t> messageIds(const std::vector<UnconfirmedMessage>& messages) {
    std::vector<std::int64_t> result;
    for (const auto& message : messages) result.push_back(message.localMessageId);
    return result;
}

TEST_P(IRCLinesInFlightEndTest, TheConnectionEndsWithTheLinesNoAnswerReached) {
    IRCLinesInFlight lines;
    std::vector<platform::UUID> tokens;
    for (std::int64_t id = 1; id <= 3; ++id) {
        tokens.push_back(platform::UUID::random());
        // The scope differs per line, so a message reported with the scope of another one is
        // noticed below.
        lines.handedOver(tokens.back(), id, "scope-" + std::to_string(id));
        if (id == 2) lines.pinged();
    }
    // Every write must have ended well before the answers are played, because a line whose write
    // is still open is not reported by connectionEnded.
    for (const auto& token : tokens) lines.writeEnded(token, true);
    GetParam().answers(lines, tokens);
    const auto ended = lines.connectionEnded();
    EXPECT_EQ(messageIds(ended), GetParam().unconfirmed);
    for (const auto& message : ended) EXPECT_EQ(message.scope, "scope-" + std::to_string(message.localMessageId));
    EXPECT_EQ(lines.size(), 0u);
    // The first end took the lines out, so a second end must not report the same messages again.
    EXPECT_TRUE(lines.connectionEnded().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, IRCLinesInFlightEndTest,
    ::testing::Values(
        EndCase{"NoAnswer", [](auto&, const auto&) {}, {1, 2, 3}},
        // An echo (or refusal) of a line shows the lines before it arrived too.
        EndCase{"AnswerToTheSecond", [](auto& lines, const auto& t) { lines.answered(t[1]); }, {3}},
        EndCase{"AnswerToTheFirst", [](auto& lines, const auto& t) { lines.answered(t[0]); }, {2, 3}},
        EndCase{"AnswerToTheLast", [](auto& lines, const auto& t) { lines.answered(t[2]); }, {}},
        // The PONG covers only what went out before its PING, once.
        EndCase{"PONG", [](auto& lines, const auto&) { lines.ponged(); }, {3}},
        // Where the server does not echo, only PONGs answer: each covers what its PING followed.
        EndCase{"EveryPINGAnswered",
                [](auto& lines, const auto&) {
                    lines.ponged();
                    lines.pinged();
                    lines.ponged();
                },
                {}},
        EndCase{"TheLastPINGUnanswered",
                [](auto& lines, const auto&) {
                    lines.ponged();
                    lines.pinged();
                },
                {3}},
        EndCase{"SecondPONGWithoutPING",
                [](auto& lines, const auto&) {
                    lines.ponged();
                    lines.ponged();
                },
                {3}},
        EndCase{"AnswerToAForgottenLine",
                [](auto& lines, const auto& t) {
                    lines.answered(t[1]);
                    lines.answered(t[0]);
                    lines.answered(platform::UUID::random());
                },
                {3}}),
    [](const auto& info) { return info.param.name; });

TEST(IRCLinesInFlightTest, AFailedWriteIsForgottenAndAnUnendedOneHeldApartUntilItEnds) {
    IRCLinesInFlight lines;
    const auto failed = platform::UUID::random();
    const auto unended = platform::UUID::random();
    const auto written = platform::UUID::random();
    lines.handedOver(failed, 1, "a");
    lines.handedOver(unended, 2, "a");
    lines.handedOver(written, 3, "a");
    lines.writeEnded(failed, false);
    lines.writeEnded(written, true);
    // Only message 3 is reported: the failed line left the record at its writeEnded, and the open
    // one is kept out of the report because its fate is not known yet.
    EXPECT_EQ(messageIds(lines.connectionEnded()), std::vector<std::int64_t>{3});
    EXPECT_FALSE(lines.endedInFlight(failed));
    EXPECT_FALSE(lines.endedInFlight(written));
    // The question is answered with true once and the token is then forgotten, so the same call
    // right after gives false.
    EXPECT_TRUE(lines.endedInFlight(unended));
    EXPECT_FALSE(lines.endedInFlight(unended));

    // Only the last end's lines are held apart.
    const auto next = platform::UUID::random();
    // This line's write never ends. The first end holds it apart; the second end has nothing in
    // flight and replaces what was held, so the token is no longer found.
    lines.handedOver(next, 4, "a");
    (void)lines.connectionEnded();
    (void)lines.connectionEnded();
    EXPECT_FALSE(lines.endedInFlight(next));
}

TEST(IRCLinesInFlightTest, ALineAnsweredBeforeItsWriteEndedIsNotReported) {
    IRCLinesInFlight lines;
    const auto token = platform::UUID::random();
    lines.handedOver(token, 1, "a");
    // The answer already proves arrival, so the successful end of the write that comes later must
    // not put the line back.
    lines.answered(token);
    lines.writeEnded(token, true);
    EXPECT_TRUE(lines.connectionEnded().empty());
    EXPECT_FALSE(lines.endedInFlight(token));
}

TEST(IRCLinesInFlightTest, TheOldestLineLeavesAFullRecord) {
    IRCLinesInFlight lines;
    std::vector<platform::UUID> tokens;
    // The bound is inclusive, which hands over one line more than the record holds. Message 1 is
    // pushed out, and ids 2 to maximumLines + 1 remain in order.
    for (std::size_t i = 0; i <= IRCLinesInFlight::maximumLines; ++i) {
        tokens.push_back(platform::UUID::random());
        lines.handedOver(tokens.back(), static_cast<std::int64_t>(i + 1), "a");
        lines.writeEnded(tokens.back(), true);
    }
    EXPECT_EQ(lines.size(), IRCLinesInFlight::maximumLines);
    const auto ended = lines.connectionEnded();
    ASSERT_EQ(ended.size(), IRCLinesInFlight::maximumLines);
    EXPECT_EQ(ended.front().localMessageId, 2);
    EXPECT_EQ(ended.back().localMessageId, static_cast<std::int64_t>(IRCLinesInFlight::maximumLines + 1));
}

}  // namespace
}  // namespace velkin::irc

/*
 * Checks how outgoing text becomes IRC multiline batches. Text is first validated, then prepare
 * cuts a paste into chunks that each fit the server's limits, and make turns one text into the
 * lines of a batch with a pacing weight for each line. The tests compare complete lines, chunks
 * and error descriptions, so a change in wording, tag order or cut position shows up here. They
 * need no connection or clock, because the plan is a plain result of its input.
 */
#include "core/ircext/IRCMultilinePlan.h"

#include <gtest/gtest.h>

namespace velkin::ircext {
namespace {

struct TextCase {
    std::string name;
    std::string text;
    bool accepted;
};

class IRCMultilinePlanTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(IRCMultilinePlanTest, ValidatesText) {
    const auto& c = GetParam();
    auto checked = IRCMultilinePlan::validateText(c.text);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
        EXPECT_EQ(checked.error().description,
                  "Multiline messages must contain text, without NUL or carriage returns, up to 64 KiB.");
    }
}

// Blank means more than ASCII space: tabs, line feeds and U+3000 alone are refused as well. The
// Nul case passes the length 3 because a std::string built from the bare literal would end at the
// NUL and hold only "a", which is valid text.
INSTANTIATE_TEST_SUITE_P(
    Texts, IRCMultilinePlanTest,
    ::testing::Values(TextCase{"Lines", "one\ntwo\n\nthree", true}, TextCase{"Empty", "", false},
                    TextCase{"BlankLines", " \n\t\n \u3000", false}, TextCase{"CarriageReturn", "a\r\nb", false},
                    TextCase{"Nul", std::string("a\0b", 3), false},
                    TextCase{"AtLimit", std::string(IRCMultilinePlan::maximumTextBytes, 'x'), true},
                    TextCase{"OverLimit", std::string(IRCMultilinePlan::maximumTextBytes + 1, 'x'), false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkin::ircext

namespace velkin::ircext {
namespace {

using model::MessageReplies::TagSupport;

// By default there is no source prefix, no reply and no tag support, so a test sets only what it
// examines. The missing source makes make reserve 128 bytes in each line.
IRCMultilinePlan::Request request(std::string_view text, IRCMultilineLimits limits = {4096, 256},
                                  std::string_view target = "#chan") {
    return {text, target, std::nullopt, TagSupport::no, limits, std::nullopt};
}

TEST(IRCMultilinePlanMakeTest, CutsLongLinesAtTheBudgetAndMarksContinuations) {
    // 510 - len("PRIVMSG #chan :") - 128 for the unknown source = 367 bytes of text a line.
    const std::string text = std::string(600, 'x') + "\n\nend";
    auto plan = IRCMultilinePlan::make(request(text), "ref", std::nullopt);
    ASSERT_TRUE(plan) << plan.error().description;
    EXPECT_EQ(plan->body, text);
    EXPECT_EQ(plan->lines, (std::vector<std::string>{
                               "BATCH +ref draft/multiline #chan",
                               "@batch=ref PRIVMSG #chan :" + std::string(367, 'x'),
                               "@batch=ref;draft/multiline-concat PRIVMSG #chan :" + std::string(233, 'x'),
                               "@batch=ref PRIVMSG #chan :",
                               "@batch=ref PRIVMSG #chan :end",
                               "BATCH -ref",
                           }));
    ASSERT_EQ(plan->pacing.size(), 6u);
    EXPECT_DOUBLE_EQ(plan->pacing[0], 1.0);
    // The weight is the line's length without its tags over 510: 15 bytes of "PRIVMSG #chan :" and
    // 367 of text give 382. The empty line would weigh only 15/510, about 0.03, so it is raised to
    // the floor of 0.15. BATCH lines weigh a full 1.0.
    EXPECT_DOUBLE_EQ(plan->pacing[1], 382.0 / 510.0);
    EXPECT_DOUBLE_EQ(plan->pacing[3], 0.15);
    EXPECT_DOUBLE_EQ(plan->pacing[5], 1.0);
    // A full weight is 350 ms, so 0.15 gives 52.5 ms, which comes out as 53.
    EXPECT_EQ(IRCMultilinePlan::pauseMilliseconds(plan->pacing[3]), 53);
    EXPECT_EQ(IRCMultilinePlan::pauseMilliseconds(plan->pacing[0]), 350);
}

TEST(IRCMultilinePlanMakeTest, SplitsOnlyBetweenScalarsWithAKnownSource) {
    // A 491-byte source leaves 510 - 12 - 493 = 5 bytes for "abcd" and then the euro sign.
    auto r = request("abcd\u20ac", {4096, 256}, "#c");
    r.sourcePrefix = std::string(491, 's');
    auto plan = IRCMultilinePlan::make(r, "r", std::nullopt);
    ASSERT_TRUE(plan) << plan.error().description;
    // The euro sign takes three bytes in UTF-8 and only one of the five is left after "abcd", so
    // the sign moves whole to a concatenated line instead of being cut in the middle.
    EXPECT_EQ(plan->lines[1], "@batch=r PRIVMSG #c :abcd");
    EXPECT_EQ(plan->lines[2], "@batch=r;draft/multiline-concat PRIVMSG #c :\u20ac");
}

TEST(IRCMultilinePlanMakeTest, LabelAndReplyShareTheOpeningTagSection) {
    auto r = request("yes");
    r.reply = model::MessageReplyTarget{1, "maya", "earlier", "abc"};
    r.supportsTags = TagSupport::yes;
    auto plan = IRCMultilinePlan::make(r, "ref", std::string("lbl"));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->lines[0], "@label=lbl;+reply=abc BATCH +ref draft/multiline #chan");
    EXPECT_EQ(plan->lines[1], "@batch=ref PRIVMSG #chan :yes");

    // Without tag support the nickname travels in the text and counts against the limit.
    r.supportsTags = TagSupport::no;
    // "maya: " adds 6 bytes to the 3 of "yes". The 9 bytes exceed a limit of 8 and exactly meet
    // the limit of 9 set next.
    r.limits = {8, 256};
    EXPECT_EQ(IRCMultilinePlan::make(r, "ref", std::nullopt).error().description,
              "This server allows at most 8 bytes in one multiline message. Shorten the message before sending.");
    r.limits = {9, 256};
    plan = IRCMultilinePlan::make(r, "ref", std::nullopt);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->body, "maya: yes");
    EXPECT_EQ(plan->lines[0], "BATCH +ref draft/multiline #chan");
}

TEST(IRCMultilinePlanMakeTest, Refusals) {
    EXPECT_EQ(IRCMultilinePlan::make(request("a\nb\nc", {4096, 2}), "r", std::nullopt).error().description,
              "This server allows at most 2 IRC lines in one multiline message. Shorten the message before sending.");
    // 510 - (8 + 369 + 2) - 128 leaves 3 bytes: not even one scalar is sure to fit.
    EXPECT_EQ(IRCMultilinePlan::make(request("a", {4096, 256}, "#" + std::string(368, 'c')), "r", std::nullopt)
                  .error()
                  .description,
              "The message target leaves no room for message text.");
    // With a target one byte shorter, 4 bytes are left, which is the longest UTF-8 form of a
    // scalar, so any text can advance.
    EXPECT_TRUE(IRCMultilinePlan::make(request("a", {4096, 256}, "#" + std::string(367, 'c')), "r", std::nullopt));
    EXPECT_EQ(IRCMultilinePlan::make(request("a"), "r", std::string(4096, 'l')).error().description,
              "The message tags are too long.");
    EXPECT_EQ(IRCMultilinePlan::make(request(" \n "), "r", std::nullopt).error().status, 400);
}

using Chunks = std::vector<IRCMultilinePlan::Chunk>;

TEST(IRCMultilinePlanPrepareTest, FewestChunksAtLineBreaksWithUTF16Ends) {
    // All three lines need 14 bytes against a limit of 10, while the first two need 9. The end
    // offsets count UTF-16 units in the original text and include the line break after the chunk:
    // 4 + 1 + 4 + 1 = 10.
    auto chunks = IRCMultilinePlan::prepare(request("aaaa\nbbbb\ncccc", {10, 256}));
    ASSERT_TRUE(chunks) << chunks.error().description;
    // Two chunks either way; the longer first chunk wins.
    EXPECT_EQ(*chunks, (Chunks{{"aaaa\nbbbb", 10}, {"cccc", 14}}));

    // The emoji is four bytes but two UTF-16 units. The limit works on bytes, so 4 + 1 + 1 = 6
    // exceeds 5, while the first end is 2 + 1 = 3.
    chunks = IRCMultilinePlan::prepare(request("\U0001F600\nb", {5, 256}));
    ASSERT_TRUE(chunks);
    EXPECT_EQ(*chunks, (Chunks{{"\U0001F600", 3}, {"b", 4}}));

    // Trailing blank lines join the last chunk.
    chunks = IRCMultilinePlan::prepare(request("a\n\n"));
    ASSERT_TRUE(chunks);
    EXPECT_EQ(*chunks, (Chunks{{"a\n\n", 3}}));
}

TEST(IRCMultilinePlanPrepareTest, AFittingCodeBlockIsNeverCut) {
    // Keeping the block whole outranks having the fewest chunks. A cut after "y" would give two
    // chunks of 13 and 9 bytes, yet three are expected because the 11-byte block fits in one
    // chunk.
    auto chunks = IRCMultilinePlan::prepare(request("intro\n```\nx\ny\n```\nafter", {13, 256}));
    ASSERT_TRUE(chunks) << chunks.error().description;
    EXPECT_EQ(*chunks, (Chunks{{"intro", 6}, {"```\nx\ny\n```", 18}, {"after", 23}}));

    // A block too large for one chunk is cut like other lines.
    chunks = IRCMultilinePlan::prepare(request("```\nxxxx\nyyyy\n```", {10, 256}));
    ASSERT_TRUE(chunks) << chunks.error().description;
    // The block has 17 bytes, so it cannot fit in 10. A cut between "xxxx" and "yyyy" leaves 8
    // bytes on each side.
    EXPECT_EQ(chunks->size(), 2u);
}

TEST(IRCMultilinePlanPrepareTest, Refusals) {
    EXPECT_EQ(IRCMultilinePlan::prepare(request("ab\nabcd", {3, 256})).error().description,
              "Line 2 is too large for this server's multiline limit. Shorten that line before sending; it will not "
              "be split across messages.");
    // The blank lines cannot join "a" and cannot travel alone.
    EXPECT_EQ(IRCMultilinePlan::prepare(request("a\n\n\n", {2, 256})).error().description,
              "This paste cannot fit into 256 valid multiline messages without splitting a line or sending a message "
              "containing only blank lines. Shorten the paste or its blank-line runs.");
    std::string many;
    for (int i = 0; i < 257; ++i) many += "x\n";
    // The last line break must go, as it would add a blank line that cannot join an "x" under a
    // limit of one byte. What remains is 257 one-byte lines, one chunk too many; substr(2) drops
    // one "x" and its break, leaving the permitted 256.
    many.pop_back();
    EXPECT_EQ(IRCMultilinePlan::prepare(request(many, {1, 256})).error().status, 400);
    EXPECT_TRUE(IRCMultilinePlan::prepare(request(many.substr(2), {1, 256})));
}

}  // namespace
}  // namespace velkin::ircext

/*
 * Checks how LightweightFormatting turns backticks, quote markers, code fences and text drawings
 * into a MessageFormatting. Each message is first run through IRCFormatting::parse, as
 * presentation expects, and presentation then adds its own markup on top or hands back what was
 * there. Text with line feeds yields rows, one per line, each with its own layout. Separate tests
 * cover the fence syntax and the rule for which messages belong together, and a final one tries
 * random text against the invariants of runs and layouts.
 */
#include "core/model/LightweightFormatting.h"

#include <gtest/gtest.h>

#include "model/FormattingFixtures.h"
#include "core/model/IRCFormatting.h"

using namespace velkin::model;
using velkin::model::fixtures::makeFormatting;
namespace LF = LightweightFormatting;
using Layout = MessageFormatting::Layout;
using Part = MessageCodeBlock::Part;

namespace {


// A message as the store gives it: formatting present only when the codes parser gave one.
ChatMessage message(std::string text, std::string time = "2026-12-14T05:51:54.000Z", std::string sender = "dev") {
    ChatMessage m;
    m.id = 10;
    m.sender = std::move(sender);
    m.time = std::move(time);
    m.delivery = Delivery::received;
    // Parsing has to come before the next line, which moves the text away and leaves it
    // unspecified.
    m.formatting = IRCFormatting::parse(text, IRCFormatting::Preformatted::no, IRCFormatting::Prepared::no);
    m.text = std::move(text);
    return m;
}

// Builds an expected run; any style other than bold keeps its default, so a stray style in the
// result fails the comparison.
MessageFormattingRun lightweightRun(std::string text, bool code = false, bool bold = false) {
    MessageFormattingRun r{std::move(text), {}, code};
    r.style.bold = bold;
    return r;
}

}  // namespace

TEST(LightweightFormattingTest, LinesWithoutMarkupKeepTheirFormatting) {
    EXPECT_EQ(LF::presentation(message("plain words"), std::nullopt), std::nullopt);
    // The literal is split because "b" is a hexadecimal digit: written as one, the escape would
    // run on past \x02.
    const auto bold = message("\x02" "bold\x02 words");
    EXPECT_EQ(LF::presentation(bold, std::nullopt), bold.formatting);

    // A span opens and closes with a single backtick. Doubled ones do not count, so the "``" in
    // "`a ``b" leaves the first backtick unmatched and the line unchanged.
    for (const char* text : {"``x``", "`a ``b", "`unmatched", "x`", "`"})
        EXPECT_EQ(LF::presentation(message(text), std::nullopt), std::nullopt) << text;
}

TEST(LightweightFormattingTest, InlineCodeSpansHideTheirBackticks) {
    auto formatting = LF::presentation(message("`x`"), std::nullopt);
    ASSERT_TRUE(formatting);
    EXPECT_EQ(formatting->plainText, "x");
    EXPECT_EQ(formatting->runs, std::vector{lightweightRun("x", true)});
    EXPECT_FALSE(formatting->layout);

    // Markup that is not a span stays in the text as typed, and joins the words before it in one
    // plain run.
    formatting = LF::presentation(message("run `make \u00E9t\u00E9` now, ``not`` `this"), std::nullopt);
    ASSERT_TRUE(formatting);
    EXPECT_EQ(formatting->plainText, "run make \u00E9t\u00E9 now, ``not`` `this");
    EXPECT_EQ(formatting->runs,
              (std::vector{lightweightRun("run "), lightweightRun("make \u00E9t\u00E9", true), lightweightRun(" now, ``not`` `this")}));

    // Styles of the codes parser carry through; the examined text is the visible one.
    formatting = LF::presentation(message("\x02`x`\x02 y"), std::nullopt);
    // The bold codes are already gone from the visible text, so the backticks are found at its
    // start and "x" ends up both bold and code.
    ASSERT_TRUE(formatting);
    EXPECT_EQ(formatting->runs, (std::vector{lightweightRun("x", true, true), lightweightRun(" y")}));
}

// Markers count when white space or the end of the line follows them: ">> > word" has depth 3, but
// "> >word" has depth 1 and keeps its second ">" as text. A lone ">" is a quote with no text, and
// the ideographic space U+3000 separates as well as an ASCII one.
TEST(LightweightFormattingTest, QuotePrefixesGiveDepthAndHideMarkers) {
    struct Case { std::string text; std::int64_t depth; std::string plain; };
    for (const auto& c : {Case{"> word", 1, "word"}, Case{">> word", 2, "word"}, Case{"> > word", 2, "word"},
                          Case{">> > word", 3, "word"}, Case{"> >word", 1, ">word"}, Case{">", 1, ""},
                          Case{">\u3000word", 1, "word"}}) {
        const auto formatting = LF::presentation(message(c.text), std::nullopt);
        ASSERT_TRUE(formatting) << c.text;
        EXPECT_EQ(formatting->layout, Layout::quote) << c.text;
        EXPECT_EQ(formatting->quoteDepth, c.depth) << c.text;
        EXPECT_EQ(formatting->plainText, c.plain) << c.text;
    }
    // No white space follows the marker, so this is ordinary text and needs no formatting.
    EXPECT_EQ(LF::presentation(message(">word"), std::nullopt), std::nullopt);

    const auto quoted = LF::presentation(message("> see `main`"), std::nullopt);
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->layout, Layout::quote);
    EXPECT_EQ(quoted->runs, (std::vector{lightweightRun("see "), lightweightRun("main", true)}));
}

TEST(LightweightFormattingTest, GivenCodeBlockKeepsTextAndBackticks) {
    // A block given by the caller decides the layout of the line, and its number, 99, comes back
    // unchanged.
    const MessageCodeBlock block{99, Part::start, "sh"};
    const auto formatting = LF::presentation(message("```sh"), block);
    ASSERT_TRUE(formatting);
    EXPECT_EQ(formatting->plainText, "```sh");
    EXPECT_EQ(formatting->layout, Layout::code);
    EXPECT_EQ(formatting->codeBlock, block);
    EXPECT_FALSE(formatting->quoteDepth);

    // The text looks like a quote, but formatting that is already preformatted is returned as it
    // is, with its marker kept.
    auto drawn = message("> not a quote");
    drawn.formatting = makeFormatting("> not a quote", {lightweightRun("> not a quote")}, Layout::preformatted);
    EXPECT_EQ(LF::presentation(drawn, std::nullopt), drawn.formatting);
}

TEST(LightweightFormattingTest, MultiLineMessageGetsOneRowPerLineWithCodeBlocks) {
    const auto formatting = LF::presentation(message("```swift\nlet x = 1\n```\n\n> done"), std::nullopt);
    ASSERT_TRUE(formatting);
    // The message as a whole keeps the fences and the quote marker; they are interpreted in the
    // rows alone, where the last line reads "done".
    EXPECT_EQ(formatting->plainText, "```swift\nlet x = 1\n```\n\n> done");
    EXPECT_FALSE(formatting->layout);
    ASSERT_TRUE(formatting->rows);
    const auto& rows = *formatting->rows;
    // Five lines make five rows, including the blank fourth one, which is kept as a row without
    // runs.
    ASSERT_EQ(rows.size(), 5u);
    const Part parts[] = {Part::start, Part::body, Part::end};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i].layout, Layout::code);
        // The fence lines belong to the block as its start and end, and all three rows carry the
        // same block number and language.
        EXPECT_EQ(rows[i].codeBlock, (MessageCodeBlock{1, parts[i], "swift"}));
    }
    EXPECT_EQ(rows[1].plainText, "let x = 1");
    EXPECT_EQ(rows[3].plainText, "");
    EXPECT_TRUE(rows[3].runs.empty());
    EXPECT_EQ(rows[4].layout, Layout::quote);
    EXPECT_EQ(rows[4].plainText, "done");
}

TEST(LightweightFormattingTest, FencesMustBeExactAndBlocksShort) {
    // Each text breaks one rule: a language name of 33 characters, a space before the name, and a
    // space after the closing fence. The last leaves the block without an end, so even its
    // well-formed opening fence gets no code block.
    for (const std::string& text : std::vector<std::string>{"```" + std::string(33, 'a') + "\nx\n```", "``` swift\nx\n```",
                                   "```swift\nx\n``` "}) {
        const auto formatting = LF::presentation(message(text), std::nullopt);
        ASSERT_TRUE(formatting && formatting->rows) << text;
        for (const auto& row : *formatting->rows) EXPECT_FALSE(row.codeBlock) << text;
    }

    // Builds a fenced block with the given number of inner lines, so the total is inner + 2.
    const auto block = [](int inner) {
        std::string text = "```";
        for (int i = 0; i < inner; ++i) text += "\nline";
        return text + "\n```";
    };
    auto formatting = LF::presentation(message(block(128)), std::nullopt);  // 130 lines in all
    ASSERT_TRUE(formatting && formatting->rows);
    EXPECT_EQ(formatting->rows->back().codeBlock, (MessageCodeBlock{1, Part::end, std::nullopt}));
    // One more inner line makes 131 in all; the block is then too long and its closing fence is
    // treated as ordinary text.
    formatting = LF::presentation(message(block(129)), std::nullopt);
    ASSERT_TRUE(formatting && formatting->rows);
    EXPECT_FALSE(formatting->rows->back().codeBlock);
}

// The heading line above the drawing keeps no layout: the drawing is found among the lines and
// does not claim the whole message.
TEST(LightweightFormattingTest, DrawingsAmongTheLinesArePreformatted) {
    const auto formatting = LF::presentation(message("look:\n| a | b |\n+---+---+\n| c | d |"), std::nullopt);
    ASSERT_TRUE(formatting && formatting->rows);
    const auto& rows = *formatting->rows;
    EXPECT_FALSE(rows[0].layout);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(rows[i].layout, Layout::preformatted) << i;
}

TEST(LightweightFormattingTest, EventAndCTCPLinesStayOneLine) {
    auto event = message("a\nb");
    event.activity = "topic";
    EXPECT_EQ(LF::presentation(event, std::nullopt), std::nullopt);
    // A notice is not split at its line feed, but its quote marker still counts, so the quote
    // layout sits on the message itself and there are no rows.
    auto notice = message("> a\nb");
    notice.kind = MessageKind::notice;
    const auto formatting = LF::presentation(notice, std::nullopt);
    ASSERT_TRUE(formatting);
    EXPECT_FALSE(formatting->rows);
    EXPECT_EQ(formatting->layout, Layout::quote);
    // The \x01 bytes around the text mark it as CTCP, which also keeps it in one piece.
    EXPECT_EQ(LF::presentation(message("\x01" "ACTION a\nb\x01"), std::nullopt), std::nullopt);
}

// The result has three meanings: a name, an empty string for a fence that names no language, and
// std::nullopt for text that is no fence. Names may have up to 32 characters, and a space
// anywhere, even at the end, disqualifies the line.
TEST(LightweightFormattingTest, FenceNamesALanguageOfSafeCharacters) {
    EXPECT_EQ(LF::fence("```"), "");
    EXPECT_EQ(LF::fence("```c++"), "c++");
    EXPECT_EQ(LF::fence("```C#.Net_2-x"), "C#.Net_2-x");
    EXPECT_EQ(LF::fence("```" + std::string(32, 'a')), std::string(32, 'a'));
    EXPECT_EQ(LF::fence("```" + std::string(33, 'a')), std::nullopt);
    EXPECT_EQ(LF::fence("``` sh"), std::nullopt);
    EXPECT_EQ(LF::fence("```sh "), std::nullopt);
    EXPECT_EQ(LF::fence("````"), std::nullopt);
    EXPECT_EQ(LF::fence("``"), std::nullopt);
    EXPECT_EQ(LF::fence(" ```"), std::nullopt);
}

// The window includes both ends: a gap of exactly 5.000 seconds passes, 5.001 fails, and so does a
// message one millisecond older than the first. A time that cannot be read is never compatible,
// and "Dev" is not the same sender as "dev".
TEST(LightweightFormattingTest, CompatibleMessagesComeFromOneSenderWithinFiveSeconds) {
    const auto earlier = message("```", "2026-12-14T05:51:54.000Z");
    EXPECT_TRUE(LF::compatible(earlier, message("x", "2026-12-14T05:51:59.000Z")));
    EXPECT_TRUE(LF::compatible(earlier, message("x", "2026-12-14T05:51:54Z")));
    EXPECT_FALSE(LF::compatible(earlier, message("x", "2026-12-14T05:51:59.001Z")));
    EXPECT_FALSE(LF::compatible(earlier, message("x", "2026-12-14T05:51:53.999Z")));
    EXPECT_FALSE(LF::compatible(earlier, message("x", "soon")));
    EXPECT_FALSE(LF::compatible(earlier, message("x", "2026-12-14T05:51:55.000Z", "Dev")));

    // From here on the time lies within the window and the sender is the same, so the difference
    // in direction or kind is what refuses the pair.
    auto outgoing = message("x", "2026-12-14T05:51:55.000Z");
    outgoing.outgoing = true;
    EXPECT_FALSE(LF::compatible(earlier, outgoing));
    auto notice = message("x", "2026-12-14T05:51:55.000Z");
    notice.kind = MessageKind::notice;
    EXPECT_FALSE(LF::compatible(earlier, notice));
    auto event = message("x", "2026-12-14T05:51:55.000Z");
    event.activity = "join";
    EXPECT_FALSE(LF::compatible(event, earlier));
    EXPECT_FALSE(LF::compatible(earlier, message("\x01" "ACTION x\x01", "2026-12-14T05:51:55.000Z")));
}

// Random lines of backticks, quote markers, spaces, codes and line feeds: whatever the
// presenter builds keeps plain text equal to its runs, with no empty or unmerged runs.
TEST(LightweightFormattingTest, PresentationsKeepTheRunInvariants) {
    const std::vector<std::string> alphabet = {"`", "``", ">", " ", "x", "\u00E9", "\x02", "\x03" "4", "\n", "```",
                                               "| a |", "+--+"};
    // The fixed seed gives the same 2000 lines on each run, so a failure can be reproduced.
    std::uint32_t seed = 7;
    const auto next = [&seed] {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The low bits of
        // such a sequence repeat after short periods, so the eight lowest are dropped before the
        // remainder is taken.
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    // An ASSERT in this lambda returns from the lambda alone; the failure is recorded and the loop
    // goes on with the next line.
    const auto check = [](const MessageFormatting& formatting, const std::string& text) {
        std::string spelled;
        for (std::size_t r = 0; r < formatting.runs.size(); ++r) {
            const auto& current = formatting.runs[r];
            ASSERT_FALSE(current.text.empty()) << ::testing::PrintToString(text);
            if (r > 0) {
                const auto& before = formatting.runs[r - 1];
                // Two neighbours with equal style and equal code flag should have been merged into
                // one run.
                ASSERT_FALSE(current.style == before.style && current.code == before.code) << ::testing::PrintToString(text);
            }
            spelled += current.text;
        }
        ASSERT_EQ(spelled, formatting.plainText) << ::testing::PrintToString(text);
        // A code block goes with the code layout and a quote depth with the quote layout, and
        // neither may appear without the other.
        ASSERT_EQ(formatting.codeBlock.has_value(), formatting.layout == Layout::code);
        ASSERT_EQ(formatting.quoteDepth.has_value(), formatting.layout == Layout::quote);
    };
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        // Joins 0 to 15 pieces; with none, the empty text is tried as well.
        for (std::uint32_t n = next() % 16; n > 0; --n) text += alphabet[next() % alphabet.size()];
        const auto formatting = LF::presentation(message(text), std::nullopt);
        // No formatting means that the text is shown as it stands, so there are no runs to check.
        if (!formatting) continue;
        check(*formatting, text);
        if (formatting->rows) {
            for (const auto& row : *formatting->rows) {
                // Rows do not nest: a row has runs and a layout but no rows of its own.
                ASSERT_FALSE(row.rows);
                check(row, text);
            }
        }
    }
}

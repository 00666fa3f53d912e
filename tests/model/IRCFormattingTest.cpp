/*
 * Checks how a line with IRC formatting codes becomes plain text, styled runs and an optional
 * preformatted layout. Tables pair a raw line with its expected runs, and one parameterised test
 * checks the result of IRCFormatting::parse together with the plainText shortcut. Separate tests
 * cover what the two flags change: Prepared decides whether a line with nothing to format still
 * gives a result and whether an action wrapper stays, and Preformatted forces the layout. A
 * randomised test at the end checks rules that hold for runs of arbitrary input, including broken
 * UTF-8.
 */
#include "core/model/IRCFormatting.h"

#include <gtest/gtest.h>

using namespace velkin::model;

namespace velkin::model {
// Readable failures: a run prints as its text and the style letters used below.
void PrintTo(const MessageFormattingRun& run, std::ostream* out) {
    const auto& s = run.style;
    *out << '"' << run.text << "\" " << (s.bold ? "b" : "") << (s.italic ? "i" : "")
         << (s.underline ? "u" : "") << (s.strikethrough ? "s" : "") << (s.monospace ? "m" : "")
         << (s.reverse ? "r" : "") << " fg=" << s.foreground.value_or("-")
         << " bg=" << s.background.value_or("-") << (run.code ? " code" : "");
}
}  // namespace velkin::model
using IRCFormatting::Prepared;
using IRCFormatting::Preformatted;

namespace {

// Flags as letters: b bold, i italic, u underline, s strikethrough, m monospace, r reverse.
MessageTextStyle style(std::string_view flags, std::optional<std::string> foreground = std::nullopt,
                       std::optional<std::string> background = std::nullopt) {
    // A letter without a case below is ignored, and an empty string gives the default style, which
    // the colour rows use to set colours alone.
    MessageTextStyle s;
    for (char flag : flags) {
        switch (flag) {
            case 'b': s.bold = true; break;
            case 'i': s.italic = true; break;
            case 'u': s.underline = true; break;
            case 's': s.strikethrough = true; break;
            case 'm': s.monospace = true; break;
            case 'r': s.reverse = true; break;
        }
    }
    s.foreground = std::move(foreground);
    s.background = std::move(background);
    return s;
}

MessageFormattingRun run(std::string text, MessageTextStyle s = {}) {
    return MessageFormattingRun{std::move(text), std::move(s), false};
}

// The expected plain text is not a field, because the test derives it from the runs. Leaving
// preformatted at false means that the layout must be absent.
struct FormattingCase {
    std::string_view name;
    std::string text;
    std::vector<MessageFormattingRun> runs;
    bool preformatted = false;
};

std::ostream& operator<<(std::ostream& out, const FormattingCase& c) { return out << c.name; }

class IRCFormattingTest : public ::testing::TestWithParam<FormattingCase> {};

}  // namespace

TEST_P(IRCFormattingTest, GivesPlainTextRunsAndLayout) {
    const auto& c = GetParam();
    // Prepared::yes is needed for rows such as NoCodes: with Prepared::no a line without codes
    // gives no formatting to inspect.
    const auto formatting = IRCFormatting::parse(c.text, Preformatted::no, Prepared::yes);
    ASSERT_TRUE(formatting);
    // Joining the runs gives the expected plain text, so a row without runs, such as OnlyCodes,
    // expects an empty string.
    std::string plain;
    for (const auto& r : c.runs) plain += r.text;
    EXPECT_EQ(formatting->plainText, plain);
    EXPECT_EQ(formatting->runs, c.runs);
    EXPECT_EQ(formatting->layout.has_value(), c.preformatted);
    if (formatting->layout) {
        EXPECT_EQ(*formatting->layout, MessageFormatting::Layout::preformatted);
    }
    EXPECT_FALSE(formatting->codeBlock || formatting->quoteDepth || formatting->rows);
    // The search and highlight shortcut must see exactly the same visible text.
    EXPECT_EQ(IRCFormatting::plainText(c.text), plain);
}

// These are the colours that codes 4 and 1 select in the rows below.
const std::string red = "#FF0000";
const std::string black = "#000000";

// The literals are split after each code because a hexadecimal escape takes in all the hex digits
// that follow: written in one piece, \x1D and a would be read as a single escape. Toggles add up
// until they are repeated or reset, which is why the last run of EveryToggle carries five styles.
// A code with no text after it leaves no empty run.
INSTANTIATE_TEST_SUITE_P(Codes, IRCFormattingTest, ::testing::Values(
    FormattingCase{"NoCodes", "just words", {run("just words")}},
    FormattingCase{"BoldToggles", "\x02hi\x02 there", {run("hi", style("b")), run(" there")}},
    FormattingCase{"OnlyCodes", "\x02\x02\x1D\x0F", {}},
    FormattingCase{"EveryToggle", "\x1D" "a\x1F" "b\x1E" "c\x16" "d\x11" "e",
                   {run("a", style("i")), run("b", style("iu")), run("c", style("ius")),
                    run("d", style("iusr")), run("e", style("iusrm"))}},
    FormattingCase{"ResetClearsAll", "\x02\x1D\x03" "4,1a\x0F" "b",
                   {run("a", style("bi", red, black)), run("b")}},
    FormattingCase{"CodeAtEnd", "a\x02", {run("a")}},
    FormattingCase{"OtherControlsAreText", "\x01" "a\x07" "b\x7F", {run("\x01" "a\x07" "b\x7F")}}),
    [](const auto& info) { return std::string(info.param.name); });

// A colour number takes at most two digits: in 123 the code is 12 and the 3 is text, and in 1,234
// the background is 23 and the 4 is text. The number 99 clears only the side it stands on, while a
// code without a number clears both. A comma with no digit after it stays text and leaves the
// background as it was. Hex colours need all six digits, so ff88x clears the colours and stays in
// the text.
INSTANTIATE_TEST_SUITE_P(Colours, IRCFormattingTest, ::testing::Values(
    FormattingCase{"ForegroundAndBackground", "\x03" "4,1x", {run("x", style("", red, black))}},
    FormattingCase{"TwoDigitForeground", "\x03" "04x", {run("x", style("", red))}},
    FormattingCase{"ThirdDigitStaysText", "\x03" "123", {run("3", style("", "#0000FC"))}},
    FormattingCase{"TwoDigitBackgroundThenText", "\x03" "1,234", {run("4", style("", black, "#002747"))}},
    FormattingCase{"NinetyNineClearsForegroundOnly", "\x03" "4,1a\x03" "99b",
                   {run("a", style("", red, black)), run("b", style("", std::nullopt, black))}},
    FormattingCase{"NinetyNineBackground", "\x03" "4,1a\x03" "2,99b",
                   {run("a", style("", red, black)), run("b", style("", "#00007F"))}},
    FormattingCase{"LoneCommaStaysTextAndKeepsBackground", "\x03" "4,1a\x03" "5,x",
                   {run("a", style("", red, black)), run(",x", style("", "#7F0000", black))}},
    FormattingCase{"BareCodeClearsBoth", "\x03" "4,1a\x03" "b", {run("a", style("", red, black)), run("b")}},
    FormattingCase{"BareCodeAtEnd", "\x03" "4a\x03", {run("a", style("", red))}},
    FormattingCase{"CommaAtEnd", "x\x03" "4,", {run("x"), run(",", style("", red))}},
    FormattingCase{"ExtendedPalette", "\x03" "16a\x03" "64b\x03" "88c\x03" "98d",
                   {run("a", style("", "#470000")), run("b", style("", "#FF5959")),
                    run("c", style("", "#000000")), run("d", style("", "#FFFFFF"))}},
    FormattingCase{"WideDigitIsNoColour", "\x03" "4a\x03\uFF14", {run("a", style("", red)), run("\uFF14")}},
    FormattingCase{"HexUpperCased", "\x04" "ff8800x", {run("x", style("", "#FF8800"))}},
    FormattingCase{"HexWithBackground", "\x04" "ff8800,00Ff00x", {run("x", style("", "#FF8800", "#00FF00"))}},
    FormattingCase{"ShortHexClearsAndStaysText", "\x03" "4,1a\x04" "ff88x",
                   {run("a", style("", red, black)), run("ff88x")}},
    FormattingCase{"ShortHexBackgroundKeepsComma", "\x04" "ABCDEF,12x", {run(",12x", style("", "#ABCDEF"))}}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs must be cut between whole characters, and the bytes of the emoji after the 3 must not be
// taken for a second colour digit.
INSTANTIATE_TEST_SUITE_P(Scalars, IRCFormattingTest, ::testing::Values(
    FormattingCase{"NonASCIIAroundCodes", "\u00E9\x02\u00FC\x02\u00F1\u4E2D",
                   {run("\u00E9"), run("\u00FC", style("b")), run("\u00F1\u4E2D")}},
    FormattingCase{"ColourBeforeEmoji", "\x03" "3\U0001F600!", {run("\U0001F600!", style("", "#009300"))}}),
    [](const auto& info) { return std::string(info.param.name); });

// Two conditions make a line preformatted without its being all monospace: at least eight box
// characters or painted spaces, and a large enough share of the line. Seven blocks fail the first.
// Eight box characters before a sentence of 20 further characters fail the second, while eight
// before a short ok pass. A space counts as painted when it has a background colour or is
// reversed.
INSTANTIATE_TEST_SUITE_P(Layouts, IRCFormattingTest, ::testing::Values(
    FormattingCase{"AllMonospace", "\x11" "code here", {run("code here", style("m"))}, true},
    FormattingCase{"SomeMonospace", "a\x11" "b", {run("a"), run("b", style("m"))}},
    FormattingCase{"DenseBoxArt", "\u250C\u2500\u2500\u2500\u2500\u2500\u2500\u2510 ok",
                   {run("\u250C\u2500\u2500\u2500\u2500\u2500\u2500\u2510 ok")}, true},
    FormattingCase{"SevenBoxesAreNoArt", "\u2588\u2588\u2588\u2588\u2588\u2588\u2588",
                   {run("\u2588\u2588\u2588\u2588\u2588\u2588\u2588")}},
    FormattingCase{"BoxesAmongProse", "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500 a sentence of words",
                   {run("\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500 a sentence of words")}},
    FormattingCase{"PaintedSpaces", "\x03" "1,4        \x0F" "x",
                   {run("        ", style("", black, red)), run("x")}, true},
    FormattingCase{"ReversedSpaces", "ab\x16        ", {run("ab"), run("        ", style("r"))}, true},
    FormattingCase{"SevenPaintedSpaces", "\x16       ", {run("       ", style("r"))}},
    FormattingCase{"PaintedSpacesTooFew", "words and more words\x16        ",
                   {run("words and more words"), run("        ", style("r"))}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IRCFormattingParseTest, PlainLineWithoutCodesGivesNothing) {
    // With Prepared::no an absent result means that the line needs no formatting beyond its own
    // text.
    EXPECT_FALSE(IRCFormatting::parse("just words", Preformatted::no, Prepared::no));
    EXPECT_FALSE(IRCFormatting::parse("", Preformatted::no, Prepared::no));
    EXPECT_FALSE(IRCFormatting::parse("\u2500\u2500\u2500\u2500\u2500\u2500\u2500", Preformatted::no, Prepared::no));

    // The eighth box character makes the difference to the line above: the layout alone is now
    // worth returning, although there are no codes.
    const auto art = IRCFormatting::parse("\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500", Preformatted::no,
                                          Prepared::no);
    ASSERT_TRUE(art);
    EXPECT_EQ(art->layout, MessageFormatting::Layout::preformatted);
}

TEST(IRCFormattingParseTest, PreformattedFlagAlwaysGivesPreformattedLayout) {
    // The line has neither codes nor box characters and Prepared is no, so the flag alone is what
    // produces a result here.
    const auto formatting = IRCFormatting::parse("MOTD  line", Preformatted::yes, Prepared::no);
    ASSERT_TRUE(formatting);
    EXPECT_EQ(formatting->plainText, "MOTD  line");
    EXPECT_EQ(formatting->layout, MessageFormatting::Layout::preformatted);

    const auto empty = IRCFormatting::parse("", Preformatted::yes, Prepared::yes);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->runs.empty());
    EXPECT_EQ(empty->layout, MessageFormatting::Layout::preformatted);
}

TEST(IRCFormattingParseTest, ActionWrapperIsRemovedOnlyForStoredLines) {
    const std::string action = "\x01" "ACTION waves\x01";
    // The wrapper is taken off first and the rest is judged like any other line. What remains is
    // the plain word waves, so there is nothing to return, while the bold variant below keeps its
    // run.
    EXPECT_FALSE(IRCFormatting::parse(action, Preformatted::no, Prepared::no));

    const auto bold = IRCFormatting::parse("\x01" "ACTION \x02waves\x02\x01", Preformatted::no, Prepared::no);
    ASSERT_TRUE(bold);
    EXPECT_EQ(bold->plainText, "waves");
    EXPECT_EQ(bold->runs, std::vector{run("waves", style("b"))});

    const auto emptyAction = IRCFormatting::parse("\x01" "ACTION \x01", Preformatted::no, Prepared::no);
    EXPECT_FALSE(emptyAction);

    // A prepared line is taken as it stands, so both \x01 bytes remain part of the text.
    const auto prepared = IRCFormatting::parse(action, Preformatted::no, Prepared::yes);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->plainText, action);
}

TEST(IRCFormattingParseTest, ActionWrapperNeedsPrefixAndFinalByte) {
    // The wrapper is the byte \x01, the word ACTION with its space, and a closing \x01. If one of
    // these is missing, the text comes back unchanged.
    EXPECT_EQ(IRCFormatting::withoutActionWrapper("\x01" "ACTION hi\x01"), "hi");
    EXPECT_EQ(IRCFormatting::withoutActionWrapper("\x01" "ACTION \x01"), "");
    EXPECT_EQ(IRCFormatting::withoutActionWrapper("\x01" "ACTION hi"), "\x01" "ACTION hi");
    EXPECT_EQ(IRCFormatting::withoutActionWrapper("\x01" "ACTIONhi\x01"), "\x01" "ACTIONhi\x01");
    EXPECT_EQ(IRCFormatting::withoutActionWrapper("\x01" "VERSION\x01"), "\x01" "VERSION\x01");
}

// Random lines from an alphabet of codes, colour digits, commas, hexadecimal letters,
// non-ASCII and broken UTF-8: the run invariants every consumer relies on must hold.
TEST(IRCFormattingParseTest, RunsAlwaysSpellThePlainTextAndAreMerged) {
    // The bytes E2 94 are the first two of the three that encode U+2500, so they stand for a
    // character cut short.
    const std::vector<std::string> alphabet = {"\x02", "\x03", "\x04", "\x0F", "\x11", "\x16", "\x1D", "\x1E",
                                               "\x1F", "0", "4", "9", ",", "f", "A", " ", "x", "\u00E9",
                                               "\u2500", "\xE2\x94", "\xFF", "\x01"};
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        for (std::uint32_t n = next() % 24; n > 0; --n) text += alphabet[next() % alphabet.size()];
        const auto formatting = IRCFormatting::parse(text, Preformatted::no, Prepared::yes);
        ASSERT_TRUE(formatting);
        std::string spelled;
        // No run may be empty, and neighbours must differ in style. An x, two bold codes and
        // another x therefore have to give one run, since the codes cancel out.
        for (std::size_t r = 0; r < formatting->runs.size(); ++r) {
            const auto& current = formatting->runs[r];
            ASSERT_FALSE(current.text.empty()) << ::testing::PrintToString(text);
            if (r > 0) {
                ASSERT_FALSE(current.style == formatting->runs[r - 1].style) << ::testing::PrintToString(text);
            }
            spelled += current.text;
        }
        ASSERT_EQ(spelled, formatting->plainText) << ::testing::PrintToString(text);
        ASSERT_EQ(IRCFormatting::plainText(text), formatting->plainText) << ::testing::PrintToString(text);
        // Prepared::no may return nothing, and then there is nothing to compare. The alphabet
        // cannot spell ACTION, so no wrapper is removed and the runs must be equal whenever both
        // exist.
        const auto stored = IRCFormatting::parse(text, Preformatted::no, Prepared::no);
        if (stored) {
            ASSERT_EQ(stored->runs, formatting->runs) << ::testing::PrintToString(text);
        }
    }
}

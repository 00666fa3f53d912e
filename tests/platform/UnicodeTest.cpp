/*
 * Checks the Unicode functions that work on single scalars and on UTF-8 text: character classes,
 * trimming, splitting into graphemes, normalisation, case folding, validation, decoding and
 * encoding. Tables of named rows drive the larger groups, while short tests cover single rules.
 * Malformed bytes are part of the subject, since trimming has to leave them in place, validation
 * has to refuse them and decoding has to replace them. Several tests compare two functions with
 * each other, such as the grapheme count with the pieces, or encoding with decoding.
 */
#include "core/platform/Unicode.h"

#include <cstdio>

#include <gtest/gtest.h>

using namespace velkin::platform::unicode;

namespace {

// The classes overlap, so each has its own flag: a tab is both control and space, and a combining
// acute is both alphanumeric and nonBase. In each row whitespaceOrLineBreak is true exactly when
// space or lineBreak is; a new row should keep to that.
struct ClassCase {
    char32_t scalar;
    bool control;
    bool whitespaceOrLineBreak;
    bool space;
    bool lineBreak;
    bool alphanumeric;
    bool nonBase;
};

class UnicodeClassTest : public ::testing::TestWithParam<ClassCase> {};

// isControl takes in format characters (Cf) as well as Cc, so the zero width space is control and
// not white space. isSpace covers the tab and the Zs characters but no line breaks.
TEST_P(UnicodeClassTest, ClassifiesScalar) {
    const auto& c = GetParam();
    // The cast makes the stream print a number in hexadecimal. Since C++20 a char32_t cannot be
    // written to a narrow stream at all.
    auto name = ::testing::Message() << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(c.scalar);
    EXPECT_EQ(isControl(c.scalar), c.control) << name;
    EXPECT_EQ(isWhitespaceOrLineBreak(c.scalar), c.whitespaceOrLineBreak) << name;
    EXPECT_EQ(isSpace(c.scalar), c.space) << name;
    EXPECT_EQ(isLineBreak(c.scalar), c.lineBreak) << name;
    EXPECT_EQ(isAlphanumeric(c.scalar), c.alphanumeric) << name;
    EXPECT_EQ(isNonBase(c.scalar), c.nonBase) << name;
}

//                                    control ws+lb  space  break  alnum  nonbase
INSTANTIATE_TEST_SUITE_P(Scalars, UnicodeClassTest, ::testing::Values(
    ClassCase{U'\0',    true,  false, false, false, false, false},
    ClassCase{U'\t',    true,  true,  true,  false, false, false},
    ClassCase{U'\n',    true,  true,  false, true,  false, false},
    ClassCase{U'\v',    true,  true,  false, true,  false, false},
    ClassCase{U'\r',    true,  true,  false, true,  false, false},
    ClassCase{U' ',     false, true,  true,  false, false, false},
    ClassCase{U'a',     false, false, false, false, true,  false},
    ClassCase{U'Z',     false, false, false, false, true,  false},
    ClassCase{U'7',     false, false, false, false, true,  false},
    ClassCase{U'_',     false, false, false, false, false, false},
    ClassCase{0x7F,     true,  false, false, false, false, false},
    ClassCase{0x85,     true,  true,  false, true,  false, false},  // NEL: Cc
    ClassCase{0x9F,     true,  false, false, false, false, false},
    ClassCase{0xA0,     false, true,  true,  false, false, false},  // no-break space: Zs
    ClassCase{0xAD,     true,  false, false, false, false, false},  // soft hyphen: Cf
    ClassCase{0xE9,     false, false, false, false, true,  false},
    ClassCase{0x0301,   false, false, false, false, true,  true},   // combining acute: Mn
    ClassCase{0x0664,   false, false, false, false, true,  false},  // Arabic-Indic four: Nd
    ClassCase{0x2167,   false, false, false, false, true,  false},  // Roman numeral eight: Nl
    ClassCase{0x200B,   true,  false, false, false, false, false},  // zero width space: Cf
    ClassCase{0x200D,   true,  false, false, false, false, false},  // zero width joiner: Cf
    ClassCase{0x2028,   false, true,  false, true,  false, false},  // Zl
    ClassCase{0x2029,   false, true,  false, true,  false, false},  // Zp
    ClassCase{0x3000,   false, true,  true,  false, false, false},  // ideographic space: Zs
    ClassCase{0x4E2D,   false, false, false, false, true,  false},
    ClassCase{0xFEFF,   true,  false, false, false, false, false},  // byte order mark: Cf
    ClassCase{0x1F600,  false, false, false, false, false, false},  // emoji: So
    ClassCase{0xE0001,  true,  false, false, false, false, false}),  // language tag: Cf
    [](const auto& info) {
        // Room for the U, the eight digits that 32 bits can need, and the closing NUL.
        char name[12];
        // GoogleTest allows letters, digits and underscores in these names, so the plus sign of
        // the usual U+0009 form is left out. The names must also differ, which holds as long as no
        // scalar is listed twice.
        std::snprintf(name, sizeof name, "U%04X", static_cast<unsigned>(info.param.scalar));
        return std::string(name);
    });

TEST(UnicodeTest, ContainsControlLooksAtEveryScalar) {
    EXPECT_FALSE(containsControl("plain text, é and 中"));
    EXPECT_TRUE(containsControl("tab\there"));
    // The length is given because a string built from the literal alone would end before the NUL
    // and contain no control character.
    EXPECT_TRUE(containsControl(std::string("nul\0", 4)));
    EXPECT_TRUE(containsControl("zero\u200Bwidth"));
    EXPECT_TRUE(containsControl("next\u0085line"));
    // U+2028 breaks a line but has category Zl, so it is no control character, unlike U+0085
    // above, which is both.
    EXPECT_FALSE(containsControl("line\u2028separator"));
}

// One text with the results of two trims. They differ when a line break stands at an end, because
// isSpace does not accept it.
struct TrimCase {
    const char* name;
    std::string_view text;
    std::string_view whitespace;  // trimWhitespace
    std::string_view spaces;      // trim(isSpace)
};

class UnicodeTrimTest : public ::testing::TestWithParam<TrimCase> {};

// With isSpace, "\t\nline\r\n" loses just the tab: the line feeds on both sides stop the trimming.
// Invalid bytes stop it too, so in "\xC3 x \xE2\x80" the spaces inside stay.
TEST_P(UnicodeTrimTest, TrimsOnlyTheEnds) {
    const auto& c = GetParam();
    EXPECT_EQ(trimWhitespace(c.text), c.whitespace);
    EXPECT_EQ(trim(c.text, isSpace), c.spaces);
}

INSTANTIATE_TEST_SUITE_P(Texts, UnicodeTrimTest, ::testing::Values(
    TrimCase{"Empty", "", "", ""},
    TrimCase{"Blank", "   ", "", ""},
    TrimCase{"Word", "word", "word", "word"},
    TrimCase{"InnerSpacesKept", "  two  words  ", "two  words", "two  words"},
    TrimCase{"ControlLineBreaks", "\t\nline\r\n", "line", "\nline\r\n"},
    TrimCase{"WideSpaces", "\u3000\u00A0wide\u2028", "wide", "wide\u2028"},
    TrimCase{"NextLineAndParagraphSeparator", "\u0085x\u2029", "x", "\u0085x\u2029"},
    TrimCase{"FormatCharacterKept", " \u200Bx ", "\u200Bx", "\u200Bx"},  // format characters are not white space
    TrimCase{"NonASCIIWord", " é ", "é", "é"},
    TrimCase{"InvalidBytes", "\xC3 x \xE2\x80", "\xC3 x \xE2\x80", "\xC3 x \xE2\x80"}),  // invalid bytes stay
    [](const auto& info) { return info.param.name; });

struct GraphemeCase {
    const char* name;
    std::string_view text;
    std::size_t count;
};

class UnicodeGraphemeTest : public ::testing::TestWithParam<GraphemeCase> {};

// A cluster is what a reader sees as one character, however many scalars it takes: the family row
// has five scalars and counts as 1. Regional indicators pair up from the left, so three of them
// make one flag and one left over. Order matters as well: CR LF is one cluster, LF CR two.
TEST_P(UnicodeGraphemeTest, CountsExtendedClusters) {
    EXPECT_EQ(graphemeCount(GetParam().text), GetParam().count) << GetParam().text;
    // The pieces agree with the count and cover the text without gaps.
    auto pieces = graphemes(GetParam().text);
    EXPECT_EQ(pieces.size(), GetParam().count) << GetParam().text;
    std::string joined;
    // Joining the pieces in the order they were returned also shows that none is repeated or out
    // of place.
    for (auto piece : pieces) joined += piece;
    EXPECT_EQ(joined, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Texts, UnicodeGraphemeTest, ::testing::Values(
    GraphemeCase{"Empty", "", 0},
    GraphemeCase{"ASCII", "abc", 3},
    GraphemeCase{"CRLF", "a\r\nb", 3},                                                   // CR LF is one
    GraphemeCase{"LFCR", "\n\r", 2},
    GraphemeCase{"CombiningMark", "e\u0301", 1},                                         // combining mark
    GraphemeCase{"TwoCombiningMarks", "e\u0301\u0323x", 2},
    GraphemeCase{"Precomposed", "\u00E9", 1},
    GraphemeCase{"FamilyZWJSequence", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},  // family ZWJ sequence
    GraphemeCase{"SkinToneModifier", "\U0001F44D\U0001F3FD", 1},                         // skin tone modifier
    GraphemeCase{"TwoFlags", "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 2},             // two flags
    GraphemeCase{"FlagAndLoneIndicator", "\U0001F1EB\U0001F1F7\U0001F1E9", 2},           // flag and a lone indicator
    GraphemeCase{"HangulJamo", "\u1100\u1161\u11A8", 1},                                 // Hangul jamo L V T
    GraphemeCase{"HangulSyllables", "\uD55C\uAD6D", 2},                                  // precomposed syllables
    GraphemeCase{"CombiningMarkBetween", "a\u0301b", 2}),
    [](const auto& info) { return info.param.name; });

TEST(UnicodeTest, CanonicalEquivalenceUsesNFC) {
    EXPECT_EQ(nfc("e\u0301"), "\u00E9");
    // The same word in 5 and in 6 bytes: a plain byte comparison would call the two different.
    EXPECT_TRUE(canonicallyEqual("caf\u00E9", "cafe\u0301"));
    EXPECT_TRUE(canonicallyEqual("\u212B", "\u00C5"));  // angstrom sign
    // Two Hangul jamo, a leading consonant and a vowel, compose to a single syllable.
    EXPECT_TRUE(canonicallyEqual("\u1100\u1161", "\uAC00"));
    EXPECT_FALSE(canonicallyEqual("cafe", "caf\u00E9"));
    // The ligature has a compatibility mapping to "fi" but no canonical one, and NFC applies only
    // canonical mappings.
    EXPECT_FALSE(canonicallyEqual("\uFB01", "fi"));  // compatibility only
    EXPECT_EQ(nfc("plain"), "plain");
}

// Full folding may turn one scalar into two, so the result can have another number of scalars than
// the input, and positions in one do not carry over to the other.
TEST(UnicodeTest, CaseFoldingIsFull) {
    EXPECT_EQ(caseFold("HeLLo"), "hello");
    EXPECT_EQ(caseFold("Stra\u00DFe"), "strasse");
    // Greek has two small sigmas, one of them for the end of a word. Both fold to the same letter,
    // so a word in capitals matches its small form.
    EXPECT_EQ(caseFold("\u03A3\u039F\u03A6\u039F\u03A3"), caseFold("\u03C3\u03BF\u03C6\u03BF\u03C2"));
    EXPECT_EQ(lowercase("\u00C0B"), "\u00E0b");
    // Lowercasing keeps the sharp s, which is already a small letter; caseFold above turns it into
    // "ss".
    EXPECT_EQ(lowercase("Stra\u00DFe"), "stra\u00DFe");
}

struct UTF8Case {
    const char* name;
    std::string_view bytes;
    bool valid;
};

class UnicodeUTF8Test : public ::testing::TestWithParam<UTF8Case> {};

TEST_P(UnicodeUTF8Test, ValidatesWellFormedness) {
    // PrintToString writes bytes that are not printable as escapes, which keeps a failure message
    // readable for malformed input.
    EXPECT_EQ(isValidUTF8(GetParam().bytes), GetParam().valid) << ::testing::PrintToString(GetParam().bytes);
}

// At the edges the second byte decides. After ED, 9F is the last one allowed and A0 begins the
// surrogates; after F4, 8F is allowed while 90 would pass U+10FFFF.
INSTANTIATE_TEST_SUITE_P(Bytes, UnicodeUTF8Test, ::testing::Values(
    UTF8Case{"Empty", "", true},
    UTF8Case{"NULInside", std::string_view("a\0b", 3), true},
    UTF8Case{"TwoBytes", "\xC3\xA9", true},
    UTF8Case{"LastBeforeSurrogates", "\xED\x9F\xBF", true},    // U+D7FF, last before the surrogates
    UTF8Case{"FirstAfterSurrogates", "\xEE\x80\x80", true},    // U+E000, first after them
    UTF8Case{"FourBytes", "\xF0\x9F\x98\x80", true},
    UTF8Case{"LastScalar", "\xF4\x8F\xBF\xBF", true},          // U+10FFFF
    UTF8Case{"OverlongSlash", "\xC0\xAF", false},              // overlong "/"
    UTF8Case{"OverlongC1", "\xC1\xBF", false},
    UTF8Case{"OverlongThreeBytes", "\xE0\x80\xAF", false},     // overlong three bytes
    UTF8Case{"OverlongFourBytes", "\xF0\x80\x80\xAF", false},  // overlong four bytes
    UTF8Case{"FirstSurrogate", "\xED\xA0\x80", false},         // U+D800
    UTF8Case{"LastSurrogate", "\xED\xBF\xBF", false},          // U+DFFF
    UTF8Case{"BeyondLastScalar", "\xF4\x90\x80\x80", false},   // U+110000
    UTF8Case{"LeadF5", "\xF5\x80\x80\x80", false},
    UTF8Case{"LoneContinuation", "\x80", false},               // lone continuation
    UTF8Case{"TruncatedAfterASCII", "a\xC3", false},           // truncated
    UTF8Case{"TruncatedThreeBytes", "\xE2\x82", false},
    UTF8Case{"BadContinuation", "\xC3\x28", false},
    UTF8Case{"ByteFF", "\xFF", false}),
    [](const auto& info) { return info.param.name; });

TEST(UnicodeTest, DecodingReplacesEachMaximalInvalidPart) {
    // C3 wants a continuation byte and "(" is none, so C3 alone is replaced and "(" is kept. F0 9F
    // 98 is a proper beginning cut short, and such a beginning gets one replacement for all its
    // bytes.
    EXPECT_EQ(scalars("a\xC3(\xF0\x9F\x98"), (std::u32string{U'a', 0xFFFD, U'(', 0xFFFD}));
    // A0 may not follow ED, so the invalid part ends after ED, and the two remaining bytes are
    // each invalid on their own. That makes three replacements, not one for the whole surrogate.
    EXPECT_EQ(scalars("\xED\xA0\x80"), (std::u32string{0xFFFD, 0xFFFD, 0xFFFD}));
    EXPECT_EQ(scalarCount("a\xC3(\xF0\x9F\x98"), 4u);
    EXPECT_EQ(scalarCount("\xC3\xA9\U0001F600"), 2u);
}

TEST(UnicodeTest, EncodesScalarsAndReplacesNonScalars) {
    // The scalars take one, two, three, four and four bytes in UTF-8, so the round trip passes
    // through each encoded length.
    std::u32string text{U'a', 0xE9, 0x20AC, 0x1F600, 0x10FFFF};
    EXPECT_EQ(scalars(utf8(text)), text);
    // A surrogate and a value past U+10FFFF have no UTF-8 form. Each becomes one U+FFFD, so the
    // output stays well formed.
    EXPECT_EQ(utf8(std::u32string{0xD800, 0x110000}), "\uFFFD\uFFFD");
}

}  // namespace

// Matching bytes are not enough: the prefix must also end where a character of the text ends. A
// precomposed é after "BOT=" starts a character of its own, so that text passes.
TEST(UnicodeCharacterPrefixTest, CountsOnlyWholeCharacters) {
    EXPECT_TRUE(startsWithCharacters("BOT=B", "BOT="));
    EXPECT_TRUE(startsWithCharacters("BOT=", "BOT="));
    EXPECT_TRUE(startsWithCharacters("BOT=\u00E9", "BOT="));
    EXPECT_FALSE(startsWithCharacters("BOT=\u0301", "BOT="));  // "=" and the mark are one character
    // CR LF is one character, so a prefix that ends between the two splits it.
    EXPECT_FALSE(startsWithCharacters("a\r\n", "a\r"));
    EXPECT_FALSE(startsWithCharacters("BOT", "BOT="));
    EXPECT_TRUE(startsWithCharacters("x", ""));
}

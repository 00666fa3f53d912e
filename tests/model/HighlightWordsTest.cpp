/*
 * Checks how highlight words are cleaned up and how they, and the user's nickname, are found in a
 * line. HighlightWords::normalized turns a raw list into a trimmed list without blanks or
 * duplicates, or refuses it with status 400 and a sentence. HighlightWords::matches and
 * ircMentions then search text for whole words, each with its own idea of which characters
 * continue a word. Tables cover the chosen edge cases. A final randomised test compares both
 * searches with a slow, plain version of the rule written in this file.
 */
#include "core/model/HighlightWords.h"

#include <gtest/gtest.h>

#include "core/model/IRCFormatting.h"
#include "core/platform/Unicode.h"

using namespace velkin::model;
using velkin::model::IRCCaseMapping;

namespace {

using Words = std::vector<std::string>;

const std::string tooMany = "Save at most 32 highlight words or phrases.";
const std::string control = "Highlight words cannot contain control characters or line breaks.";
const std::string tooLong = "Keep each highlight word or phrase within 80 UTF-8 bytes.";

// A failed ASSERT here returns only from this helper, so the calling test carries on with its next
// check.
void expectRefused(const std::optional<Words>& words, const std::string& sentence) {
    const auto result = HighlightWords::normalized(words);
    ASSERT_FALSE(result) << "accepted";
    EXPECT_EQ(result.error().status, 400);
    EXPECT_EQ(result.error().description, sentence);
}

}  // namespace

TEST(HighlightWordsTest, NoListIsEmpty) {
    // An absent list is valid input and gives an empty result, not an error.
    const auto result = HighlightWords::normalized(std::nullopt);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
}

TEST(HighlightWordsTest, CountsEntriesBeforeDroppingAny) {
    // Only one of the 33 entries would survive the dropping of blanks, yet the list is refused
    // because the limit applies to the entries as given. With one blank fewer, the 32 entries pass
    // and come out as the single word deploy.
    Words words(33, " ");
    words[0] = "deploy";
    expectRefused(words, tooMany);

    words.pop_back();
    const auto result = HighlightWords::normalized(words);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, Words{"deploy"});
}

TEST(HighlightWordsTest, RefusesControlCharactersAnywhere) {
    expectRefused(Words{"a\tb"}, control);
    expectRefused(Words{"deploy\n"}, control);      // not trimmed away first
    expectRefused(Words{"zero\u200Bwidth"}, control);  // format characters count too
    expectRefused(Words{"ok", "bad\r", std::string(81, 'x')}, control);  // first offender decides
}

TEST(HighlightWordsTest, LimitsTrimmedEntriesTo80Bytes) {
    const std::string eighty(80, 'x');
    // The raw entry has 85 bytes: two spaces, 80 letters, a two-byte no-break space and one more
    // space. Trimming removes the no-break space too, which leaves exactly 80.
    auto result = HighlightWords::normalized(Words{"  " + eighty + "\u00A0 "});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, Words{eighty});

    // The limit counts bytes and not characters: 40 accented letters of two bytes each fill all
    // 80, so a single x more is refused.
    std::string accents;
    for (int i = 0; i < 40; ++i) accents += "\u00E9";
    EXPECT_TRUE(HighlightWords::normalized(Words{accents}));
    expectRefused(Words{accents + "x"}, tooLong);
    expectRefused(Words{eighty + "x"}, tooLong);
}

// Entries are equivalent when they agree after case folding and Unicode normalisation, so the
// decomposed Cafe falls to the composed one before it. The first spelling is kept, trimmed but
// with its own capitals, and the order of the list is preserved.
TEST(HighlightWordsTest, DropsBlankEntriesAndLaterEquivalents) {
    const auto result = HighlightWords::normalized(
        Words{" Deploy ", "   ", "deploy", "DEPLOY", "caf\u00E9", "Cafe\u0301", "release train", "on call"});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (Words{"Deploy", "caf\u00E9", "release train", "on call"}));
}

struct MatchCase {
    const char* name;
    std::string text;
    Words words;
    bool matches;
};

std::ostream& operator<<(std::ostream& out, const MatchCase& c) { return out << '"' << c.text << '"'; }

class HighlightWordsMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(HighlightWordsMatchTest, MatchesWholeWordsOfTheVisibleText) {
    const auto& c = GetParam();
    EXPECT_EQ(HighlightWords::matches(c.text, c.words), c.matches);
}

const Words deploy{"deploy"};

// A match counts only if the characters on both sides do not continue the word. Letters, digits,
// the underscore and combining marks do, also beyond ASCII; spaces, punctuation and the ends of
// the text do not.
INSTANTIATE_TEST_SUITE_P(Boundaries, HighlightWordsMatchTest, ::testing::Values(
    MatchCase{"CapitalisedAtStart", "Deploy done", deploy, true},
    MatchCase{"InParentheses", "(deploy)", deploy, true},
    MatchCase{"BeforePunctuation", "ready to deploy!", deploy, true},
    MatchCase{"WholeText", "deploy", deploy, true},
    MatchCase{"LetterAfter", "deploys", deploy, false},
    MatchCase{"LettersBefore", "redeploy", deploy, false},
    MatchCase{"UnderscoreAfter", "deploy_x", deploy, false},
    MatchCase{"DigitAfter", "deploy2", deploy, false},
    MatchCase{"AccentedLetterAfter", "deploy\u00E9", deploy, false},
    MatchCase{"AccentedLetterBefore", "\u00E9deploy", deploy, false},
    MatchCase{"MarkAfter", "go\u0489", {"go"}, false},                   // a mark continues the word
    MatchCase{"LaterOccurrence", "redeploy then deploy", deploy, true},  // a later occurrence still counts
    MatchCase{"Prefix", "dep", deploy, false}),
    [](const auto& info) { return info.param.name; });

// Formatting codes are taken out before the search. In ColourCode the 4 belongs to the colour
// code; left in the text, it would be a digit before deploy and block the match. Spaces inside a
// phrase must agree exactly, sharp s folds to ss, and an empty word matches nothing but does not
// stop the words after it.
INSTANTIATE_TEST_SUITE_P(Lines, HighlightWordsMatchTest, ::testing::Values(
    MatchCase{"CTCPAction", "\x01" "ACTION starts the deploy\x01", deploy, true},
    MatchCase{"BoldCodes", "\x02" "deploy\x02 now", deploy, true},
    MatchCase{"ColourCode", "\x03" "4deploy", deploy, true},
    MatchCase{"CodeInsideWord", "re\x02" "deploy", deploy, false},  // codes removed first join the word
    MatchCase{"Phrase", "the Release Train left", {"release train"}, true},
    MatchCase{"PhraseDoubleSpace", "the release  train left", {"release train"}, false},
    MatchCase{"CaseFolding", "STRASSE gesperrt", {"Stra\u00DFe"}, true},
    MatchCase{"Normalisation", "\u00C9t\u00E9 arrive", {"e\u0301te\u0301"}, true},
    MatchCase{"EmptyWordAmongOthers", "nothing here", {"", "absent", "here"}, true},
    MatchCase{"OnlyEmptyWord", "anything", {""}, false},
    MatchCase{"NoWords", "anything", {}, false}),
    [](const auto& info) { return info.param.name; });

struct MentionCase {
    const char* name;
    std::string text;
    std::string nickname;
    IRCCaseMapping mapping;
    bool mentioned;
};

std::ostream& operator<<(std::ostream& out, const MentionCase& c) { return out << '"' << c.text << '"'; }

class IRCMentionsTest : public ::testing::TestWithParam<MentionCase> {};

TEST_P(IRCMentionsTest, FindsTheNicknameUnderTheCaseMapping) {
    const auto& c = GetParam();
    EXPECT_EQ(ircMentions(c.text, c.nickname, c.mapping), c.mentioned);
}

constexpr auto rfc = IRCCaseMapping::rfc1459;

// Nicknames may contain brackets, hyphens and similar signs, so [nick] and -nick are other names
// and no mention, while a colon, an at sign or an ellipsis ends the name. The mapping decides
// which signs are equal: a[b finds A{B under rfc1459 but not under ascii, and a^b finds A~B under
// rfc1459 but not under its strict form.
INSTANTIATE_TEST_SUITE_P(Mentions, IRCMentionsTest, ::testing::Values(
    MentionCase{"AddressedWithColon", "nick: hi", "nick", rfc, true},
    MentionCase{"BeforePunctuation", "hi nick!", "nick", rfc, true},
    MentionCase{"AfterAt", "ping @nick", "nick", rfc, true},
    MentionCase{"UpperCase", "hi NICK", "nick", rfc, true},
    MentionCase{"Bold", "\x02nick\x02", "nick", rfc, true},
    MentionCase{"BeforeEllipsis", "nick\u2026", "nick", rfc, true},
    MentionCase{"UnderscoreAfter", "nick_", "nick", rfc, false},
    MentionCase{"InBrackets", "[nick]", "nick", rfc, false},
    MentionCase{"LetterAfter", "nicky", "nick", rfc, false},
    MentionCase{"HyphenBefore", "-nick", "nick", rfc, false},
    MentionCase{"AccentedLetterAfter", "nick\u00E9", "nick", rfc, false},
    MentionCase{"LaterOccurrence", "nicky and nick", "nick", rfc, true},
    MentionCase{"RFC1459Brackets", "A{B, hi", "a[b", rfc, true},
    MentionCase{"ASCIIBrackets", "A{B, hi", "a[b", IRCCaseMapping::ascii, false},
    MentionCase{"RFC1459Tilde", "A~B", "a^b", rfc, true},
    MentionCase{"StrictRFC1459Tilde", "A~B", "a^b", IRCCaseMapping::strictRFC1459, false},
    MentionCase{"EmptyNickname", "hi", "", rfc, false},
    MentionCase{"ShorterThanNickname", "ni", "nick", rfc, false}),
    [](const auto& info) { return info.param.name; });

namespace {

namespace unicode = velkin::platform::unicode;

// The matching rule written plainly over scalars, to check the byte-level search against.
bool matchesScalars(const std::u32string& text, const std::u32string& word, bool (*continues)(char32_t)) {
    // An empty word would otherwise be found at once in an empty text, where it has no neighbours.
    if (word.empty() || word.size() > text.size()) return false;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (text.compare(i, word.size(), word) != 0) continue;
        // A bad neighbour rejects only this position. In redeploy then deploy the hit at index 2
        // fails because of the e before it, and the loop goes on to the last word.
        if (i > 0 && continues(text[i - 1])) continue;
        if (i + word.size() < text.size() && continues(text[i + word.size()])) continue;
        return true;
    }
    return false;
}

bool continuesWord(char32_t c) { return c == U'_' || unicode::isAlphanumeric(c) || unicode::isNonBase(c); }
bool continuesNickname(char32_t c) {
    // The hyphen, brackets and other signs in this list continue a nickname but not a highlight
    // word, so the text -ab contains the word ab yet does not mention the nickname ab.
    return (c < 0x80 && std::u32string_view(U"_-[]\\`^{}|~").find(c) != std::u32string_view::npos) ||
           unicode::isAlphanumeric(c) || unicode::isNonBase(c);
}

// Normalising after folding gives both spellings of an accented letter one composed scalar: a
// capital U+00C9 and an e followed by U+0301 both end as U+00E9.
std::u32string foldedScalars(std::string_view text) { return unicode::scalars(unicode::nfc(unicode::caseFold(text))); }

}  // namespace

TEST(HighlightWordsTest, ByteSearchAgreesWithTheScalarRule) {
    // The pieces are chosen to collide: two spellings of the same letter, a lone combining mark,
    // sharp s next to ss, nickname signs, a bold code, and the bytes C3 and FF, which are broken
    // UTF-8 on their own.
    const std::vector<std::string> alphabet = {"ab", "AB", "a", "_", " ", "-", "[", "{", "^", "~", "\x02", "\u00E9",
                                               "e\u0301", "\u0301", "\u00C9", "\u00DF", "ss", "\u4E2D", "\xC3",
                                               "\xFF", "\u3000", "!"};
    const std::vector<std::string> words = {"ab", "a", "\u00E9", "ss", "ab ab", "\u4E2D", "a-b", "\u00C9T\u00C9"};
    // The fixed seed gives the same 3000 lines on each run, so a failure can be repeated.
    std::uint32_t seed = 99;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        // The low bits of such a generator repeat after short periods, so they are dropped before
        // the modulo below. The unsigned multiplication wraps by definition.
        return seed >> 8;
    };
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        for (std::uint32_t n = next() % 12; n > 0; --n) text += alphabet[next() % alphabet.size()];
        const std::string& word = words[next() % words.size()];

        // Prepared::yes makes parse return a formatting even for a line without codes, which the
        // dereference on the next line relies on.
        const auto plain = IRCFormatting::parse(text, IRCFormatting::Preformatted::no, IRCFormatting::Prepared::yes);
        const bool expected = matchesScalars(foldedScalars(plain->plainText), foldedScalars(word), continuesWord);
        ASSERT_EQ(HighlightWords::matches(text, {word}), expected) << ::testing::PrintToString(text) << " " << word;

        for (auto mapping : {IRCCaseMapping::ascii, IRCCaseMapping::rfc1459}) {
            // Mentions are checked on the line with its codes still in it, unlike highlight words.
            // For ab, a bold code and ab again, the code separates two mentions of ab, while the
            // highlight search sees abab and finds nothing.
            const bool mentioned = matchesScalars(unicode::scalars(velkin::model::ircFold(text, mapping)),
                                                  unicode::scalars(velkin::model::ircFold(word, mapping)),
                                                  continuesNickname);
            ASSERT_EQ(ircMentions(text, word, mapping), mentioned) << ::testing::PrintToString(text) << " " << word;
        }
    }
}

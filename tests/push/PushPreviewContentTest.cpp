/*
 * Checks how notification text is cleaned to fit a byte budget and how a whole preview is encoded
 * within a size limit. A table of raw texts runs through clean(), and the other tests call
 * encoded() and parse its JSON back. They show that only the body gives way when the encoding is
 * too long, and that encoding fails when shortening the body cannot help.
 */
#include "core/push/PushPreviewContent.h"

#include <gtest/gtest.h>

#include "core/platform/JSON.h"

namespace velkin::push {
namespace {

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct CleanCase {
    std::string name;
    std::string text;
    std::size_t bytes;
    std::string expected;
};

class PushPreviewCleanTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(PushPreviewCleanTest, Cleans) {
    const auto& c = GetParam();
    auto cleaned = PushPreviewContent::clean(c.text, c.bytes);
    EXPECT_EQ(cleaned, c.expected);
    EXPECT_LE(cleaned.size(), c.bytes);
}

const std::string e = "\u00e9";          // 2 bytes
// Three emoji of 4 bytes and two zero-width joiners of 3 bytes: 12 + 6 = 18.
const std::string family = "👨‍👩‍👧";  // one character of 18 bytes

// The ellipsis takes 3 bytes of the budget: with 7 bytes, 4 remain and hold "abcd"; with 20, 17
// remain, too few for "ab" and the 18-byte family. Literals such as "\x03" "04red" are split
// because the hex escape would otherwise swallow the digits after it.
INSTANTIATE_TEST_SUITE_P(
    Texts, PushPreviewCleanTest,
    ::testing::Values(
        CleanCase{"right_to_left_override_removed", "ab\u202Ecd\u2066e\u2069", 100, "abcde"},
        CleanCase{"tabs_newlines_and_runs_become_one_space", "  one\t\ttwo\n\r three \u00A0 four ", 100,
                  "one two three four"},
        CleanCase{"controls_become_spaces", "a\x01\x7f" "b\u0085c", 100, "a b c"},
        CleanCase{"formatting_codes_removed", "\x02" "bold\x02 \x03" "04red", 100, "bold red"},
        CleanCase{"action_reduced_to_its_words", "\x01" "ACTION waves\x01", 100, "waves"},
        CleanCase{"only_spaces_and_controls_is_empty", " \x01\t\x02 ", 100, ""},
        CleanCase{"exact_budget_kept_whole", std::string(1000, 'x'), 1000, std::string(1000, 'x')},
        CleanCase{"one_more_is_cut_with_ellipsis", std::string(1001, 'x'), 1000, std::string(997, 'x') + "\u2026"},
        CleanCase{"multibyte_never_cut_inside", "abcd" + e + e, 7, "abcd\u2026"},
        CleanCase{"grapheme_dropped_whole", "ab" + family + "cd", 20, "ab\u2026"},
        CleanCase{"small_budget", "abcdef", 3, "\u2026"}),
    [](const auto& info) { return info.param.name; });

TEST(PushPreviewContentTest, EncodingShortensOnlyTheBody) {
    PushPreviewContent content{"t", "s", std::string(1000, 'b'), 1'700'000'000};
    auto small = content.encoded();
    ASSERT_TRUE(small);
    auto parsed = platform::json::parse(*small);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->at("body").as_string().size(), 1000u);

    // Escaped quotes double the body's bytes: 1000 quotes encode to 2000 bytes of body.
    content.body = std::string(1000, '"');
    auto shortened = content.encoded();
    ASSERT_TRUE(shortened);
    EXPECT_LE(shortened->size(), PushPreviewContent::maximumEncodedBytes);
    auto body = std::string(platform::json::parse(*shortened)->at("body").as_string());
    EXPECT_LT(body.size(), 1000u);
    // Shortening for the encoding adds no ellipsis, unlike clean().
    EXPECT_EQ(body.find("\u2026"), std::string::npos);
}

TEST(PushPreviewContentTest, FirstShorteningStepRemovesHalfTheExcess) {
    // A 1900-byte encoding loses 50 characters first, then half of what is still over,
    // until it fits exactly.
    PushPreviewContent content{"", "", "", 0};
    // Size of the encoding with an empty body. Each 'x' adds exactly one byte, so the body below
    // brings the total to 1900.
    auto overhead = content.encoded()->size();
    content.body = std::string(1900 - overhead, 'x');
    // The unshortened JSON is built by hand because encoded() would already cut this body.
    ASSERT_EQ(platform::json::serialize(*platform::json::parse(std::string(R"({"title":"","subtitle":"","body":")") +
                                                                 content.body + R"(","expiresAt":0})"))
                  .size(),
              1900u);
    auto shortened = content.encoded();
    ASSERT_TRUE(shortened);
    EXPECT_EQ(shortened->size(), 1800u);
}

TEST(PushPreviewContentTest, TooLargeWithoutBodyFails) {
    // The title alone is over the limit, so dropping the whole body would still not be enough.
    PushPreviewContent content{std::string(2000, 't'), "", "body", 0};
    auto encoded = content.encoded();
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().status, 500);
    EXPECT_EQ(encoded.error().description, "The encrypted notification preview exceeds its size limit.");
}

}  // namespace
}  // namespace velkin::push

/*
 * Checks encoding, hashing, random tokens, byte comparison and UUIDs against known answers and
 * against inputs that must be refused. The table-driven tests share one scheme: a struct describes
 * a case, a parameterised suite runs one body over the rows, and the name field becomes part of
 * the test's name. Random output has no fixed answer, so those tests check its length and form and
 * that repeated draws differ.
 */
#include "core/platform/Crypto.h"

#include <cctype>
#include <set>

#include <gtest/gtest.h>

using namespace velkin::platform;

namespace {

struct CodecCase {
    const char* name;
    std::string bytes;
    std::string standard;
    std::string url;
};

// RFC 4648 section 10, plus bytes whose encodings differ between the two alphabets.
class CryptoCodecTest : public ::testing::TestWithParam<CodecCase> {};

// Runs each row in both directions. The empty text has to decode to an empty value, which is not
// the same as a refusal.
TEST_P(CryptoCodecTest, EncodesAndDecodesBothAlphabets) {
    const auto& c = GetParam();
    EXPECT_EQ(base64Encode(c.bytes), c.standard);
    EXPECT_EQ(base64Decode(c.standard), c.bytes);
    EXPECT_EQ(base64URLEncode(c.bytes), c.url);
    EXPECT_EQ(base64URLDecode(c.url), c.bytes);
}

// The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, the two places where the
// alphabets differ. Names must be unique within a suite and hold only letters, digits and
// underscores, because GoogleTest builds test names from them.
INSTANTIATE_TEST_SUITE_P(RFC4648, CryptoCodecTest, ::testing::Values(
    CodecCase{"Empty", "", "", ""},
    CodecCase{"f", "f", "Zg==", "Zg"},
    CodecCase{"fo", "fo", "Zm8=", "Zm8"},
    CodecCase{"foo", "foo", "Zm9v", "Zm9v"},
    CodecCase{"foob", "foob", "Zm9vYg==", "Zm9vYg"},
    CodecCase{"fooba", "fooba", "Zm9vYmE=", "Zm9vYmE"},
    CodecCase{"foobar", "foobar", "Zm9vYmFy", "Zm9vYmFy"},
    CodecCase{"AlphabetSpecificCharacters", std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
    CodecCase{"NULBytesAndPadding", std::string("\0\0\0\xff", 4), "AAAA/w==", "AAAA_w"}),
    [](const auto& info) { return info.param.name; });

// text is a view and owns nothing; the rows point at string literals, which live for the whole
// run.
struct RefusedText {
    const char* name;
    std::string_view text;
};

class CryptoBase64RefusalTest : public ::testing::TestWithParam<RefusedText> {};

TEST_P(CryptoBase64RefusalTest, StrictDecoderRefuses) {
    EXPECT_FALSE(base64Decode(GetParam().text)) << GetParam().text;
}

// Some rows, such as Z=== and Zm9v*A==, have a length that is a multiple of four, so a length
// check alone would not refuse them. In Zh== the h is 33, binary 100001: its top two bits finish
// the byte and the low four are left over and not zero. Accepting that would give the byte f two
// spellings, Zg== and Zh==.
INSTANTIATE_TEST_SUITE_P(Texts, CryptoBase64RefusalTest, ::testing::Values(
    RefusedText{"PaddingMissing", "Zg"},               // padding missing
    RefusedText{"PaddingShort", "Zg="},                // padding short
    RefusedText{"LengthNotMultipleOfFour", "Zm9"},     // length not a multiple of four
    RefusedText{"NonZeroTrailingBits", "Zh=="},        // non-zero bits after the last byte
    RefusedText{"NonZeroTrailingBitsOnePad", "Zm9="},  // same with one padding character
    RefusedText{"WhiteSpace", "Zm 9v"},                // white space
    RefusedText{"LineBreak", "Zm9v\n"},                // line break
    RefusedText{"PaddingGroupAlone", "Zm9v===="},      // a group of padding alone
    RefusedText{"PaddingInside", "Zg==Zg=="},          // padding inside the text
    RefusedText{"ThreePaddingCharacters", "Z==="},     // three padding characters
    RefusedText{"URLAlphabetHyphen", "Zm-v"},          // base64url alphabet
    RefusedText{"URLAlphabetUnderscore", "Zm_v"},
    RefusedText{"OutsideBothAlphabets", "Zm9v*A=="}),  // outside both alphabets
    [](const auto& info) { return info.param.name; });

class CryptoBase64URLRefusalTest : public ::testing::TestWithParam<RefusedText> {};

TEST_P(CryptoBase64URLRefusalTest, StrictDecoderRefuses) {
    EXPECT_FALSE(base64URLDecode(GetParam().text)) << GetParam().text;
}

// Without padding, the length modulo four tells what the last group holds: two characters give one
// byte, three give two. One character carries only 6 bits, so Z and Zm9vY are refused. In Zm9 the
// 9 is 61, binary 111101, and its two left-over low bits are not zero.
INSTANTIATE_TEST_SUITE_P(Texts, CryptoBase64URLRefusalTest, ::testing::Values(
    RefusedText{"PaddingTwo", "Zg=="},            // padding
    RefusedText{"PaddingOne", "Zm8="},
    RefusedText{"LoneCharacter", "Z"},            // a lone character cannot hold a byte
    RefusedText{"LoneCharacterInLastGroup", "Zm9vY"},
    RefusedText{"NonZeroTrailingBits", "Zh"},     // non-zero bits after the last byte
    RefusedText{"NonZeroTrailingBitsTwoBytes", "Zm9"},
    RefusedText{"StandardAlphabetPlus", "Zm+v"},  // standard alphabet
    RefusedText{"StandardAlphabetSlash", "Zm/v"},
    RefusedText{"WhiteSpace", "Zm9v Yg"}),
    [](const auto& info) { return info.param.name; });

TEST(CryptoTest, SHA256MatchesFIPS180Vectors) {
    EXPECT_EQ(hexLower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexLower(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hexLower(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The explicit length keeps the bytes after the NUL. The digest is 32 raw bytes, not hex, and
    // must cover the whole input; hashing only up to the NUL would give the digest of a.
    EXPECT_EQ(sha256(std::string("a\0b", 3)).size(), 32u);
    EXPECT_NE(sha256(std::string("a\0b", 3)), sha256("a"));
}

TEST(CryptoTest, RandomTokensHold32BytesAndDiffer) {
    auto standard = randomTokenBase64();
    // 32 bytes are ten groups of three plus two bytes: 40 characters, then three more and one
    // padding sign, 44 in all. The URL form below drops the padding and has 43.
    EXPECT_EQ(standard.size(), 44u);
    ASSERT_TRUE(base64Decode(standard));
    EXPECT_EQ(base64Decode(standard)->size(), 32u);

    auto url = randomTokenBase64URL();
    EXPECT_EQ(url.size(), 43u);
    ASSERT_TRUE(base64URLDecode(url));
    EXPECT_EQ(base64URLDecode(url)->size(), 32u);

    EXPECT_NE(randomTokenBase64(), standard);
    EXPECT_EQ(randomBytes(0), "");
}

struct EqualCase {
    const char* name;
    std::string_view a;
    std::string_view b;
    bool equal;
};

class CryptoConstantTimeEqualTest : public ::testing::TestWithParam<EqualCase> {};

TEST_P(CryptoConstantTimeEqualTest, ComparesBytes) {
    const auto& c = GetParam();
    EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// A prefix is not equal to the longer text, in either order. The rows that differ at only the
// first or last byte catch a loop that skips an end, and the NUL row catches a comparison that
// stops at the NUL.
INSTANTIATE_TEST_SUITE_P(Cases, CryptoConstantTimeEqualTest, ::testing::Values(
    EqualCase{"ShorterFirst", "abc", "abcd", false},
    EqualCase{"LongerFirst", "abcd", "abc", false},
    EqualCase{"EmptyAndOne", "", "a", false},
    EqualCase{"Same", "token", "token", true},
    EqualCase{"DifferentSingleByte", "a", "b", false},
    EqualCase{"BothEmpty", "", "", true},
    EqualCase{"DiffersAtFirstByte", "xbcdefgh", "abcdefgh", false},  // differs only at the first byte
    EqualCase{"DiffersAtLastByte", "abcdefgx", "abcdefgh", false},   // differs only at the last byte
    EqualCase{"NULInside", std::string_view("a\0b", 3), std::string_view("a\0c", 3), false}),
    [](const auto& info) { return info.param.name; });

struct UUIDCase {
    const char* name;
    std::string_view text;
    bool valid;
};

class CryptoUUIDParseTest : public ::testing::TestWithParam<UUIDCase> {};

TEST_P(CryptoUUIDParseTest, AcceptsOnlyTheStandardForm) {
    const auto& c = GetParam();
    auto uuid = UUID::parse(c.text);
    ASSERT_EQ(uuid.has_value(), c.valid) << c.text;
    if (uuid) {
        std::string lower(c.text);
        // std::tolower needs a value in the unsigned char range; passing a negative char is
        // undefined behaviour.
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(uuid->lowercase(), lower);
    }
}

// The two wrong groupings still have 36 characters and four hyphens, so only the hyphen positions
// give them away. The rows with a leading space or plus also keep 36 characters; number parsers
// such as strtoul would accept both signs of trouble.
INSTANTIATE_TEST_SUITE_P(Texts, CryptoUUIDParseTest, ::testing::Values(
    UUIDCase{"Lower", "123e4567-e89b-12d3-a456-426614174000", true},
    UUIDCase{"Upper", "123E4567-E89B-12D3-A456-426614174000", true},
    UUIDCase{"MixedCase", "123E4567-e89b-12D3-a456-426614174000", true},
    UUIDCase{"Nil", "00000000-0000-0000-0000-000000000000", true},
    UUIDCase{"NoHyphens", "123e4567e89b12d3a456426614174000", false},             // no hyphens
    UUIDCase{"HyphenMovedToEnd", "123e4567-e89b12d3-a456-426614174000-", false},  // wrong grouping
    UUIDCase{"FirstHyphenEarly", "123e456-7e89b-12d3-a456-426614174000", false},
    UUIDCase{"NonHex", "123e4567-e89b-12d3-a456-42661417400g", false},            // non-hex
    UUIDCase{"Short", "123e4567-e89b-12d3-a456-4266141740", false},               // short
    UUIDCase{"Long", "123e4567-e89b-12d3-a456-4266141740000", false},             // long
    UUIDCase{"Braces", "{123e4567-e89b-12d3-a456-426614174000}", false},
    UUIDCase{"LeadingSpace", " 123e4567-e89b-12d3-a456-42661417400", false},
    UUIDCase{"LeadingPlus", "+23e4567-e89b-12d3-a456-426614174000", false},
    UUIDCase{"Empty", "", false}),
    [](const auto& info) { return info.param.name; });

TEST(CryptoTest, UUIDWritesBothCasesAndRandomIsVersion4) {
    auto uuid = UUID::parse("ABCDEF01-2345-6789-abcd-ef0123456789");
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->lowercase(), "abcdef01-2345-6789-abcd-ef0123456789");
    EXPECT_EQ(uuid->uppercase(), "ABCDEF01-2345-6789-ABCD-EF0123456789");

    std::set<UUID> seen;
    for (int i = 0; i < 32; ++i) {
        auto random = UUID::random();
        auto text = random.lowercase();
        // In the 8-4-4-4-12 form, index 14 opens the third group and holds the version. Index 19
        // opens the fourth and holds the variant, whose top bits 10 allow only 8, 9, a or b.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(UUID::parse(text), random);
        seen.insert(random);
    }
    EXPECT_EQ(seen.size(), 32u);
}

}  // namespace

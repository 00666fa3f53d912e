#include "core/platform/Crypto.h"

#include <cctype>
#include <set>

#include <gtest/gtest.h>

using namespace velkin::platform;

namespace {

struct CodecCase {
    std::string bytes;
    std::string standard;
    std::string url;
};

// RFC 4648 section 10, plus bytes whose encodings differ between the two alphabets.
class CryptoCodecTest : public testing::TestWithParam<CodecCase> {};

TEST_P(CryptoCodecTest, EncodesAndDecodesBothAlphabets) {
    const auto& c = GetParam();
    EXPECT_EQ(base64Encode(c.bytes), c.standard);
    EXPECT_EQ(base64Decode(c.standard), c.bytes);
    EXPECT_EQ(base64URLEncode(c.bytes), c.url);
    EXPECT_EQ(base64URLDecode(c.url), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(RFC4648, CryptoCodecTest, testing::Values(
    CodecCase{"", "", ""},
    CodecCase{"f", "Zg==", "Zg"},
    CodecCase{"fo", "Zm8=", "Zm8"},
    CodecCase{"foo", "Zm9v", "Zm9v"},
    CodecCase{"foob", "Zm9vYg==", "Zm9vYg"},
    CodecCase{"fooba", "Zm9vYmE=", "Zm9vYmE"},
    CodecCase{"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    CodecCase{std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
    CodecCase{std::string("\0\0\0\xff", 4), "AAAA/w==", "AAAA_w"}));

class CryptoBase64RefusalTest : public testing::TestWithParam<std::string_view> {};

TEST_P(CryptoBase64RefusalTest, StrictDecoderRefuses) {
    EXPECT_FALSE(base64Decode(GetParam())) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Texts, CryptoBase64RefusalTest, testing::Values(
    "Zg",           // padding missing
    "Zg=",          // padding short
    "Zm9",          // length not a multiple of four
    "Zh==",         // non-zero bits after the last byte
    "Zm9=",         // same with one padding character
    "Zm 9v",        // white space
    "Zm9v\n",       // line break
    "Zm9v====",     // a group of padding alone
    "Zg==Zg==",     // padding inside the text
    "Z===",         // three padding characters
    "Zm-v",         // base64url alphabet
    "Zm_v",
    "Zm9v*A=="));   // outside both alphabets

class CryptoBase64URLRefusalTest : public testing::TestWithParam<std::string_view> {};

TEST_P(CryptoBase64URLRefusalTest, StrictDecoderRefuses) {
    EXPECT_FALSE(base64URLDecode(GetParam())) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Texts, CryptoBase64URLRefusalTest, testing::Values(
    "Zg==",     // padding
    "Zm8=",
    "Z",        // a lone character cannot hold a byte
    "Zm9vY",
    "Zh",       // non-zero bits after the last byte
    "Zm9",
    "Zm+v",     // standard alphabet
    "Zm/v",
    "Zm9v Yg"));

TEST(CryptoTest, SHA256MatchesFIPS180Vectors) {
    EXPECT_EQ(hexLower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexLower(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hexLower(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256(std::string("a\0b", 3)).size(), 32u);
    EXPECT_NE(sha256(std::string("a\0b", 3)), sha256("a"));
}

TEST(CryptoTest, RandomTokensHold32BytesAndDiffer) {
    auto standard = randomTokenBase64();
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
    std::string_view a;
    std::string_view b;
    bool equal;
};

class CryptoConstantTimeEqualTest : public testing::TestWithParam<EqualCase> {};

TEST_P(CryptoConstantTimeEqualTest, ComparesBytes) {
    const auto& c = GetParam();
    EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

INSTANTIATE_TEST_SUITE_P(Cases, CryptoConstantTimeEqualTest, testing::Values(
    EqualCase{"abc", "abcd", false},
    EqualCase{"abcd", "abc", false},
    EqualCase{"", "a", false},
    EqualCase{"token", "token", true},
    EqualCase{"a", "b", false},
    EqualCase{"", "", true},
    EqualCase{"xbcdefgh", "abcdefgh", false},  // differs only at the first byte
    EqualCase{"abcdefgx", "abcdefgh", false},  // differs only at the last byte
    EqualCase{std::string_view("a\0b", 3), std::string_view("a\0c", 3), false}));

struct UUIDCase {
    std::string_view text;
    bool valid;
};

class CryptoUUIDParseTest : public testing::TestWithParam<UUIDCase> {};

TEST_P(CryptoUUIDParseTest, AcceptsOnlyTheStandardForm) {
    const auto& c = GetParam();
    auto uuid = UUID::parse(c.text);
    ASSERT_EQ(uuid.has_value(), c.valid) << c.text;
    if (uuid) {
        std::string lower(c.text);
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(uuid->lowercase(), lower);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, CryptoUUIDParseTest, testing::Values(
    UUIDCase{"123e4567-e89b-12d3-a456-426614174000", true},
    UUIDCase{"123E4567-E89B-12D3-A456-426614174000", true},
    UUIDCase{"123E4567-e89b-12D3-a456-426614174000", true},
    UUIDCase{"00000000-0000-0000-0000-000000000000", true},
    UUIDCase{"123e4567e89b12d3a456426614174000", false},      // no hyphens
    UUIDCase{"123e4567-e89b12d3-a456-426614174000-", false},  // wrong grouping
    UUIDCase{"123e456-7e89b-12d3-a456-426614174000", false},
    UUIDCase{"123e4567-e89b-12d3-a456-42661417400g", false},  // non-hex
    UUIDCase{"123e4567-e89b-12d3-a456-4266141740", false},    // short
    UUIDCase{"123e4567-e89b-12d3-a456-4266141740000", false}, // long
    UUIDCase{"{123e4567-e89b-12d3-a456-426614174000}", false},
    UUIDCase{" 123e4567-e89b-12d3-a456-42661417400", false},
    UUIDCase{"+23e4567-e89b-12d3-a456-426614174000", false},
    UUIDCase{"", false}));

TEST(CryptoTest, UUIDWritesBothCasesAndRandomIsVersion4) {
    auto uuid = UUID::parse("ABCDEF01-2345-6789-abcd-ef0123456789");
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->lowercase(), "abcdef01-2345-6789-abcd-ef0123456789");
    EXPECT_EQ(uuid->uppercase(), "ABCDEF01-2345-6789-ABCD-EF0123456789");

    std::set<UUID> seen;
    for (int i = 0; i < 32; ++i) {
        auto random = UUID::random();
        auto text = random.lowercase();
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(UUID::parse(text), random);
        seen.insert(random);
    }
    EXPECT_EQ(seen.size(), 32u);
}

}  // namespace

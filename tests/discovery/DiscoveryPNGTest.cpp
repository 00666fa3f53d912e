/*
 * Builds small PNG files byte by byte and checks which of them DiscoveryPNG::dataURL turns into a
 * data URL. The helpers nest: chunk frames data, header fills an IHDR through it, and png joins
 * the signature, a header, the middle chunks and an end. The table varies size, pixel format,
 * chunk order and total length around an acceptable image. A separate test decodes the returned
 * URL and compares it with the input.
 */
#include "core/discovery/DiscoveryPNG.h"

#include <gtest/gtest.h>

#include "core/platform/Crypto.h"

namespace velkin::discovery {
namespace {

std::string chunk(const std::string& type, const std::string& data) {
    std::string out;
    const auto length = static_cast<std::uint32_t>(data.size());
    // Chunk lengths are big-endian: 4 data bytes are written as 00 00 00 04.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
    out += type + data + std::string("\x12\x34\x56\x78", 4);  // CRCs are not checked
    return out;
}

std::string header(std::uint32_t width, std::uint32_t height, int depth = 8, int colourType = 6, int interlace = 0) {
    std::string data;
    for (auto value : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>((value >> shift) & 0xFF);
    data += static_cast<char>(depth);
    data += static_cast<char>(colourType);
    // Compression and filter method, for which PNG defines only 0.
    data += '\0';
    data += '\0';
    data += static_cast<char>(interlace);
    return chunk("IHDR", data);
}

const std::string signature("\x89PNG\r\n\x1a\n", 8);

std::string png(const std::string& ihdr, const std::string& middle = chunk("IDAT", "data"),
                const std::string& end = chunk("IEND", "")) {
    return signature + ihdr + middle + end;
}

struct PNGCase {
    std::string name;
    std::string data;
    bool accepted;
};

class DiscoveryPNGTest : public ::testing::TestWithParam<PNGCase> {};

TEST_P(DiscoveryPNGTest, AcceptsOnlySmallStillWellFormedImages) {
    const auto& c = GetParam();
    EXPECT_EQ(DiscoveryPNG::dataURL(c.data).has_value(), c.accepted);
}

// An image of exactly total bytes. Signature and IHDR take 33 bytes, the other framing 24, so
// 65536 leaves 65479 bytes of image data. A total below 57 would wrap the unsigned subtraction.
std::string padded(std::size_t total) {
    const auto base = png(header(16, 16), "", "");
    const auto fixed = base.size() + 12 + 12;  // IDAT framing and IEND
    return png(header(16, 16), chunk("IDAT", std::string(total - fixed, 'x')));
}

// The limits are tested from both sides: 256 against 257 pixels, 65536 against 65537 bytes.
// LengthPastTheEnd announces 0x00010000 bytes with none following. Row names become test names, so
// they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Images, DiscoveryPNGTest,
    ::testing::ValuesIn(std::vector<PNGCase>{
        {"Truecolour256", png(header(256, 256)), true},
        {"Wide257", png(header(257, 256)), false},
        {"ZeroHigh", png(header(16, 0)), false},
        {"IndexedDepth16", png(header(16, 16, 16, 3)), false},
        {"TruecolourDepth4", png(header(16, 16, 4, 2)), false},
        {"ColourType5", png(header(16, 16, 8, 5)), false},
        {"GreyscaleDepth1", png(header(16, 16, 1, 0)), true},
        {"Adam7", png(header(16, 16, 8, 6, 1)), true},
        {"Interlace2", png(header(16, 16, 8, 6, 2)), false},
        {"Animated", png(header(16, 16), chunk("acTL", std::string(8, '\0')) + chunk("IDAT", "d")), false},
        {"PaletteAndText", png(header(16, 16, 8, 3), chunk("PLTE", "abc") + chunk("tEXt", "k\0v") + chunk("IDAT", "d")),
         true},
        {"BytesAfterEnd", png(header(16, 16)) + "x", false},
        {"NoEnd", png(header(16, 16), chunk("IDAT", "d"), ""), false},
        {"EndWithData", png(header(16, 16), chunk("IDAT", "d"), chunk("IEND", "x")), false},
        {"NoImageData", png(header(16, 16), ""), false},
        {"SecondHeader", png(header(16, 16), header(16, 16) + chunk("IDAT", "d")), false},
        {"LengthPastTheEnd", signature + header(16, 16) + std::string("\x00\x01\x00\x00IDAT", 8), false},
        {"SignatureOnly", signature, false},
        {"Empty", "", false},
        {"NotAPNG", "GIF89a", false},
        {"Exactly64KiB", padded(65536), true},
        {"OneByteMore", padded(65537), false}}),
    [](const auto& info) { return info.param.name; });

TEST(DiscoveryPNGTest, GivesADataURLOfTheUnchangedBytes) {
    const auto image = png(header(1, 1));
    auto url = DiscoveryPNG::dataURL(image);
    ASSERT_TRUE(url);
    ASSERT_TRUE(url->starts_with("data:image/png;base64,"));
    // The prefix "data:image/png;base64," is 22 characters long.
    EXPECT_EQ(platform::base64Decode(url->substr(22)), image);
}

}  // namespace
}  // namespace velkin::discovery

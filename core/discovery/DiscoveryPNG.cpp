/*
 * Accepts a PNG by walking its chunk list and, if it passes, returns the whole input as a Base64
 * data URL. The walk starts behind the signature and demands IHDR first and exactly once, at least
 * one IDAT, and an IEND that ends the input. Pixel data and unfamiliar chunks are stepped over by
 * their length, without a look at their content.
 */
#include "core/discovery/DiscoveryPNG.h"

#include <cstdint>

#include <algorithm>

#include <openssl/evp.h>

namespace velkin::discovery {

namespace {

constexpr std::string_view pngSignature("\x89PNG\r\n\x1a\n", 8);

std::uint32_t bigEndian32(std::string_view data, std::size_t at) {
    std::uint32_t value = 0;
    // The cast keeps a byte such as 0x89 from being sign-extended where char is signed, which
    // would overwrite the higher bytes.
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(data[at + i]);
    return value;
}

// The pairs of colour type and bit depth a PNG image may use.
bool allowedDepth(unsigned colourType, unsigned depth) {
    switch (colourType) {
        case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case 2:
        case 4:
        case 6: return depth == 8 || depth == 16;
        default: return false;
    }
}

// Needs all 13 IHDR bytes: width at 0, height at 4, then bit depth, colour type, compression,
// filter and interlace at 8 to 12.
bool acceptableHeader(std::string_view header) {
    const auto width = bigEndian32(header, 0), height = bigEndian32(header, 4);
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(header[i]); };
    return width >= 1 && width <= DiscoveryPNG::maximumSide && height >= 1 && height <= DiscoveryPNG::maximumSide &&
           allowedDepth(byte(9), byte(8)) && byte(10) == 0 && byte(11) == 0 && byte(12) <= 1;
}

bool acceptablePNG(std::string_view data) {
    if (data.size() > DiscoveryPNG::maximumBytes || !data.starts_with(pngSignature)) return false;
    bool first = true, sawData = false;
    for (std::size_t at = pngSignature.size();;) {
        const auto remaining = data.size() - at;
        // A chunk spends 12 bytes besides its data: length, type and checksum, four each. Testing
        // this first keeps remaining - 12 below from wrapping round.
        if (remaining < 12) return false;
        const auto length = bigEndian32(data, at);
        if (length > remaining - 12) return false;
        const auto type = data.substr(at + 4, 4);
        if (first) {
            if (type != "IHDR" || length != 13 || !acceptableHeader(data.substr(at + 8, 13))) return false;
            first = false;
        } else if (type == "IHDR") {
            return false;
        }
        if (type == "acTL" || type == "fcTL" || type == "fdAT") return false;  // animation
        sawData |= type == "IDAT";
        // IHDR at 8 with length 13 leads to 33. The step is at least 12 and, as length is at most
        // remaining - 12, never passes the end, so the loop terminates.
        const auto next = at + length + 12;
        if (type == "IEND") return length == 0 && sawData && next == data.size();
        at = next;
    }
}

}  // namespace

std::optional<std::string> DiscoveryPNG::dataURL(std::string_view data) {
    if (!acceptablePNG(data)) return std::nullopt;
    // Encoded in place behind the prefix: an icon's URL is about 87 KB, not worth a copy.
    constexpr std::string_view prefix = "data:image/png;base64,";
    // Base64 writes four characters for each started group of three bytes: 65536 bytes make 21846
    // groups and 87384 characters.
    std::string url(prefix.size() + (data.size() + 2) / 3 * 4, '\0');
    std::copy(prefix.begin(), prefix.end(), url.begin());
    // Standard alphabet, "=" padding, no line breaks; the terminating zero it adds lands on
    // the string's own terminator.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(url.data() + prefix.size()),
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    return url;
}

}  // namespace velkin::discovery

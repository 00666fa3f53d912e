#pragma once
// Byte-level UTF-8 stepping for the formatting and highlight hot paths, which walk every
// incoming line once without first copying it into scalars. A byte that starts no valid
// sequence reads as one U+FFFD, as the platform decoder would give it.

#include <cstddef>
#include <string_view>

namespace velkin::model::textscan {

struct Scalar {
    char32_t value = 0xFFFD;
    std::size_t length = 1;  // bytes used
};

inline bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The scalar that starts at byte `at` (which must lie inside the text).
inline Scalar decodeAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if (lead >= 0xC2 && lead <= 0xDF) { length = 2; value = lead & 0x1F; minimum = 0x80; }
    else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; value = lead & 0x0F; minimum = 0x800; }
    else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; value = lead & 0x07; minimum = 0x10000; }
    else return {};
    if (at + length > text.size()) return {};
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(at + i);
        if (!isContinuation(next)) return {};
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
    return {value, length};
}

// The scalar that ends just before byte `end` (which must be greater than zero).
inline Scalar decodeBefore(std::string_view text, std::size_t end) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && isContinuation(static_cast<unsigned char>(text[start])))
        --start;
    const Scalar scalar = decodeAt(text, start);
    if (start + scalar.length != end) return {};
    return scalar;
}

inline bool isASCII(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

inline std::size_t scalarCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) {
        const auto byte = static_cast<unsigned char>(text[at]);
        at += byte < 0x80 ? 1 : decodeAt(text, at).length;
    }
    return count;
}

}  // namespace velkin::model::textscan

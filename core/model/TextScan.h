#pragma once
// Byte-level UTF-8 stepping for the formatting and highlight hot paths, which walk every
// incoming line once without first copying it into scalars.

#include <cstddef>
#include <string_view>

namespace velkin::model::textscan {

struct Scalar {
    char32_t value = 0xFFFD;
    std::size_t length = 1;  // bytes used
};

inline bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The scalar that starts at byte `at` (which must lie inside the text). Ranges follow the
// well-formed UTF-8 table; an invalid sequence covers its longest valid prefix (at least one
// byte), as the platform decoder substitutes it, so both agree on scalar positions.
inline Scalar decodeAt(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return {lead, 1};
    std::size_t need;
    char32_t value;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {};
    }
    std::size_t length = 1;
    for (std::size_t k = 0; k < need; ++k, ++length) {
        if (at + length >= text.size()) return {0xFFFD, length};
        const unsigned char next = byte(at + length);
        if (next < (k == 0 ? low : 0x80) || next > (k == 0 ? high : 0xBF)) return {0xFFFD, length};
        value = (value << 6) | (next & 0x3F);
    }
    return {value, length};
}

inline bool isASCII(std::string_view text) {
    unsigned char seen = 0;  // no early exit, so that the loop vectorises
    for (unsigned char c : text) seen |= c;
    return seen < 0x80;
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

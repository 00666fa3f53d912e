#include "core/irc/IRCLineDecoder.h"

#include <algorithm>

namespace velkin::irc {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool isContinuation(unsigned char c, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return c >= low && c <= high;
}

// Length of the well-formed sequence a lead byte starts and the range its second byte must
// fall in (Unicode Table 3-7); 0 for a byte that cannot start a sequence.
struct LeadShape {
    std::size_t length;
    unsigned char low;
    unsigned char high;
};

LeadShape shapeOf(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

std::string repairUTF8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            text += bytes[i++];
            continue;
        }
        const LeadShape shape = shapeOf(lead);
        if (shape.length == 0) {
            text += replacement;
            ++i;
            continue;
        }
        // Accept bytes while they continue the sequence; a break ends the maximal subpart,
        // and the byte that broke it starts afresh.
        std::size_t j = i + 1;
        while (j < bytes.size() && j < i + shape.length) {
            const auto c = static_cast<unsigned char>(bytes[j]);
            const bool fits = j == i + 1 ? isContinuation(c, shape.low, shape.high) : isContinuation(c);
            if (!fits) break;
            ++j;
        }
        if (j == i + shape.length) text.append(bytes.substr(i, shape.length));
        else text += replacement;
        i = j;
    }
    return text;
}

void IRCLineDecoder::append(std::string_view bytes) {
    if (start > 0) {
        buffer.erase(0, start);
        start = 0;
    }
    buffer.append(bytes);
}

Result<std::optional<std::string>> IRCLineDecoder::next() {
    const std::string_view readable = std::string_view(buffer).substr(start);
    // Only the first maximumLineBytes + 1 bytes can hold an acceptable LF.
    const std::string_view window = readable.substr(0, maximumLineBytes + 1);
    const std::size_t lf = window.find('\n');
    if (lf == std::string_view::npos) {
        if (readable.size() <= maximumLineBytes) return std::optional<std::string>();
        buffer.clear();
        start = 0;
        return APIError{400, "IRC server sent an oversized line."};
    }
    std::string_view line = readable.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string text = repairUTF8(line);
    start += lf + 1;
    if (start == buffer.size()) {
        buffer.clear();
        start = 0;
    }
    return std::optional<std::string>(std::move(text));
}

}  // namespace velkin::irc

#include "core/model/IRCFormatting.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "core/model/TextScan.h"
#include "core/platform/Unicode.h"

namespace velkin::model::IRCFormatting {

namespace {

using textscan::decodeAt;

constexpr std::string_view actionPrefix{"\x01" "ACTION ", 8};

// The nine formatting codes; every other scalar, other control characters included, is text.
constexpr unsigned char boldCode = 0x02;
constexpr unsigned char colorCode = 0x03;
constexpr unsigned char hexColorCode = 0x04;
constexpr unsigned char resetCode = 0x0F;
constexpr unsigned char monospaceCode = 0x11;
constexpr unsigned char reverseCode = 0x16;
constexpr unsigned char italicCode = 0x1D;
constexpr unsigned char strikethroughCode = 0x1E;
constexpr unsigned char underlineCode = 0x1F;

constexpr std::array<bool, 0x20> codeTable = [] {
    std::array<bool, 0x20> table{};
    for (unsigned char code : {boldCode, colorCode, hexColorCode, resetCode, monospaceCode,
                               reverseCode, italicCode, strikethroughCode, underlineCode})
        table[code] = true;
    return table;
}();

inline bool isCode(unsigned char byte) { return byte < 0x20 && codeTable[byte]; }

// The first byte from `at` on that is a formatting code, or the text's size. Codes are all
// below 0x20, which ordinary text almost never holds, so eight bytes are tested at once
// for any byte below 0x20 and only such words are looked at byte by byte.
std::size_t findCode(std::string_view text, std::size_t at) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    while (at + 8 <= text.size()) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        if (((word - 0x20 * ones) & ~word & highs) != 0) break;
        at += 8;
    }
    for (; at < text.size(); ++at)
        if (isCode(static_cast<unsigned char>(text[at]))) return at;
    return text.size();
}

std::size_t countCodes(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t at = findCode(text, 0); at < text.size(); at = findCode(text, at + 1)) ++count;
    return count;
}

// The 99-colour table of the common IRC formatting conventions: 0-15 the classic colours,
// 16-87 six rows of twelve hues from darkest to lightest, 88-98 greys from black to white.
constexpr std::array<std::string_view, 99> palette = {
    "#FFFFFF", "#000000", "#00007F", "#009300", "#FF0000", "#7F0000", "#9C009C", "#FC7F00",
    "#FFFF00", "#00FC00", "#009393", "#00FFFF", "#0000FC", "#FF00FF", "#7F7F7F", "#D2D2D2",
    "#470000", "#472100", "#474700", "#324700", "#004700", "#00472C", "#004747", "#002747",
    "#000047", "#2E0047", "#470047", "#47002A", "#740000", "#743A00", "#747400", "#517400",
    "#007400", "#007449", "#007474", "#004074", "#000074", "#4B0074", "#740074", "#740045",
    "#B50000", "#B56300", "#B5B500", "#7DB500", "#00B500", "#00B571", "#00B5B5", "#0063B5",
    "#0000B5", "#7500B5", "#B500B5", "#B5006B", "#FF0000", "#FF8C00", "#FFFF00", "#B2FF00",
    "#00FF00", "#00FFA0", "#00FFFF", "#008CFF", "#0000FF", "#A500FF", "#FF00FF", "#FF0098",
    "#FF5959", "#FFB459", "#FFFF71", "#CFFF60", "#6FFF6F", "#65FFC9", "#6DFFFF", "#59B4FF",
    "#5959FF", "#C459FF", "#FF66FF", "#FF59BC", "#FF9C9C", "#FFD39C", "#FFFF9C", "#E2FF9C",
    "#9CFF9C", "#9CFFDB", "#9CFFFF", "#9CD3FF", "#9C9CFF", "#DC9CFF", "#FF9CFF", "#FF94D3",
    "#000000", "#131313", "#282828", "#363636", "#4D4D4D", "#656565", "#818181", "#9F9F9F",
    "#BCBCBC", "#E2E2E2", "#FFFFFF",
};

// Number 99 means the default colour: it clears the colour it is given for.
constexpr int defaultColor = 99;

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isHexDigit(unsigned char c) {
    return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// One colour read after a colour code: its length, and either a palette number (99 for the
// default colour) or, for a hexadecimal colour, its six digits.
struct ColorRead {
    std::size_t length = 0;
    int number = -1;
    std::string_view hexDigits;

    std::optional<std::string> color() const {
        if (number == defaultColor) return std::nullopt;
        if (number >= 0) return std::string(palette[static_cast<std::size_t>(number)]);
        std::string text = "#";
        for (unsigned char c : hexDigits)
            text.push_back(static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c));
        return text;
    }
};

std::optional<ColorRead> readColor(std::string_view text, std::size_t at, bool hexadecimal) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (hexadecimal) {
        // Fewer than six digits are never taken.
        if (text.size() - at < 6) return std::nullopt;
        for (std::size_t i = at; i < at + 6; ++i)
            if (!isHexDigit(byte(i))) return std::nullopt;
        return ColorRead{6, -1, text.substr(at, 6)};
    }
    if (at >= text.size() || !isDigit(byte(at))) return std::nullopt;
    int number = byte(at) - '0';
    // At most two digits: a third one stays text.
    if (at + 1 < text.size() && isDigit(byte(at + 1))) return ColorRead{2, number * 10 + byte(at + 1) - '0', {}};
    return ColorRead{1, number, {}};
}

// Applies a colour code whose arguments start at `at`; gives the position after what it used.
std::size_t applyColor(std::string_view text, std::size_t at, bool hexadecimal,
                       MessageTextStyle& style) {
    const auto first = readColor(text, at, hexadecimal);
    if (!first) {
        // A bare colour code clears both colours.
        style.foreground.reset();
        style.background.reset();
        return at;
    }
    style.foreground = first->color();
    at += first->length;
    if (at < text.size() && text[at] == ',') {
        // Without a colour after it the comma is ordinary text and the background stays.
        if (const auto second = readColor(text, at + 1, hexadecimal)) {
            style.background = second->color();
            at += 1 + second->length;
        }
    }
    return at;
}

// Applies the code at `at`; gives the position after the code and its arguments.
std::size_t applyCode(std::string_view text, std::size_t at, MessageTextStyle& style) {
    switch (static_cast<unsigned char>(text[at])) {
        case boldCode: style.bold = !style.bold; break;
        case colorCode: return applyColor(text, at + 1, false, style);
        case hexColorCode: return applyColor(text, at + 1, true, style);
        case resetCode: style = MessageTextStyle{}; break;
        case monospaceCode: style.monospace = !style.monospace; break;
        case reverseCode: style.reverse = !style.reverse; break;
        case italicCode: style.italic = !style.italic; break;
        case strikethroughCode: style.strikethrough = !style.strikethrough; break;
        case underlineCode: style.underline = !style.underline; break;
    }
    return at + 1;
}

inline bool isBoxOrBlock(char32_t c) { return c >= 0x2500 && c <= 0x259F; }

// Box drawing and block elements are U+2500 to U+259F: E2 94 80 to E2 96 9F in UTF-8.
std::size_t countBoxes(std::string_view text) {
    std::size_t count = 0;
    const char* data = text.data();
    const char* end = data + text.size();
    while (const void* found = std::memchr(data, 0xE2, static_cast<std::size_t>(end - data))) {
        const char* at = static_cast<const char*>(found);
        if (end - at >= 3) {
            const auto second = static_cast<unsigned char>(at[1]);
            const auto third = static_cast<unsigned char>(at[2]);
            if (textscan::isContinuation(third) &&
                (second == 0x94 || second == 0x95 || (second == 0x96 && third <= 0x9F)))
                ++count;
        }
        data = at + 1;
    }
    return count;
}

inline bool isBlank(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return platform::unicode::isWhitespaceOrLineBreak(c);
}

// A drawing of box and block characters: more than seven of them, making up at least 60
// per cent of the scalars that are not white space or line breaks.
bool denseArt(std::string_view text) {
    const std::size_t boxes = countBoxes(text);
    if (boxes <= 7) return false;
    std::size_t nonBlank = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto scalar = decodeAt(text, at);
        at += scalar.length;
        if (isBoxOrBlock(scalar.value) || !isBlank(scalar.value)) ++nonBlank;
    }
    return 5 * boxes >= 3 * nonBlank;
}

// A colour painting: more than seven spaces on reversed or background-coloured runs,
// making up at least 60 per cent of all scalars.
bool paintedSpaces(std::size_t painted, std::string_view plainText) {
    if (painted <= 7) return false;
    return 5 * painted >= 3 * textscan::scalarCount(plainText);
}

// One walk over the text: codes change the style, everything between them is visible text.
// With `BuildRuns` false only the plain text is collected.
template <bool BuildRuns>
struct Walk {
    std::string plainText;
    std::vector<MessageFormattingRun> runs;
    std::size_t paintedSpaces = 0;
    bool allMonospace = true;

    void run(std::string_view text, std::size_t codes) {
        plainText.reserve(text.size());
        // Each code starts at most one run; the cap keeps a hostile line from reserving much.
        if constexpr (BuildRuns) runs.reserve(std::min<std::size_t>(codes + 1, 64));
        MessageTextStyle style;
        std::size_t pending = 0;
        for (std::size_t at = findCode(text, 0); at < text.size(); at = findCode(text, pending)) {
            flush(text.substr(pending, at - pending), style);
            pending = applyCode(text, at, style);
        }
        flush(text.substr(pending), style);
    }

    void flush(std::string_view segment, const MessageTextStyle& style) {
        if (segment.empty()) return;
        plainText.append(segment);
        if constexpr (BuildRuns) {
            appendRun(runs, segment, style, false);
            if (!style.monospace) allMonospace = false;
            if (style.reverse || style.background) {
                for (char c : segment) paintedSpaces += c == ' ';
            }
        }
    }
};

}  // namespace

std::string_view withoutActionWrapper(std::string_view text) {
    if (text.size() > actionPrefix.size() && text.starts_with(actionPrefix) && text.back() == '\x01')
        return text.substr(actionPrefix.size(), text.size() - actionPrefix.size() - 1);
    return text;
}

std::optional<MessageFormatting> parse(std::string_view text, Preformatted preformatted,
                                       Prepared prepared) {
    const bool given = preformatted == Preformatted::yes;
    if (!given && prepared == Prepared::no) text = withoutActionWrapper(text);
    const std::size_t codes = countCodes(text);
    if (!given && prepared == Prepared::no && codes == 0 && !denseArt(text)) return std::nullopt;

    Walk<true> walk;
    walk.run(text, codes);

    MessageFormatting formatting;
    const bool drawing = given || denseArt(walk.plainText) ||
                         paintedSpaces(walk.paintedSpaces, walk.plainText) ||
                         (!walk.runs.empty() && walk.allMonospace);
    if (drawing) formatting.layout = MessageFormatting::Layout::preformatted;
    formatting.plainText = std::move(walk.plainText);
    formatting.runs = std::move(walk.runs);
    return formatting;
}

std::string plainText(std::string_view text) {
    const std::size_t codes = countCodes(text);
    if (codes == 0) return std::string(text);
    Walk<false> walk;
    walk.run(text, codes);
    return std::move(walk.plainText);
}

}  // namespace velkin::model::IRCFormatting

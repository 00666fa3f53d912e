#include "core/model/ASCIIArtwork.h"

#include <array>
#include <chrono>
#include <string_view>

#include "core/model/TextScan.h"
#include "core/platform/Time.h"
#include "core/platform/Unicode.h"
#include "core/platform/ASCII.h"

namespace velkin::model::ASCIIArtwork {

namespace {

namespace unicode = platform::unicode;

constexpr std::array<bool, 128> asciiSet(std::string_view members) {
    std::array<bool, 128> set{};
    for (char c : members) set[static_cast<unsigned char>(c)] = true;
    return set;
}

// Stroke characters: the punctuation drawings are made of.
constexpr auto strokes = asciiSet("/\\|_()[]{}<>-=+~^.,:;'\"`*#@%&");
// Upright strokes: slashes, bar, brackets of every kind and the circumflex.
constexpr auto upright = asciiSet("/\\|()[]{}<>^");


// Whether the scalar at `at` is white space (the regular-expression class \s), and its length.
std::size_t whiteSpaceAt(std::string_view text, std::size_t at) {
    const auto scalar = textscan::decodeAt(text, at);
    return unicode::isWhitespaceOrLineBreak(scalar.value) ? scalar.length : 0;
}

// A JSON-style key at a quote: a quote, an identifier, a quote, optional white space, a colon.
bool quotedKeyAt(std::string_view text, std::size_t at) {
    const auto isQuote = [](char c) { return c == '"' || c == '\''; };
    if (!isQuote(text[at])) return false;
    std::size_t i = at + 1;
    if (i >= text.size() || !(platform::ascii::isLetter(text[i]) || text[i] == '_')) return false;
    ++i;
    // The identifier holds no quote, so the greedy run must end right at the closing one.
    while (i < text.size() && (platform::ascii::isLetter(text[i]) || platform::ascii::isDigit(text[i]) || text[i] == '_' || text[i] == '-')) ++i;
    if (i >= text.size() || !isQuote(text[i])) return false;
    ++i;
    while (i < text.size()) {
        const std::size_t space = whiteSpaceAt(text, i);
        if (space == 0) break;
        i += space;
    }
    return i < text.size() && text[i] == ':';
}

// Prose: a run of three ASCII letters, or a quoted identifier followed by a colon.
bool looksLikeProse(std::string_view text) {
    std::size_t letters = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        letters = platform::ascii::isLetter(text[at]) ? letters + 1 : 0;
        if (letters >= 3 || quotedKeyAt(text, at)) return true;
    }
    return false;
}

// The examined text with spaces removed at both ends consists only of "-", "+", "=" and
// U+0020 between a "+" at each end.
bool isTableRule(std::u32string_view trimmed) {
    if (trimmed.size() < 4 || trimmed.front() != U'+' || trimmed.back() != U'+') return false;
    for (char32_t c : trimmed)
        if (c != U'-' && c != U'+' && c != U'=' && c != U' ') return false;
    return true;
}

std::u32string_view trimSpaces(std::u32string_view scalars) {
    while (!scalars.empty() && unicode::isSpace(scalars.front())) scalars.remove_prefix(1);
    while (!scalars.empty() && unicode::isSpace(scalars.back())) scalars.remove_suffix(1);
    return scalars;
}

std::optional<Evidence> classify(std::string_view text) {
    const std::u32string scalars = unicode::scalars(text);
    for (char32_t c : scalars)
        if (unicode::isLineBreak(c)) return std::nullopt;

    std::size_t visible = 0;      // V: the scalars that are not spaces
    std::size_t strokeCount = 0;  // S: the visible stroke characters
    std::array<bool, 128> seenStroke{};
    std::size_t distinctStrokes = 0;
    bool anyUpright = false;
    bool doubleSpace = false;
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const char32_t c = scalars[i];
        if (unicode::isSpace(c)) {
            doubleSpace = doubleSpace || (i > 0 && unicode::isSpace(scalars[i - 1]));
            continue;
        }
        if (c > 0x7F) return std::nullopt;  // drawings are plain ASCII
        ++visible;
        if (!strokes[c]) continue;
        ++strokeCount;
        anyUpright = anyUpright || upright[c];
        if (!seenStroke[c]) {
            seenStroke[c] = true;
            ++distinctStrokes;
        }
    }
    if (visible == 0) return Evidence::blank;

    const std::u32string_view trimmed = trimSpaces(scalars);
    // Every visible scalar is ASCII and there are no line breaks, so each scalar of the
    // trimmed text is one character.
    if (trimmed.size() >= 5 && trimmed.front() == U'|' && trimmed.back() == U'|') return Evidence::structured;
    if (isTableRule(trimmed)) return Evidence::structured;

    if (strokeCount == 0 || 2 * strokeCount < visible) return std::nullopt;
    if (text.find("://") != std::string_view::npos) return std::nullopt;  // a link
    if (trimmed.back() == U';') return std::nullopt;                      // a line of code
    if (looksLikeProse(text)) return std::nullopt;

    const bool spaced = visible < scalars.size();
    if (anyUpright) {
        if (visible <= 3) return spaced ? Evidence::structured : Evidence::supporting;
        if (spaced || distinctStrokes >= 2) return Evidence::structured;
        return Evidence::supporting;
    }
    if (visible <= 3 || strokeCount < 8) return Evidence::supporting;
    if (doubleSpace && distinctStrokes >= 2) return Evidence::structured;
    return Evidence::supporting;
}

bool sameArtworkText(std::string_view a, std::string_view b) {
    return a == b || (!(textscan::isASCII(a) && textscan::isASCII(b)) && unicode::canonicallyEqual(a, b));
}

bool isNotice(const ChatMessage& message) { return message.kind == MessageKind::notice; }

bool sameSpeaker(const ChatMessage& a, const ChatMessage& b) {
    return a.outgoing == b.outgoing && isNotice(a) == isNotice(b) && sameArtworkText(a.sender, b.sender);
}

bool withinSeconds(const std::optional<platform::WallTime>& earlier,
                   const std::optional<platform::WallTime>& later) {
    if (!earlier || !later) return false;
    const auto gap = *later - *earlier;
    return gap >= std::chrono::seconds(0) && gap <= std::chrono::seconds(5);
}

}  // namespace

std::optional<Evidence> evidence(const ChatMessage& message) {
    if (message.activity) return std::nullopt;
    if (message.text.starts_with('\x01')) return std::nullopt;  // a CTCP line
    if (message.formatting) {
        if (message.formatting->layout == MessageFormatting::Layout::preformatted) return Evidence::structured;
        return classify(message.formatting->plainText);
    }
    return classify(message.text);
}

std::set<std::int64_t> promotedIDs(std::span<const ChatMessage> messages) {
    std::set<std::int64_t> promoted;
    if (messages.size() < 3) return promoted;
    std::vector<std::optional<Evidence>> evidences;
    std::vector<std::optional<platform::WallTime>> times;
    evidences.reserve(messages.size());
    times.reserve(messages.size());
    for (const auto& message : messages) {
        evidences.push_back(evidence(message));
        times.push_back(platform::parseMessageTime(message.time));
    }
    for (std::size_t i = 2; i < messages.size(); ++i) {
        const auto &ea = evidences[i - 2], &eb = evidences[i - 1], &ec = evidences[i];
        if (!ea || !eb || !ec) continue;
        if (*ea == Evidence::blank || *ec == Evidence::blank) continue;
        const int structured = (*ea == Evidence::structured) + (*eb == Evidence::structured) +
                               (*ec == Evidence::structured);
        if (structured < 2) continue;
        const auto &a = messages[i - 2], &b = messages[i - 1], &c = messages[i];
        if (!sameSpeaker(a, b) || !sameSpeaker(b, c)) continue;
        if (!withinSeconds(times[i - 2], times[i - 1]) || !withinSeconds(times[i - 1], times[i])) continue;
        promoted.insert({a.id, b.id, c.id});
    }
    return promoted;
}

}  // namespace velkin::model::ASCIIArtwork

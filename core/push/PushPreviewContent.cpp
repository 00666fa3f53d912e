/*
 * Turns raw IRC text into short single-line preview fields and serialises them as size-limited
 * JSON. Cleaning strips the action wrapper and formatting, then unifies spacing, then cuts to a
 * byte budget. Encoding applies a second limit to the whole JSON and shortens only the body to
 * meet it. Both cuts fall between grapheme clusters, so no visible character is split.
 */
#include "core/push/PushPreviewContent.h"

#include "core/model/IRCFormatting.h"
#include "core/platform/JSON.h"
#include "core/platform/Unicode.h"

namespace velkin::push {

namespace {

namespace unicode = platform::unicode;

constexpr std::string_view previewEllipsis = "\u2026";

// Bidirectional embedding, override and isolate controls, which could reorder the text shown
// around them. They vanish without leaving a space.
bool previewDropsScalar(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool previewControlScalar(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The Unicode White_Space property.
bool previewWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Filtered scalars with every white-space run made one space and none at either end.
std::string previewSingleLine(std::string_view plain) {
    std::u32string out;
    bool pendingSpace = false;
    for (char32_t c : unicode::scalars(plain)) {
        if (previewDropsScalar(c)) continue;
        if (previewControlScalar(c)) c = U' ';
        if (previewWhiteSpace(c)) {
            // A space is only noted here and written before the next visible scalar, so leading
            // and trailing runs disappear: "\n a\t\tb " becomes "a b".
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) out += U' ';
        pendingSpace = false;
        out += c;
    }
    return unicode::utf8(out);
}

// The budget counts UTF-8 bytes, of which the ellipsis takes three. With a budget of 5, "abcdef"
// first takes five letters, then gives back three to make room, and ends as "ab" plus the
// ellipsis.
std::string previewFit(const std::string& text, std::size_t budget) {
    if (text.size() <= budget) return text;
    auto characters = unicode::graphemes(text);
    std::size_t used = 0;
    std::size_t taken = 0;
    while (taken < characters.size() && used + characters[taken].size() <= budget) used += characters[taken++].size();
    while (taken > 0 && used + previewEllipsis.size() > budget) used -= characters[--taken].size();
    std::string out = text.substr(0, used);
    out += previewEllipsis;
    return out;
}

std::string previewJSON(const PushPreviewContent& content) {
    boost::json::object object;
    object["title"] = content.title;
    object["subtitle"] = content.subtitle;
    object["body"] = content.body;
    object["expiresAt"] = content.expiresAt;
    return platform::json::serialize(object);
}

}  // namespace

std::string PushPreviewContent::clean(std::string_view text, std::size_t bytes) {
    auto plain = model::IRCFormatting::plainText(model::IRCFormatting::withoutActionWrapper(text));
    return previewFit(previewSingleLine(plain), bytes);
}

Result<std::string> PushPreviewContent::encoded() const {
    PushPreviewContent shortened = *this;
    auto encoding = previewJSON(shortened);
    auto characters = unicode::graphemes(body);
    std::size_t kept = characters.size();
    // The JSON is serialised again after each cut because escaping makes its size differ from the
    // body's. At least one cluster goes each round, so the loop ends, and one is kept.
    while (encoding.size() > maximumEncodedBytes && kept >= 2) {
        std::size_t excess = encoding.size() - maximumEncodedBytes;
        // Drops half as many clusters as there are excess bytes: 40 bytes over drops 20, and 1
        // byte over drops 1.
        std::size_t drop = std::min(std::max<std::size_t>(excess / 2, 1), kept - 1);
        kept -= drop;
        std::size_t length = 0;
        for (std::size_t i = 0; i < kept; ++i) length += characters[i].size();
        shortened.body = body.substr(0, length);
        encoding = previewJSON(shortened);
    }
    // Reached when the other fields alone are too long, or when even a single remaining cluster
    // does not fit.
    if (encoding.size() > maximumEncodedBytes)
        return APIError{500, "The encrypted notification preview exceeds its size limit."};
    return encoding;
}

}  // namespace velkin::push

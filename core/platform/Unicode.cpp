/*
 * Works on UTF-8 text by scalar and by user-visible character. One strict decoder underlies
 * validation, counting, conversion and trimming, and it moves forward by at least one byte even
 * over invalid input, so the loops built on it end. ICU supplies categories, character breaks,
 * normalization and case mapping, while ASCII text mostly takes shortcuts that need no ICU call.
 * Break iterators are kept per thread, and ICU failures that are checked here end the process
 * instead of reaching callers.
 */
#include "core/platform/Unicode.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include "core/platform/ASCII.h"

namespace velkin::platform::unicode {

namespace {

constexpr char32_t replacement = 0xFFFD;

struct Decoded {
    char32_t scalar;  // replacement when the sequence is invalid
    std::size_t length;
    // Tells a bad sequence from a real U+FFFD in the text, which decodes to the same scalar but is
    // valid.
    bool valid;
};

// Decodes one scalar at `at`. Ranges follow the well-formed UTF-8 table of the Unicode
// standard, so overlong forms, surrogates and values past U+10FFFF are invalid. An invalid
// sequence covers its longest valid prefix (at least one byte), which is how ICU and the
// WHATWG decoder substitute U+FFFD, so all decoders agree on scalar positions.
Decoded decode(std::string_view text, std::size_t at) {
    auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // `at` must lie inside the text; there is no check for an empty rest.
    unsigned char lead = byteAt(at);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t need;
    char32_t scalar;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    // 0xC0 and 0xC1 could start only overlong forms of ASCII, so they fall through to the invalid
    // case.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        scalar = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        scalar = lead & 0x0F;
        // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would
        // encode a surrogate.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        scalar = lead & 0x07;
        // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
        // pass U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {replacement, 1, false};
    }

    std::size_t length = 1;
    for (std::size_t k = 0; k < need; ++k, ++length) {
        if (at + length >= text.size()) return {replacement, length, false};
        unsigned char next = byteAt(at + length);
        unsigned char min = k == 0 ? low : 0x80;
        unsigned char max = k == 0 ? high : 0xBF;
        // The offending byte is not consumed, since it may start the next scalar: E2 82 41 gives
        // one replacement of length 2, then 'A'.
        if (next < min || next > max) return {replacement, length, false};
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        scalar = (scalar << 6) | (next & 0x3F);
    }
    return {scalar, length, true};
}

bool isASCII(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

bool hasCategory(char32_t c, std::uint32_t mask) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0;
}

icu::UnicodeString icuString(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8Of(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Does not return, so code after a status check may rely on ICU having succeeded.
[[noreturn]] void fatalICU(const char* what, UErrorCode status) {
    std::fprintf(stderr, "velkin: %s (%s)\n", what, u_errorName(status));
    std::abort();
}

// Creating a break iterator loads rule data; each thread keeps one and resets its text.
icu::BreakIterator& characterBreaks() {
    // The iterator holds the text and position of the walk in progress, so threads cannot share
    // one. Within a thread, a second walk started before the first ends would take its text away.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !created) fatalICU("The Unicode character break rules are not available.", status);
        return created;
    }();
    return *iterator;
}

struct UTextClose {
    void operator()(UText* text) const noexcept { utext_close(text); }
};

}  // namespace

bool isValidUTF8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        auto d = decode(text, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

std::u32string scalars(std::string_view text) {
    std::u32string out;
    // A scalar takes at least one byte, so the byte count is enough room and the string does not
    // grow again.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto d = decode(text, i);
        out += d.scalar;
        i += d.length;
    }
    return out;
}

void appendUTF8(std::string& out, char32_t c) {
    // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them first keeps the
    // output well-formed for any input.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = replacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) appendUTF8(out, c);
    return out;
}

std::size_t scalarCount(std::string_view text) {
    std::size_t count = 0;
    // One count per step, with the same steps as `scalars`, so an invalid sequence counts as one
    // scalar.
    for (std::size_t i = 0; i < text.size(); ++count) {
        if (static_cast<unsigned char>(text[i]) < 0x80)
            ++i;
        else
            i += decode(text, i).length;
    }
    return count;
}

bool isControl(char32_t c) {
    if (c < 0x80) return c < 0x20 || c == 0x7F;
    // Beyond ASCII this takes in format characters too, such as the zero-width joiner U+200D, so
    // an emoji sequence built with joiners counts as containing a control.
    return hasCategory(c, U_GC_CC_MASK | U_GC_CF_MASK);
}

bool isWhitespaceOrLineBreak(char32_t c) {
    if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    // U+0085 is a control by category, so the separator masks would miss it.
    return c == 0x85 || hasCategory(c, U_GC_ZS_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK);
}

bool isSpace(char32_t c) {
    if (c < 0x80) return c == 0x20 || c == 0x09;
    return hasCategory(c, U_GC_ZS_MASK);
}

bool isLineBreak(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isAlphanumeric(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Marks count as well, so a letter written as base plus combining accent is alphanumeric
    // throughout.
    return hasCategory(c, U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK);
}

bool isNonBase(char32_t c) {
    if (c < 0x80) return false;
    return hasCategory(c, U_GC_M_MASK);
}

bool containsControl(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F) return true;
            ++i;
            continue;
        }
        auto d = decode(text, i);
        // An invalid sequence arrives as U+FFFD, which is a symbol and not a control; this check
        // does not stand in for `isValidUTF8`.
        if (isControl(d.scalar)) return true;
        i += d.length;
    }
    return false;
}

std::string trim(std::string_view text, ScalarClass cls) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto d = decode(text, begin);
        // An invalid sequence ends the trimming at either end and stays in the result, even if
        // `cls` would accept U+FFFD.
        if (!d.valid || !cls(d.scalar)) break;
        begin += d.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back over at most three continuation bytes to the start of the last scalar.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto d = decode(text, start);
        // The scalar found must reach exactly to `end`. With 'A' followed by a stray 0x80, the
        // step back lands on 'A', whose length of 1 stops short of the end, so trimming stops.
        if (!d.valid || start + d.length != end || !cls(d.scalar)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string trimWhitespace(std::string_view text) { return trim(text, isWhitespaceOrLineBreak); }

namespace {

// Calls `visit(begin, end)` with the byte range of each extended grapheme cluster in order.
template <class Visit>
void forEachGrapheme(std::string_view text, Visit&& visit) {
    if (isASCII(text)) {
        // Within ASCII every scalar is its own cluster except CR LF, which is one.
        for (std::size_t i = 0; i < text.size(); ++i) {
            // "a\r\nb" is visited as 0 to 1, 1 to 3 and 3 to 4; a lone CR or LF is a character by
            // itself.
            const std::size_t length = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
            visit(i, i + length);
            i += length - 1;
        }
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextClose> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    if (U_FAILURE(status)) fatalICU("Could not read a text for character breaks.", status);
    auto& breaks = characterBreaks();
    breaks.setText(utext.get(), status);
    if (U_FAILURE(status)) fatalICU("Could not read a text for character breaks.", status);
    // Over UTF-8 text the boundaries are byte offsets.
    std::size_t begin = 0;
    // After a text is set the iterator stands at its start, so the first `next` gives the end of
    // the first cluster.
    for (auto position = breaks.next(); position != icu::BreakIterator::DONE; position = breaks.next()) {
        const auto end = static_cast<std::size_t>(position);
        visit(begin, end);
        begin = end;
    }
    // The iterator keeps a pointer to the UText; detach it before the UText is closed.
    static const icu::UnicodeString empty;
    // The empty string is static because the iterator goes on referring to it until the next walk.
    breaks.setText(empty);
}

}  // namespace

std::size_t graphemeCount(std::string_view text) {
    std::size_t count = 0;
    forEachGrapheme(text, [&](std::size_t, std::size_t) { ++count; });
    return count;
}

std::vector<std::string_view> graphemes(std::string_view text) {
    std::vector<std::string_view> out;
    // The pieces are views into `text`, not copies, so they are valid only as long as its bytes
    // are.
    forEachGrapheme(text, [&](std::size_t begin, std::size_t end) { out.push_back(text.substr(begin, end - begin)); });
    return out;
}

bool startsWithCharacters(std::string_view text, std::string_view prefix) {
    // The bytes must match first, without normalization: a precomposed prefix does not match
    // decomposed text.
    if (!text.starts_with(prefix)) return false;
    if (prefix.empty() || text.size() == prefix.size()) return true;
    // Only CR LF joins two ASCII scalars into one character.
    const auto next = static_cast<unsigned char>(text[prefix.size()]);
    if (next < 0x80 && !(prefix.back() == '\r' && next == '\n')) return true;
    std::size_t boundary = 0;
    for (auto piece : graphemes(text)) {
        boundary += piece.size();
        // The first boundary at or past the prefix decides. For "e" against "e" plus U+0301, the
        // first cluster ends at byte 3, past 1, so the prefix splits a character and the answer is
        // false.
        if (boundary >= prefix.size()) return boundary == prefix.size();
    }
    return false;
}

std::string nfc(std::string_view text) {
    // ASCII has no composed or decomposed forms, so it is in NFC already.
    if (isASCII(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) fatalICU("The Unicode normalization data is not available.", status);
    icu::UnicodeString normalized = normalizer->normalize(icuString(text), status);
    if (U_FAILURE(status)) fatalICU("Unicode normalization failed.", status);
    return utf8Of(normalized);
}

// Equal bytes skip normalization. Otherwise C3 A9 and 65 CC 81, two spellings of the same accented
// letter, compare equal.
bool canonicallyEqual(std::string_view a, std::string_view b) { return a == b || nfc(a) == nfc(b); }

std::string caseFold(std::string_view text) {
    if (isASCII(text)) return ascii::lowercased(text);
    // Folding is for comparison and can change the length: "ß" becomes "ss".
    return utf8Of(icuString(text).foldCase(U_FOLD_CASE_DEFAULT));
}

std::string lowercase(std::string_view text) {
    if (isASCII(text)) return caseFold(text);
    // The root locale keeps the result independent of the machine's language: 'I' becomes 'i' even
    // on a Turkish system.
    return utf8Of(icuString(text).toLower(icu::Locale::getRoot()));
}

}  // namespace velkin::platform::unicode

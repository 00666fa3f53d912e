#include "core/model/HighlightWords.h"

#include <algorithm>

#include "core/model/IRCFormatting.h"
#include "core/model/TextScan.h"
#include "core/platform/Unicode.h"

namespace velkin::model {

namespace {

namespace unicode = platform::unicode;

constexpr std::size_t maximumWords = 32;
constexpr std::size_t maximumWordBytes = 80;

inline char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool isASCIIAlphanumeric(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Case-insensitive key of a word or text: full case folding, then canonical composition.
// Both leave ASCII alone apart from A-Z, so ASCII text, nearly every line, needs no ICU.
void foldInto(std::string& out, std::string_view text) {
    out.clear();
    if (textscan::isASCII(text)) {
        out.resize(text.size());
        std::transform(text.begin(), text.end(), out.begin(), asciiLower);
        return;
    }
    out = unicode::nfc(unicode::caseFold(text));
}

std::string folded(std::string_view text) {
    std::string out;
    foldInto(out, text);
    return out;
}

// Letters, marks, digits and the low line continue a word.
bool continuesWord(char32_t c) {
    if (c < 0x80) return c == '_' || isASCIIAlphanumeric(c);
    return unicode::isAlphanumeric(c) || unicode::isNonBase(c);
}

// Letters, marks, digits and the characters allowed in nicknames continue a nickname.
bool continuesNickname(char32_t c) {
    if (c < 0x80)
        return isASCIIAlphanumeric(c) ||
               std::string_view("_-[]\\`^{}|~").find(static_cast<char>(c)) != std::string_view::npos;
    return unicode::isAlphanumeric(c) || unicode::isNonBase(c);
}

// Whether the match of `length` bytes at `at` has neighbours that do not continue it.
template <class Continues>
bool standsAlone(std::string_view text, std::size_t at, std::size_t length, Continues continues) {
    if (at > 0 && continues(textscan::decodeBefore(text, at).value)) return false;
    const std::size_t end = at + length;
    if (end < text.size() && continues(textscan::decodeAt(text, end).value)) return false;
    return true;
}

// UTF-8 is self-synchronising: in valid text a byte match of a valid word begins and ends
// on scalar boundaries, so searching bytes finds exactly the scalar matches.
bool containsWord(std::string_view text, std::string_view word) {
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        if (standsAlone(text, at, word.size(), continuesWord)) return true;
    }
    return false;
}

}  // namespace

namespace HighlightWords {

Result<std::vector<std::string>> normalized(const std::optional<std::vector<std::string>>& words) {
    std::vector<std::string> kept;
    if (!words) return kept;
    // Counted as submitted, before empty entries and repeats are dropped.
    if (words->size() > maximumWords) return APIError{400, "Save at most 32 highlight words or phrases."};
    std::vector<std::string> keys;
    kept.reserve(words->size());
    keys.reserve(words->size());
    for (const auto& entry : *words) {
        if (unicode::containsControl(entry))
            return APIError{400, "Highlight words cannot contain control characters or line breaks."};
        std::string trimmed = unicode::trimWhitespace(entry);
        if (trimmed.size() > maximumWordBytes)
            return APIError{400, "Keep each highlight word or phrase within 80 UTF-8 bytes."};
        if (trimmed.empty()) continue;
        std::string key = folded(trimmed);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(std::move(key));
        kept.push_back(std::move(trimmed));
    }
    return kept;
}

bool matches(std::string_view text, const std::vector<std::string>& words) {
    if (words.empty()) return false;
    const std::string haystack = folded(IRCFormatting::plainText(IRCFormatting::withoutActionWrapper(text)));
    std::string word;
    word.reserve(maximumWordBytes);
    for (const auto& entry : words) {
        foldInto(word, entry);
        if (!word.empty() && word.size() <= haystack.size() && containsWord(haystack, word)) return true;
    }
    return false;
}

}  // namespace HighlightWords

bool ircMentions(std::string_view text, std::string_view nickname, irc::IRCCaseMapping mapping) {
    const std::string nick = irc::ircFold(nickname, mapping);
    if (nick.empty() || nick.size() > text.size()) return false;
    // Folding changes single ASCII bytes only, so byte positions stay scalar positions and
    // a byte match starts on an ASCII byte or a lead byte, never inside a scalar.
    const std::string haystack = irc::ircFold(text, mapping);
    for (std::size_t at = haystack.find(nick); at != std::string::npos; at = haystack.find(nick, at + 1)) {
        if (standsAlone(haystack, at, nick.size(), continuesNickname)) return true;
    }
    return false;
}

}  // namespace velkin::model

#include "core/model/HighlightWords.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/model/IRCFormatting.h"
#include "core/model/TextScan.h"
#include "core/platform/ASCII.h"
#include "core/platform/Unicode.h"

namespace velkin::model {

namespace {

namespace unicode = platform::unicode;

constexpr std::size_t maximumWords = 32;
constexpr std::size_t maximumWordBytes = 80;


// Turns a word or text into its case-insensitive key: full case folding, then canonical
// composition. Both leave ASCII alone apart from A-Z, so ASCII text, nearly every line,
// needs one vectorisable pass and no ICU; gives whether the text was ASCII. Case folding
// works scalar by scalar, so lowering ASCII letters before folding a non-ASCII text fully
// changes nothing in the result.
bool foldInPlace(std::string& text) {
    unsigned char seen = 0;
    for (char& c : text) {
        seen |= static_cast<unsigned char>(c);
        c = platform::ascii::toLower(c);
    }
    if (seen < 0x80) return true;
    text = unicode::nfc(unicode::caseFold(text));
    return false;
}

std::string folded(std::string_view text) {
    std::string out(text);
    foldInPlace(out);
    return out;
}

// ASCII classes by table, so that the walk over a line needs no call per byte.
constexpr std::array<bool, 128> asciiTable(std::string_view extra) {
    std::array<bool, 128> table{};
    for (int c = 0; c < 128; ++c)
        table[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    for (char c : extra) table[static_cast<unsigned char>(c)] = true;
    return table;
}

// Letters, marks, digits and the low line continue a word.
struct ContinuesWord {
    static constexpr auto ascii = asciiTable("_");
    bool operator()(char32_t c) const {
        if (c < 0x80) return ascii[c];
        return unicode::isAlphanumeric(c) || unicode::isNonBase(c);
    }
};

// Letters, marks, digits and the characters allowed in nicknames continue a nickname.
struct ContinuesNickname {
    static constexpr auto ascii = asciiTable("_-[]\\`^{}|~");
    bool operator()(char32_t c) const {
        if (c < 0x80) return ascii[c];
        return unicode::isAlphanumeric(c) || unicode::isNonBase(c);
    }
};

// Folded words side by side in one buffer, so that a line is matched against all of them
// in one walk.
class Needles {
public:
    explicit Needles(std::size_t expectedWords, std::size_t expectedBytes) {
        ends.reserve(expectedWords);
        buffer.reserve(expectedBytes);
    }

    // Adds the case-folded key of a word; ASCII words are folded straight into the buffer.
    void addCaseFolded(std::string_view word) {
        const std::size_t from = buffer.size();
        if (textscan::isASCII(word)) {
            buffer.resize(from + word.size());
            std::transform(word.begin(), word.end(), buffer.begin() + static_cast<std::ptrdiff_t>(from), platform::ascii::toLower);
        } else {
            buffer.append(folded(word));
        }
        close(from);
    }

    // Adds a needle that is already folded.
    void add(std::string_view needle) {
        const std::size_t from = buffer.size();
        buffer.append(needle);
        close(from);
    }

    bool empty() const { return ends.empty(); }
    bool mayStartWith(unsigned char byte) const { return (firstBytes[byte / 64] >> (byte % 64)) & 1; }

    template <class Visit>
    bool any(Visit visit) const {
        std::size_t begin = 0;
        for (std::size_t end : ends) {
            if (visit(std::string_view(buffer).substr(begin, end - begin))) return true;
            begin = end;
        }
        return false;
    }

private:
    void close(std::size_t from) {
        if (buffer.size() == from) return;  // an empty word never matches
        ends.push_back(buffer.size());
        const auto first = static_cast<unsigned char>(buffer[from]);
        firstBytes[first / 64] |= std::uint64_t{1} << (first % 64);
    }

    std::string buffer;
    std::vector<std::size_t> ends;
    std::array<std::uint64_t, 4> firstBytes{};
};

// Whether a needle occurs in the text with neighbours that do not continue it. One walk
// over the scalars: a match can only start where the scalar before does not continue a
// word, so the needles are compared only there, and only when one begins with that byte.
// Comparing bytes finds exactly the scalar matches, since UTF-8 is self-synchronising.
template <class Continues>
bool containsAlone(std::string_view text, bool ascii, const Needles& needles, Continues continues) {
    const auto matchAt = [&](std::size_t at) {
        const std::string_view rest = text.substr(at);
        return needles.any([&](std::string_view needle) {
            if (!rest.starts_with(needle)) return false;
            const std::size_t end = at + needle.size();
            return end == text.size() || !continues(textscan::decodeAt(text, end).value);
        });
    };
    bool afterWord = false;
    if (ascii) {
        for (std::size_t at = 0; at < text.size(); ++at) {
            const auto byte = static_cast<unsigned char>(text[at]);
            if (!afterWord && needles.mayStartWith(byte) && matchAt(at)) return true;
            afterWord = Continues::ascii[byte];
        }
        return false;
    }
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const textscan::Scalar scalar =
            byte < 0x80 ? textscan::Scalar{byte, 1} : textscan::decodeAt(text, at);
        if (!afterWord && needles.mayStartWith(byte) && matchAt(at)) return true;
        afterWord = continues(scalar.value);
        at += scalar.length;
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
    std::string haystack = IRCFormatting::plainText(IRCFormatting::withoutActionWrapper(text));
    const bool ascii = foldInPlace(haystack);
    std::size_t bytes = 0;
    for (const auto& word : words) bytes += word.size();
    Needles needles(words.size(), bytes);
    for (const auto& word : words) needles.addCaseFolded(word);
    return !needles.empty() && containsAlone(haystack, ascii, needles, ContinuesWord{});
}

}  // namespace HighlightWords

bool ircMentions(std::string_view text, std::string_view nickname, IRCCaseMapping mapping) {
    const std::string nick = ircFold(nickname, mapping);
    if (nick.empty() || nick.size() > text.size()) return false;
    // Folding changes single ASCII bytes only, so byte positions stay scalar positions and
    // a byte match starts on an ASCII byte or a lead byte, never inside a scalar.
    Needles needles(1, nick.size());
    needles.add(nick);
    const std::string haystack = ircFold(text, mapping);
    return containsAlone(haystack, textscan::isASCII(haystack), needles, ContinuesNickname{});
}

}  // namespace velkin::model

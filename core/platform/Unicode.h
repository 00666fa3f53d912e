#pragma once
// Unicode on ICU: the character classes every validator and text rule uses, text measures
// and equivalence. Texts are UTF-8; positions and classes speak of Unicode scalars.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::platform::unicode {

bool isValidUTF8(std::string_view text);

// Decodes UTF-8 into scalars; an invalid sequence becomes U+FFFD.
std::u32string scalars(std::string_view text);
std::string utf8(std::u32string_view scalars);
void appendUTF8(std::string& out, char32_t scalar);
std::size_t scalarCount(std::string_view text);

// Character classes.
bool isControl(char32_t c);                // general category Cc or Cf
bool isWhitespaceOrLineBreak(char32_t c);  // Zs, Zl, Zp, U+0009 to U+000D, U+0085
bool isSpace(char32_t c);                  // Zs and U+0009
bool isLineBreak(char32_t c);              // U+000A to U+000D, U+0085, U+2028, U+2029
bool isAlphanumeric(char32_t c);           // categories L, M and N
bool isNonBase(char32_t c);                // category M

bool containsControl(std::string_view text);

using ScalarClass = bool (*)(char32_t);
// Removes scalars of the class from both ends, never from the inside.
std::string trim(std::string_view text, ScalarClass cls);
std::string trimWhitespace(std::string_view text);  // white space and line breaks

// Characters are extended grapheme clusters.
std::size_t graphemeCount(std::string_view text);
// The characters of the text in order, each a view into it.
std::vector<std::string_view> graphemes(std::string_view text);
// Whether the text begins with the prefix as whole characters: a prefix whose last scalar
// forms one character with what follows in the text does not count.
bool startsWithCharacters(std::string_view text, std::string_view prefix);

// Canonical composition; two texts are equal when their NFC forms are.
std::string nfc(std::string_view text);
bool canonicallyEqual(std::string_view a, std::string_view b);

// Full Unicode case folding (for case-insensitive comparison of words).
std::string caseFold(std::string_view text);
std::string lowercase(std::string_view text);

}  // namespace velkin::platform::unicode

#pragma once
// ASCII classes and case changes. Protocol words (IRC commands, CTCP names, host names,
// hexadecimal ids) change case in ASCII only; Unicode text goes through Unicode.h.

#include <algorithm>
#include <string>
#include <string_view>

namespace velkin::platform::ascii {

template <class C>
constexpr bool isUpper(C c) {
    return c >= C('A') && c <= C('Z');
}
template <class C>
constexpr bool isLower(C c) {
    return c >= C('a') && c <= C('z');
}
template <class C>
constexpr bool isLetter(C c) {
    return isUpper(c) || isLower(c);
}
template <class C>
constexpr bool isDigit(C c) {
    return c >= C('0') && c <= C('9');
}

constexpr char toLower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char toUpper(char c) { return isLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string lowercased(std::string_view text) {
    std::string result(text);
    std::ranges::transform(result, result.begin(), toLower);
    return result;
}

inline std::string uppercased(std::string_view text) {
    std::string result(text);
    std::ranges::transform(result, result.begin(), toUpper);
    return result;
}

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return toLower(x) == toLower(y); });
}

// The text without the spaces and tabs around it: the only blanks HTTP lets surround a
// header's value or a parameter.
constexpr std::string_view trimmedSpacesAndTabs(std::string_view text) {
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace velkin::platform::ascii

/*
 * Converts a case mapping to and from its text name and folds names under it, changing bytes in
 * place in one copy.
 */
#include "core/model/IRCCaseMapping.h"

namespace velkin::model {

std::string_view toString(IRCCaseMapping mapping) {
    switch (mapping) {
        case IRCCaseMapping::ascii: return "ascii";
        case IRCCaseMapping::strictRFC1459: return "strict-rfc1459";
        case IRCCaseMapping::rfc1459: return "rfc1459";
    }
    return "rfc1459";
}

// Compares exactly, case included: "RFC1459" gives nothing, and the caller decides what to use
// instead.
std::optional<IRCCaseMapping> caseMappingFromString(std::string_view text) {
    if (text == "ascii") return IRCCaseMapping::ascii;
    if (text == "strict-rfc1459") return IRCCaseMapping::strictRFC1459;
    if (text == "rfc1459") return IRCCaseMapping::rfc1459;
    return std::nullopt;
}

std::string ircFold(std::string_view text, IRCCaseMapping mapping) {
    // Only ASCII bytes change, and UTF-8 continuation bytes are never ASCII, so folding
    // byte by byte keeps every multi-byte scalar intact.
    std::string folded(text);
    // The mappings nest: ascii folds letters only, strict-rfc1459 adds the brackets and backslash,
    // rfc1459 also the caret. "[A]^" thus becomes "[a]^", "{a}^" and "{a}~" in turn.
    const bool brackets = mapping != IRCCaseMapping::ascii;
    const bool caret = mapping == IRCCaseMapping::rfc1459;
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        else if (brackets && c == '[') c = '{';
        else if (brackets && c == '\\') c = '|';
        else if (brackets && c == ']') c = '}';
        else if (caret && c == '^') c = '~';
    }
    return folded;
}

}  // namespace velkin::model

#include "core/store/HistorySearch.h"

#include "core/platform/Unicode.h"

namespace velkin::store {

namespace {

std::string phrase(std::string_view term) {
    std::string quoted = "\"";
    for (char c : term) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace

std::string HistorySearchQuery::matchExpression(std::string_view text) {
    namespace unicode = platform::unicode;
    std::vector<std::string> terms;
    std::u32string term;
    bool inQuotes = false;
    auto finishTerm = [&] {
        if (!term.empty()) terms.push_back(unicode::utf8(term));
        term.clear();
    };
    for (char32_t scalar : unicode::scalars(text)) {
        if (scalar == U'"') {
            finishTerm();
            inQuotes = !inQuotes;
        } else if (inQuotes || !unicode::isWhitespaceOrLineBreak(scalar)) {
            term.push_back(scalar);
        } else {
            finishTerm();
        }
    }
    finishTerm();

    if (terms.empty()) return "\"\"";
    std::string expression;
    for (const auto& each : terms) {
        if (!expression.empty()) expression += " AND ";
        expression += phrase(each);
    }
    return expression;
}

}  // namespace velkin::store

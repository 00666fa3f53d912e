/*
 * Validates a device's history search and turns its text into a full-text match expression.
 * HistorySearchQuery::make checks every field before building anything, then hands the trimmed
 * text to matchExpression, which splits it into terms, drops those without a word and quotes the
 * rest.
 */
#include "core/store/HistorySearch.h"

#include <algorithm>

#include "core/platform/Crypto.h"
#include "core/platform/Unicode.h"

namespace velkin::store {

namespace {

// Whether the index's tokenizer finds a word in a term: it reads letters, digits and
// private-use characters as word characters and everything else as separators. A term of
// separators alone ("&", ":)", an emoji) is an empty phrase, and an empty phrase in a chain
// of AND matches no line at all, so "rock & roll" would find nothing.
bool holdsWord(std::u32string_view term) {
    namespace unicode = platform::unicode;
    const auto privateUse = [](char32_t c) {
        return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD);
    };
    return std::ranges::any_of(term, [&](char32_t c) {
        // A combining mark does not count by itself, so a term made only of such marks is left
        // out.
        return (unicode::isAlphanumeric(c) && !unicode::isNonBase(c)) || privateUse(c);
    });
}

// A quote inside the term is doubled, so ab"c becomes "ab""c" and cannot close the phrase early.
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

// For the text rock & "blue sky", the terms are rock, & and blue sky; the & holds no word, so the
// result is "rock" AND "blue sky".
std::string HistorySearchQuery::matchExpression(std::string_view text) {
    namespace unicode = platform::unicode;
    std::vector<std::string> terms;
    std::u32string term;
    bool inQuotes = false;
    auto finishTerm = [&] {
        if (holdsWord(term)) terms.push_back(unicode::utf8(term));
        term.clear();
    };
    for (char32_t scalar : unicode::scalars(text)) {
        if (scalar == U'"') {
            // A quote also ends the word it touches: foo"bar baz" gives foo and bar baz.
            finishTerm();
            inQuotes = !inQuotes;
        } else if (inQuotes || !unicode::isWhitespaceOrLineBreak(scalar)) {
            term.push_back(scalar);
        } else {
            finishTerm();
        }
    }
    // Stores the last term, including one whose closing quote never came; that phrase runs to the
    // end of the text.
    finishTerm();

    if (terms.empty()) return "\"\"";
    std::string expression;
    for (const auto& each : terms) {
        if (!expression.empty()) expression += " AND ";
        expression += phrase(each);
    }
    return expression;
}

namespace {

// An absent id passes. The length check admits only the 36-character form, whatever else the
// parser might accept.
bool searchIdentifier(const std::optional<std::string>& id) {
    return !id || (id->size() == 36 && platform::UUID::parse(*id));
}

bool searchSender(std::string_view sender) {
    namespace unicode = platform::unicode;
    if (sender.empty() || sender.size() > 128 || !unicode::isValidUTF8(sender)) return false;
    for (char32_t scalar : unicode::scalars(sender))
        if (unicode::isWhitespaceOrLineBreak(scalar) || unicode::isControl(scalar)) return false;
    return true;
}

}  // namespace

Result<HistorySearchQuery> HistorySearchQuery::make(std::string_view text, std::optional<std::string> networkId,
                                                    std::optional<std::string> conversationId,
                                                    std::optional<std::string> sender,
                                                    std::optional<std::int64_t> before, int limit) {
    namespace unicode = platform::unicode;
    // Invalid UTF-8 becomes an empty string, which the length check below then refuses.
    const std::string trimmed = unicode::isValidUTF8(text) ? unicode::trimWhitespace(text) : std::string();
    const auto characters = unicode::graphemeCount(trimmed);
    // Both limits are needed because one visible character may take many bytes: 200 four-byte
    // characters come to exactly 800, while longer combined sequences reach the byte limit sooner.
    if (characters < 1 || characters > 200 || trimmed.size() > 800 || unicode::containsControl(trimmed))
        return APIError{400, "Search for 1\u2013200 characters without control characters."};
    if (!searchIdentifier(networkId) || !searchIdentifier(conversationId))
        return APIError{400, "Search networkId and conversationId must be UUIDs."};
    if (sender && !searchSender(*sender))
        return APIError{400, "Search sender must be one nickname, up to 128 bytes."};
    if (before && *before <= 0) return APIError{400, "Search before must be a positive message ID."};
    if (limit < 1 || limit > 100) return APIError{400, "Search limit must be between 1 and 100."};

    HistorySearchQuery query;
    query.expression = matchExpression(trimmed);
    // Saved ids are lower-case, so an id sent in capitals has to be lowered to match.
    if (networkId) query.networkId = unicode::lowercase(*networkId);
    if (conversationId) query.conversationId = unicode::lowercase(*conversationId);
    query.sender = std::move(sender);
    query.before = before;
    query.limit = limit;
    return query;
}

}  // namespace velkin::store

/*
 * Runs a regular expression over a text and copies the whole match and its capture groups into
 * strings that no longer depend on the text; a malformed pattern throws std::regex_error.
 */
#include "support/Patterns.h"

#include <regex>

namespace velkin::testing {
namespace {

std::vector<std::string> patternGroups(const std::match_results<std::string_view::const_iterator>& match) {
    std::vector<std::string> groups;
    groups.reserve(match.size());
    // A group that took no part in the match becomes an empty string, so the others keep their
    // places.
    for (const auto& group : match) groups.emplace_back(group.str());
    return groups;
}

}  // namespace

std::optional<std::vector<std::string>> matchWhole(std::string_view text, const std::string& pattern) {
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(text.begin(), text.end(), match, std::regex(pattern))) return std::nullopt;
    return patternGroups(match);
}

std::optional<std::vector<std::string>> searchFirst(std::string_view text, const std::string& pattern) {
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_search(text.begin(), text.end(), match, std::regex(pattern))) return std::nullopt;
    return patternGroups(match);
}

}  // namespace velkin::testing

#pragma once
// Regular expressions over the lines a test reads back. They are compiled in one file of
// their own: <regex> is the heaviest header a test file can instantiate, and the tests only
// need to pull a label or a token out of a written line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::testing {

// The capture groups (the whole match first) when `pattern` matches all of `text`.
std::optional<std::vector<std::string>> matchWhole(std::string_view text, const std::string& pattern);

// The capture groups (the whole match first) of the first match of `pattern` inside `text`.
std::optional<std::vector<std::string>> searchFirst(std::string_view text, const std::string& pattern);

}  // namespace velkin::testing

#pragma once
// Whether an incoming line names the user: one of the highlight words or phrases saved for
// the network, or the user's current nickname on it. Pure functions without state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/IRCCaseMapping.h"
#include "core/platform/APIError.h"

namespace velkin::model::HighlightWords {

// Validates and normalises a submitted list: trims each entry, drops empty ones and later
// entries equal to an earlier one after case folding and canonical composition, keeping
// each kept entry as written and the submitted order. No list gives the empty list. Fails
// with 400 for more than 32 entries, a control character or line break in an entry, or an
// entry over 80 UTF-8 bytes after trimming; the first offending entry stops it all.
Result<std::vector<std::string>> normalized(const std::optional<std::vector<std::string>>& words);

// Whether one of the (normalised) words occurs as a whole word in the visible text of the
// line, case-insensitively; a CTCP ACTION wrapper and formatting codes are looked through.
// Neighbours of a match must be neither letters, marks, digits nor "_".
bool matches(std::string_view text, const std::vector<std::string>& words);

}  // namespace velkin::model::HighlightWords

namespace velkin::model {

// Whether the nickname occurs in the raw text under the network's case mapping, with
// neighbours that are neither letters, marks, digits nor one of the nickname characters
// "_-[]\`^{}|~". An empty nickname is never mentioned.
bool ircMentions(std::string_view text, std::string_view nickname, IRCCaseMapping mapping);

}  // namespace velkin::model

#pragma once
// Rules behind message actions (edits, reactions, deletions). Pure functions.

#include <cstddef>
#include <string_view>

namespace velkin::model::MessageInteractions {

// A non-empty text of at most `maximum` UTF-8 bytes without white space, line breaks or
// control characters: a username, hostname, deletion target or wire target.
bool identityPart(std::string_view text, std::size_t maximum);

}  // namespace velkin::model::MessageInteractions

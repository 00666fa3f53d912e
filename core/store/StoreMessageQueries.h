#pragma once
// Pieces shared by the message operations of the store's implementation files. Only ever
// included by core/store/*.cpp.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/model/ChatMessage.h"

namespace velkin::store::queries {

// No statement binds more message ids than this.
inline constexpr std::size_t maxBoundIDs = 200;

// "?,?,?" for `count` parameters: the SQL text depends only on the count.
std::string placeholders(std::size_t count);

// The formatting the row reader gives a stored text: the IRC formatting of the text; for an
// activity line only its plain text and runs.
std::optional<model::MessageFormatting> storedFormatting(std::string_view text, bool activity);

// Whether a line may belong to a code block or be quoted as a chat line's text: no
// activity, no kind, not a CTCP line.
bool isCodeEligible(const model::ChatMessage& message);

}  // namespace velkin::store::queries

#pragma once
// Planning of long and multi-line texts as IRCv3 draft/multiline batches.
//
// Only the text rule shared by every multiline road exists so far: the batch planner itself
// comes with the batch sender.

#include <cstddef>
#include <string_view>

#include "core/model/APIError.h"

namespace velkin::ircext::IRCMultilinePlan {

inline constexpr std::size_t maximumTextBytes = 65536;

// A text that may travel as multiline messages: not empty, not only white space and line
// breaks, no NUL or CR (line feeds separate the lines), at most 64 KiB of UTF-8.
Status validateText(std::string_view text);

}  // namespace velkin::ircext::IRCMultilinePlan

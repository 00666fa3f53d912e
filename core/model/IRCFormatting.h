#pragma once
// Turns the text of an IRC line, with its in-band formatting codes (bold, colours, reverse
// and the like), into a MessageFormatting: the visible text without codes, styled runs, and
// a preformatted layout when the text is a drawing rather than prose. Stateless; the colour
// palette is built once on first use and shared.

#include <optional>
#include <string>
#include <string_view>

#include "core/model/MessageFormatting.h"

namespace velkin::model::IRCFormatting {

// The caller already knows the text is to be laid out preformatted.
enum class Preformatted : bool { no, yes };
// The caller wants a formatting in every case, even for text without codes.
enum class Prepared : bool { no, yes };

// With both flags `no` (storing and re-presenting a line, search indexing, reply quotes),
// a CTCP ACTION wrapper is removed first, and nothing is returned when the text holds no
// formatting code and is not dense box art: the caller then shows the line plainly.
// Otherwise the text is taken unchanged and a formatting is always returned. The result
// never has a code block, quote depth or rows, no run has the code flag, and its layout is
// preformatted or absent. Never fails.
std::optional<MessageFormatting> parse(std::string_view text, Preformatted preformatted,
                                       Prepared prepared);

// The visible text alone: equal to the plainText of parse(text, no, yes), without building
// runs. For callers that only search the text (highlight matching) on every incoming line.
std::string plainText(std::string_view text);

// The words inside a CTCP ACTION wrapper (0x01 "ACTION " ... 0x01); any other text as it is.
std::string_view withoutActionWrapper(std::string_view text);

}  // namespace velkin::model::IRCFormatting

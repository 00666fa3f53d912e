#pragma once
// Chat conventions typed into IRC lines on top of the formatting codes. Stateless.
//
// Fenced code blocks: a line of three backticks with an optional language name opens a
// block, the following lines of the same author belong to it, and a line of exactly three
// backticks closes it.

#include <optional>
#include <string>
#include <string_view>

#include "core/model/ChatMessage.h"

namespace velkin::model::LightweightFormatting {

// The language of an opening fence: the rest of the line after "```" when it is at most 32
// bytes of ASCII letters, digits and "_+-.#" (the empty text for a bare fence); absent
// when the line is no opening fence.
std::optional<std::string> fence(std::string_view line);

// Whether `later` may continue a code block opened by `earlier`: both chat lines (no
// activity, no kind, no CTCP), the same sender text and direction, and `later` at most
// five seconds after `earlier` (never before it); both times must parse.
bool compatible(const ChatMessage& earlier, const ChatMessage& later);

}  // namespace velkin::model::LightweightFormatting

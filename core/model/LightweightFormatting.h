#pragma once
// The chat conventions people type into IRC lines, on top of the IRC formatting codes:
// inline code between single backticks, ">" quote prefixes, fenced code blocks opened by
// three backticks and an optional language, and one presentation row per line for a
// message of several lines (with its own code blocks and drawing detection). Stateless.

#include <optional>
#include <string>
#include <string_view>

#include "core/model/ChatMessage.h"
#include "core/model/MessageFormatting.h"

namespace velkin::model::LightweightFormatting {

// How a device draws the message, given the code block the store found it in, if any.
// Nothing means the text is shown plainly.
std::optional<MessageFormatting> presentation(const ChatMessage& message,
                                              const std::optional<MessageCodeBlock>& codeBlock);

// The language of an opening code fence (empty for a bare fence), or nothing when the line
// is no opening fence.
std::optional<std::string> fence(std::string_view line);

// Whether the later message may continue a code block opened by the earlier one: plain
// chat lines of one sender and direction, at most 5 seconds later.
bool compatible(const ChatMessage& earlier, const ChatMessage& later);

}  // namespace velkin::model::LightweightFormatting

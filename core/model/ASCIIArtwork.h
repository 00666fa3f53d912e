#pragma once
// Recognises drawings and tables that people paste into IRC one line per message, so that
// runs of such lines are drawn preformatted. Each message is classified as drawing evidence;
// three or more consecutive lines from one sender within seconds of each other are promoted
// when enough of them look structured. Stateless.

#include <cstdint>
#include <optional>
#include <set>
#include <span>

#include "core/model/ChatMessage.h"

namespace velkin::model::ASCIIArtwork {

// How strongly one line looks like part of a drawing.
enum class Evidence { blank, supporting, structured };

// The evidence of one message, or none when it is no drawing line (an event line, a CTCP
// line, a line with a break, non-ASCII letters, prose, a link or a line of code).
std::optional<Evidence> evidence(const ChatMessage& message);

// The ids of the messages to present as art among consecutive lines of one conversation,
// oldest first: every window of three lines with evidence, the outer two not blank, at least
// two structured, one sender, direction and notice-ness, at most 5 seconds apart in turn.
std::set<std::int64_t> promotedIDs(std::span<const ChatMessage> messages);

}  // namespace velkin::model::ASCIIArtwork

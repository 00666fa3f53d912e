#pragma once
// How the service compares the names and ids that choose a conversation, and how it refuses
// an id that names nothing. One rule each, so that a nickname or a saved channel is the same
// one wherever it is looked up, and a stale id is told the same way by every route.

#include <optional>
#include <string>
#include <string_view>

#include "core/model/IRCCaseMapping.h"
#include "core/platform/APIError.h"

namespace velkin::service {

// Two nicknames name one person when they fold alike under the server's case mapping.
bool sameNickname(std::string_view a, std::string_view b, model::IRCCaseMapping mapping);

// Saved channel names compare under ASCII folding whatever the server's mapping: the saved
// list must not depend on which server the network last reached.
bool sameSavedChannelName(std::string_view a, std::string_view b);

// The refusal of an id no network holds (any more): the device's list is out of date.
APIError unknownConversation();
// The refusal of a network id the service does not hold (any more).
APIError unknownNetwork();

// The canonical lower-case form of an id given as an exact 36-byte UUID; none otherwise.
std::optional<std::string> exactUUID(std::string_view text);
// The same, refused with a 400 and the caller's sentence.
Result<std::string> exactUUID(std::string_view text, std::string_view refusal);

}  // namespace velkin::service

#pragma once
// What the owner of a connection made of an edit, reaction or deletion it received. A
// failure to store it is not among them: that is the report's error.

#include <expected>
#include <optional>

#include "core/model/ChatMessage.h"
#include "core/platform/APIError.h"

namespace velkin::irc {

// A received action whose content no device could have sent, such as an empty or overlong
// edit: nothing is stored, and a device waiting for its own action is told `reason`.
struct RefusedInteraction {
    APIError reason;
};

// The stored message the action changed (none when nothing changed), or its refusal.
using InteractionEffect = std::expected<std::optional<model::ChatMessage>, RefusedInteraction>;

}  // namespace velkin::irc

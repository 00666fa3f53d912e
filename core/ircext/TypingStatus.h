#pragma once
// The typing state of one user towards one target, as carried by the "+typing" client tag.

#include <optional>
#include <string_view>

namespace velkin::ircext {

enum class TypingStatus { active, paused, done };

// The tag's value: "active", "paused" or "done".
std::string_view typingStatusText(TypingStatus status);
// Any other value is no typing state.
std::optional<TypingStatus> typingStatus(std::string_view text);

}  // namespace velkin::ircext

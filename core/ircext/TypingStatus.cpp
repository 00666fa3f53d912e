/*
 * One table pairs each typing state with its word, and both directions of the conversion read it,
 * so a state is always recognised by the word written for it.
 */
#include "core/ircext/TypingStatus.h"

#include "core/platform/WireWords.h"

namespace velkin::ircext {

namespace {

constexpr platform::WireWords<TypingStatus, 3> typingStatusWords{{
    {TypingStatus::active, "active"},
    {TypingStatus::paused, "paused"},
    {TypingStatus::done, "done"},
}};

}  // namespace

std::string_view typingStatusText(TypingStatus status) { return platform::wordOf<typingStatusWords>(status); }

std::optional<TypingStatus> typingStatus(std::string_view text) {
    return platform::stateOfWord<typingStatusWords>(text);
}

}  // namespace velkin::ircext

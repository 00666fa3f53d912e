#include "core/ircext/TypingStatus.h"

namespace velkin::ircext {

std::string_view typingStatusText(TypingStatus status) {
    switch (status) {
        case TypingStatus::active: return "active";
        case TypingStatus::paused: return "paused";
        case TypingStatus::done: return "done";
    }
    return "done";
}

std::optional<TypingStatus> typingStatus(std::string_view text) {
    if (text == "active") return TypingStatus::active;
    if (text == "paused") return TypingStatus::paused;
    if (text == "done") return TypingStatus::done;
    return std::nullopt;
}

}  // namespace velkin::ircext

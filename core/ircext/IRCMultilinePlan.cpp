#include "core/ircext/IRCMultilinePlan.h"

#include "core/platform/Unicode.h"

namespace velkin::ircext::IRCMultilinePlan {

Status validateText(std::string_view text) {
    const APIError refused{400, "Multiline messages must contain text, without NUL or carriage returns, up to 64 KiB."};
    if (text.empty() || text.size() > maximumTextBytes) return refused;
    if (text.find('\0') != std::string_view::npos || text.find('\r') != std::string_view::npos) return refused;
    if (platform::unicode::trimWhitespace(text).empty()) return refused;
    return {};
}

}  // namespace velkin::ircext::IRCMultilinePlan

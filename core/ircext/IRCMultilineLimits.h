#pragma once
// A server's limits on one draft/multiline batch, as devices see them.

#include <cstdint>

#include "core/platform/JSONFwd.h"

namespace velkin::ircext {

struct IRCMultilineLimits {
    std::int64_t maxBytes = 0;  // UTF-8 size of the whole message text
    std::int64_t maxLines = 0;  // PRIVMSG lines in one batch

    // {"maxBytes", "maxLines"}
    boost::json::value toJSON() const;

    bool operator==(const IRCMultilineLimits&) const = default;
};

}  // namespace velkin::ircext

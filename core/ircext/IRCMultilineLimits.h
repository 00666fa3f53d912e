#pragma once
// A server's limits on one draft/multiline batch, read from the capability's value and
// shown to devices.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkin::platform::json {
class Writer;
}

namespace velkin::ircext {

struct IRCMultilineLimits {
    static constexpr std::int64_t largestBytes = 65536;
    static constexpr std::int64_t largestLines = 256;

    std::int64_t maxBytes = 0;  // UTF-8 size of the whole message text
    std::int64_t maxLines = 0;  // PRIVMSG lines in one batch

    // The limits a "draft/multiline" value names ("max-bytes=4096,max-lines=24"), lowered to
    // 64 KiB and 256 lines; 256 lines when none are named. None for an absent value, one
    // without "max-bytes", or one whose max-bytes or max-lines item is empty, not a positive
    // integer, or repeated: such a server cannot be sent batches safely.
    static std::optional<IRCMultilineLimits> fromCapability(std::optional<std::string_view> value);

    // {"maxBytes", "maxLines"}
    void write(platform::json::Writer& out) const;

    bool operator==(const IRCMultilineLimits&) const = default;
};

}  // namespace velkin::ircext

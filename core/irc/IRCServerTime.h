#pragma once
// Times of IRC lines as the connection reports them to the service.

#include <optional>
#include <string>

#include "core/model/IRCMessage.h"
#include "core/platform/Time.h"

namespace velkin::irc {

// ISO 8601 in UTC with milliseconds: "2026-12-14T05:51:54.123Z". Every time an IRC
// connection passes to the service is written this way.
std::string timestamp(platform::WallTime time);

// The line's "time" tag (server-time), read with and then without fractional seconds, in
// any zone RFC 3339 allows; none when the tag is absent or unreadable.
std::optional<platform::WallTime> taggedTime(const model::IRCMessage& message);

// The line's time: its "time" tag, else `now`.
platform::WallTime serverTime(const model::IRCMessage& message, platform::WallTime now);

}  // namespace velkin::irc

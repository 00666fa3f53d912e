#pragma once
// ISO 8601 times in UTC.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velkin::platform {

using WallTime = std::chrono::system_clock::time_point;
// An instant to the millisecond that also holds the late years a server may send, which the
// nanosecond wall clock cannot (it ends in 2262).
using UTCTime = std::chrono::sys_time<std::chrono::milliseconds>;

enum class TimeLayout {
    message,    // the message time format: "2026-12-14T05:51:54.123Z"
    seconds,    // "2026-12-14T05:51:54Z"
    forPeople,  // "2026-12-14 05:51:54 UTC"
};

// The one way times are written. Years 0000 to 9999 only: the wall clock's span, and what
// the callers accept of a server's seconds.
std::string formatTime(UTCTime time, TimeLayout layout);
// The message time format, milliseconds truncated (downwards, also before 1970).
std::string formatMessageTime(WallTime time);
// Whole seconds: "2026-12-14T05:51:54Z".
std::string formatISO8601Seconds(WallTime time);
// Tries the form with fractional seconds (any number of digits) first, then the form without.
// Only UTC written as "Z" is accepted.
std::optional<WallTime> parseMessageTime(std::string_view text);
// The same forms as written by others (RFC 3339): "T" and "Z" in either case, or a zone
// offset such as "+02:00" instead of "Z"; the result is in UTC.
std::optional<WallTime> parseInternetTime(std::string_view text);

}  // namespace velkin::platform

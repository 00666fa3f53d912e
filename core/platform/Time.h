#pragma once
// ISO 8601 times in UTC.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velkin::platform {

using WallTime = std::chrono::system_clock::time_point;

// The message time format: "2026-12-14T05:51:54.123Z", milliseconds truncated.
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

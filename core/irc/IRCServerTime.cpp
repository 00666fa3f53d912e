/*
 * Writes and reads the times of IRC lines through the platform's time functions; taggedTime()
 * passes a failed parse on as an empty optional, which serverTime() replaces with now.
 */
#include "core/irc/IRCServerTime.h"

namespace velkin::irc {

std::string timestamp(platform::WallTime time) { return platform::formatMessageTime(time); }

std::optional<platform::WallTime> taggedTime(const model::IRCMessage& message) {
    auto tag = message.tags.find("time");
    if (tag == message.tags.end()) return std::nullopt;
    return platform::parseInternetTime(tag->second);
}

platform::WallTime serverTime(const model::IRCMessage& message, platform::WallTime now) {
    return taggedTime(message).value_or(now);
}

}  // namespace velkin::irc

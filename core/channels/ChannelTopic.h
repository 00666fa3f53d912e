#pragma once
// The topic of one joined channel as the bouncer knows it.

#include <optional>
#include <string>

namespace velkin::channels {

struct ChannelTopic {
    std::string text;
    std::optional<std::string> setBy;  // the setter of 333, or the full prefix of a live TOPIC
    std::optional<std::string> setAt;  // ISO 8601 in UTC with milliseconds

    bool operator==(const ChannelTopic&) const = default;
};

}  // namespace velkin::channels

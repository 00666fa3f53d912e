#pragma once
// The topic of one channel membership as devices see it, and its tracker.
//
// The tracker is reset when the membership leaves the channel and begins again at our own
// join; the replies and live TOPIC lines that fill it are applied by the connection's
// dispatcher.

#include <optional>
#include <string>

namespace velkin::channels {

struct ChannelTopic {
    std::string text;                  // empty when the channel has none
    std::optional<std::string> setBy;  // the 333 setter, or the prefix of a live TOPIC
    std::optional<std::string> setAt;  // ISO 8601 in UTC with milliseconds

    bool operator==(const ChannelTopic&) const = default;
};

struct ChannelTopicState {
    std::optional<ChannelTopic> value;
    bool active = false;

    // Forgets the topic and starts tracking for a new membership period.
    void begin() { *this = ChannelTopicState{.value = std::nullopt, .active = true}; }
};

}  // namespace velkin::channels

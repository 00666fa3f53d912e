#pragma once
// The topic of one channel membership as devices see it, and its tracker.
//
// The tracker is inactive until our own join begins it; from then on it takes the replies
// the server sends after the join (331, 332 and 333, the last two in either order) until a
// live TOPIC line arrives, after which only live lines count: a late reply would otherwise
// put back a topic someone already changed. The connection's dispatcher feeds it and
// reports every change; the membership resets it when the channel is left.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkin::platform::json {
class Writer;
}

namespace velkin::channels {

struct ChannelTopic {
    std::string text;                  // empty when the channel has none
    std::optional<std::string> setBy;  // the 333 setter, or the prefix of a live TOPIC
    std::optional<std::string> setAt;  // ISO 8601 in UTC with milliseconds

    bool operator==(const ChannelTopic&) const = default;

    // text, setBy and setAt (left out when absent), then the formatting of the text, built
    // on every write and never stored.
    void write(platform::json::Writer& out) const;
};

struct ChannelTopicState {
    std::optional<ChannelTopic> value;
    bool active = false;
    bool receivedText = false;
    bool receivedMetadata = false;
    bool receivedLive = false;

    // Every operation below answers whether `value` changed.

    // Forgets the topic and starts tracking for a new membership period.
    void begin();
    // 331: the channel has no topic.
    bool noTopic();
    // 332: the topic text.
    bool initialText(std::string_view text);
    // 333: who set the topic and when, in seconds since 1970 as the server wrote it.
    bool metadata(std::string_view setBy, std::string_view unixSeconds);
    // A live TOPIC line with its sender's full prefix and its server time, when known.
    bool live(std::string_view text, std::optional<std::string> setBy, std::optional<std::string> setAt);

    // A 333 time as ISO 8601 with milliseconds; none unless it is plain decimal digits of
    // at most 253402300799 (the last second of year 9999).
    static std::optional<std::string> unixTimestamp(std::string_view seconds);

private:
    struct Metadata {
        std::string setBy;
        std::optional<std::string> setAt;
        bool operator==(const Metadata&) const = default;
    };
    // A 333 that came before its 332.
    std::optional<Metadata> pendingMetadata;

    bool replace(ChannelTopic topic);

public:
    bool operator==(const ChannelTopicState&) const = default;
};

}  // namespace velkin::channels

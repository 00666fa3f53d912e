#pragma once
// The read state of one conversation as devices receive it. The history store fills it
// from the read position and the stored lines; the sync journal carries it to devices.

#include <cstdint>
#include <optional>
#include <string>

namespace velkin::store {

struct ReadState {
    std::string conversationId;
    std::int64_t readThroughMessageId = 0;
    std::optional<std::int64_t> latestMessageId;
    std::int64_t unreadCount = 0;
    std::int64_t mentionCount = 0;
    std::int64_t revision = 0;
    std::optional<std::int64_t> notificationCount;
    std::optional<std::int64_t> notificationMentionCount;

    bool operator==(const ReadState&) const = default;
};

}  // namespace velkin::store

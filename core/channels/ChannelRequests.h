#pragma once
// The device bodies that act on a network's saved channels: join, leave and reorder. Read
// only; a body that does not read is refused by the device API before any operation runs.

#include <optional>
#include <string>

#include "core/model/MessageFormatting.h"
#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::channels {

struct JoinRequest {
    std::string networkId;
    std::string channel;
    std::optional<std::string> password;  // a channel key to try; null means none

    static Result<JoinRequest> fromJSON(const boost::json::value& value);
};

struct LeaveRequest {
    std::string conversationId;  // the saved channel's id

    static Result<LeaveRequest> fromJSON(const boost::json::value& value);
};

struct ChannelReorderRequest {
    std::string networkId;
    std::string channelId;
    // The saved channel to place it before; none moves it to the end. The key must be
    // present even then, as an explicit null, so that a client that forgot it is refused
    // instead of silently moving the channel to the end.
    std::optional<std::string> beforeChannelId;

    static Result<ChannelReorderRequest> fromJSON(const boost::json::value& value);
};

// A topic text whose look a device wants to see before setting it.
struct ChannelPreviewRequest {
    std::string networkId;
    std::string conversationId;
    std::string text;

    static Result<ChannelPreviewRequest> fromJSON(const boost::json::value& value);
};

struct ChannelPreview {
    model::MessageFormatting formatting;

    // {"formatting"}
    void write(platform::json::Writer& out) const;
};

}  // namespace velkin::channels

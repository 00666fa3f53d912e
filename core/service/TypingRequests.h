#pragma once
// The device requests and replies of typing reports and of the conversation on screen.

#include <optional>
#include <string>

#include "core/ircext/TypingStatus.h"
#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::platform::json {
class Writer;
}

namespace velkin::service {

// A device's typing state in a channel or private conversation.
struct TypingRequest {
    std::string conversationId;
    ircext::TypingStatus state = ircext::TypingStatus::active;

    // Both keys required; a state other than "active", "paused" or "done" is refused.
    static Result<TypingRequest> fromJSON(const boost::json::value& value);
};

// Whether the report could be recorded now.
struct TypingResponse {
    bool supported = false;

    // {"apiVersion": 2, "supported"}
    void write(platform::json::Writer& out) const;
};

// The channel a device shows, or none.
struct ActiveConversationRequest {
    std::optional<std::string> conversationId;  // null: no channel
    bool interaction = false;                   // the user did something in the channel

    // `conversationId` must be present (null allowed); `interaction` is required.
    static Result<ActiveConversationRequest> fromJSON(const boost::json::value& value);
};

}  // namespace velkin::service

#pragma once
// The body of a message send from a device or a slash command. Decoded only, never written.

#include <cstdint>
#include <optional>
#include <string>

#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::model {

struct SendRequest {
    std::string clientId;        // a UUID chosen by the sender for this send
    std::string conversationId;  // the channel or private conversation to send to
    std::string text;
    std::optional<std::int64_t> replyToMessageId;  // local id of the message answered
    bool multiline = false;      // send the text as one draft/multiline batch
    bool floodProtection = true;  // pacing of a multiline batch; no effect without it

    // Required keys must be present with their types; absent or null flags take the defaults
    // above; unknown keys are ignored.
    static Result<SendRequest> fromJSON(const boost::json::value& value);

    bool operator==(const SendRequest&) const = default;
};

}  // namespace velkin::model

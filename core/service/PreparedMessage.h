#pragma once
// Message preparation: the device's request to see how a long or multi-line text would be
// cut into multiline messages, and the answer. The request is only read, the answer only
// written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::platform::json {
class Writer;
}

namespace velkin::service {

struct PrepareMessageRequest {
    std::string conversationId;
    std::string text;  // the unsent text; line feeds allowed
    std::optional<std::int64_t> replyToMessageId;

    static Result<PrepareMessageRequest> fromJSON(const boost::json::value& value);
};

struct PreparedMessageChunk {
    std::string text;     // whole consecutive lines of the request's text, joined by line feeds
    std::int64_t end = 0;  // where the chunk ends in the request's text, in UTF-16 code units

    bool operator==(const PreparedMessageChunk&) const = default;
    // {"text", "end"}
    void write(platform::json::Writer& out) const;
};

struct PreparedMessage {
    std::vector<PreparedMessageChunk> chunks;

    bool operator==(const PreparedMessage&) const = default;
    // {"chunks"}
    void write(platform::json::Writer& out) const;
};

}  // namespace velkin::service

#pragma once
// Message actions as devices see them: the reaction summary and deletion record a chat
// message carries, and the request bodies of an edit, a reaction and a deletion.
//
// Decoding checks presence and JSON types only; the contents are judged later by the
// message-action rules, so an empty text or an over-long reaction decodes here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::platform::json {
class Writer;
}

namespace velkin::model {

struct MessageReaction {
    std::string value;
    std::int64_t count = 0;  // users that currently have this reaction
    bool reacted = false;    // the own user is one of them
    std::vector<std::string> senders;

    // Texts compare by canonical equivalence, like every text of the system.
    bool operator==(const MessageReaction& other) const;

    void write(platform::json::Writer& out) const;
    static Result<MessageReaction> fromJSON(const boost::json::value& json);
};

struct MessageRedaction {
    std::string sender;  // who deleted the message
    std::string time;    // message time format
    std::optional<std::string> reason;

    bool operator==(const MessageRedaction& other) const;  // texts canonically

    void write(platform::json::Writer& out) const;
    static Result<MessageRedaction> fromJSON(const boost::json::value& json);
};

struct MessageEditRequest {
    std::string conversationId;
    std::int64_t messageId = 0;
    std::string clientId;
    std::string text;

    static Result<MessageEditRequest> fromJSON(const boost::json::value& json);
};

struct MessageReactionRequest {
    std::string conversationId;
    std::int64_t messageId = 0;
    std::string clientId;
    std::string value;
    bool active = false;  // false withdraws the reaction

    static Result<MessageReactionRequest> fromJSON(const boost::json::value& json);
};

struct MessageRedactRequest {
    std::string conversationId;
    std::int64_t messageId = 0;
    std::string clientId;
    std::optional<std::string> reason;

    static Result<MessageRedactRequest> fromJSON(const boost::json::value& json);
};

}  // namespace velkin::model

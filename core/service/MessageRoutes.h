#pragma once
// What the message routes need of the service: preparing and sending lines, slash commands,
// edits, reactions and deletions, typing and the conversation on screen. The service answers
// message preparation itself and hands out each other family's concern, which implements its
// routes; a route holds what it is given for the one request it answers.

#include <optional>
#include <string>

#include "core/platform/APIError.h"
#include "core/platform/Loop.h"

namespace velkin::platform {
template <class T>
class Future;
}
namespace velkin::model {
struct ChatMessage;
struct MessageEditRequest;
struct MessageReactionRequest;
struct MessageRedactRequest;
struct SendRequest;
}  // namespace velkin::model
namespace velkin::store {
struct DirectCommandReceipt;
}

namespace velkin::service {

struct ActiveConversationRequest;
struct CommandRequest;
struct CommandResult;
struct PrepareMessageRequest;
struct PreparedMessage;
struct TypingRequest;
struct TypingResponse;

// Sending a device's message: implemented by the send road, which the service owns.
class SendRoutes {
public:
    virtual platform::Future<model::ChatMessage> send(const model::SendRequest& request,
                                                      const std::optional<store::DirectCommandReceipt>& directCommand,
                                                      const std::optional<std::string>& principal) = 0;

protected:
    ~SendRoutes() = default;
};

// Slash commands, answered by the commands themselves (`SlashCommands`).
class CommandRoutes {
public:
    virtual platform::Future<CommandResult> command(const CommandRequest& request) = 0;

protected:
    ~CommandRoutes() = default;
};

// Edits, reactions and deletions of stored messages, answered by the concern that owns them.
class MessageActionRoutes {
public:
    virtual platform::Future<model::ChatMessage> editMessage(const model::MessageEditRequest& request) = 0;
    virtual platform::Future<model::ChatMessage> reactToMessage(const model::MessageReactionRequest& request) = 0;
    virtual platform::Future<model::ChatMessage> redactMessage(const model::MessageRedactRequest& request) = 0;

protected:
    ~MessageActionRoutes() = default;
};

// Typing reports and the conversation on screen: implemented by the typing concern, which the
// service owns.
class TypingRoutes {
public:
    virtual Result<TypingResponse> setTyping(const TypingRequest& request, const std::string& principal) = 0;
    virtual Status setActiveConversation(const ActiveConversationRequest& request, const std::string& principal,
                                         platform::MonoTime now) = 0;

protected:
    ~TypingRoutes() = default;
};

class MessageRoutes {
public:
    virtual Result<PreparedMessage> prepareMessage(const PrepareMessageRequest& request) = 0;
    virtual SendRoutes& sendRoutes() = 0;
    virtual CommandRoutes& commandRoutes() = 0;
    virtual MessageActionRoutes& messageActionRoutes() = 0;

    virtual TypingRoutes& typingRoutes() = 0;

protected:
    ~MessageRoutes() = default;
};

}  // namespace velkin::service

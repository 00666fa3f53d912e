#pragma once
// Rules and small values behind message actions (edits, reactions, deletions): the
// validators of an edited text, a reaction value and a deletion reason, event times, the
// reacting user, a device's action as reserved in the store, and what a connection allows.
// Pure functions and values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/ChatMessage.h"
#include "core/model/IRCCaseMapping.h"
#include "core/model/IRCMessage.h"
#include "core/platform/APIError.h"
#include "core/platform/Time.h"

namespace velkin::model {

// The user who reacts (or edits). `key` stays the same for every sighting of one user: the
// account when there is one, else nickname, username and hostname after folding.
struct MessageReactionActor {
    std::string key;       // compact JSON array of texts
    std::string nickname;  // as seen on the line

    static std::optional<MessageReactionActor> of(const IRCUserIdentity& identity, IRCCaseMapping mapping);

    bool operator==(const MessageReactionActor&) const = default;
};

enum class MessageInteractionReceiptState { pending, applied, failed, removed };
std::string_view toString(MessageInteractionReceiptState state);
std::optional<MessageInteractionReceiptState> receiptStateFromString(std::string_view text);

// One device action as reserved under its client id.
struct MessageInteractionIntent {
    enum class Kind { edit, reaction, redaction };

    std::string clientId;
    std::string conversationId;
    std::int64_t messageId = 0;
    Kind kind = Kind::edit;
    std::string value;  // edited text, reaction value, or deletion reason ("" for none)
    std::optional<bool> active;
    std::string actorKey;

    // Identifies the action's content, whatever its client id: Base64 of a SHA-256.
    std::string fingerprint() const;
};
std::string_view toString(MessageInteractionIntent::Kind kind);
std::optional<MessageInteractionIntent::Kind> intentKindFromString(std::string_view text);

// A stored message resolved for an action.
struct MessageInteractionTarget {
    ChatMessage message;
    std::string serverId;  // unambiguous within its conversation
    std::optional<std::string> serverAccount;
    std::optional<std::string> wireTarget;
};

// What the connection of one conversation allows now.
struct MessageInteractionContext {
    std::optional<std::string> account;
    std::optional<MessageReactionActor> actor;
    bool isChannel = false;
    bool canEdit = false;
    bool canReact = false;
    bool canUnreact = false;
    bool canRedact = false;
};

namespace MessageInteractions {

// A non-empty text of at most `maximum` UTF-8 bytes without white space, line breaks or
// control characters: a username, hostname, deletion target or wire target.
bool identityPart(std::string_view text, std::size_t maximum);

Status validateEdit(std::string_view text);
Status validateReaction(std::string_view value);

// An event time: the message time form, with or without a fraction of a second.
std::optional<platform::WallTime> date(std::string_view text);

// Only the own account may edit, in a channel, a single-line message.
bool canEdit(const MessageInteractionTarget& target, const MessageInteractionContext& context);

// The compact JSON text of an array of texts, solidus escaped, non-ASCII unescaped.
std::string compactJSONArray(std::initializer_list<std::string_view> texts);

}  // namespace MessageInteractions

namespace MessageRedactions {

Status validateReason(const std::optional<std::string>& reason);

}  // namespace MessageRedactions

}  // namespace velkin::model

#pragma once
// What the message operations of the history store take and give besides chat messages.

#include <optional>
#include <string>
#include <vector>

#include "core/model/ChatMessage.h"
#include "core/model/IRCMessageReference.h"
#include "core/model/MessageReply.h"
#include "core/store/StoreRecords.h"

namespace velkin::store {

// One new line to store. The caller resolves the reply target before the append (by
// server id for a received line, by local id for a device send).
struct MessageAppend {
    std::string scope;
    std::optional<std::string> clientId;  // device sends only
    std::string sender;
    std::string text;
    std::string time;
    bool outgoing = false;
    model::Delivery delivery = model::Delivery::received;  // uncertain: an own line not yet written
    std::optional<std::string> activity;
    model::MessageKind kind = model::MessageKind::plain;
    std::optional<model::IRCMessageReference> reference;
    std::optional<model::MessageReplyTarget> replyTarget;
    bool mention = false;
    bool countsUnread = true;
    bool notificationEligible = true;
    // Stored in the same transaction, on the direct-message command's sending path only.
    std::optional<DirectCommandReceipt> directCommandReceipt;
};

// The lines whose device form changed when an own line's echo brought its server id.
struct AttachedReference {
    std::vector<model::ChatMessage> messages;  // the own line first, then linked replies
    bool reset = false;  // more replies were linked than listed: resync instead
};

}  // namespace velkin::store

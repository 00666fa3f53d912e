#pragma once
// The answer to a device's long poll: either what changed since its cursor (incremental)
// or everything it shows, to replace what it holds (`reset`).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/channels/ChannelMember.h"
#include "core/ircext/TypingNotifications.h"
#include "core/ircext/UserProfile.h"
#include "core/model/ChatMessage.h"
#include "core/platform/JSONFwd.h"
#include "core/service/NetworkState.h"
#include "core/store/ReadState.h"

namespace velkin::service {

struct BouncerSync {
    std::int64_t apiVersion = 2;
    std::string cursor;  // the device sends it with its next poll
    bool reset = false;
    std::optional<std::string> conversationId;           // the selected conversation
    std::optional<std::vector<NetworkState>> networks;   // full reply, or after a metadata change
    std::vector<model::ChatMessage> messages;
    std::optional<std::vector<store::ReadState>> readStates;    // full reply, or those that changed
    std::optional<channels::ChannelMembersJSON> members;  // of a selected channel
    std::optional<std::vector<ircext::UserProfile>> profiles;  // of a selected private conversation
    std::optional<ircext::ConversationTyping> typing;    // of a selected channel or private conversation
    std::string historyRevision;

    // Keys in field order; "conversationId" is null without a selection, absent parts are
    // left out, as compact JSON text written straight from the fields, the member list
    // placed as written.
    std::string serialized(platform::json::Slash slash = platform::json::Slash::plain) const&;
    // The same, the member list's buffer taken over as the reply's own: a list of many
    // thousand rows is not copied a second time.
    std::string serialized(platform::json::Slash slash = platform::json::Slash::plain) &&;

private:
    // `takenMembers`, when given, is the member list's text, to be moved into the reply.
    std::string write(platform::json::Slash slash, std::string* takenMembers) const;
};

}  // namespace velkin::service

#pragma once
// The snapshot a device receives from the state request and from every operation that
// answers with the whole state. Built per request, never kept, only written to JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/channels/ChannelMember.h"
#include "core/ircext/TypingNotifications.h"
#include "core/ircext/UserProfile.h"
#include "core/model/ChatMessage.h"
#include "core/service/NetworkState.h"
#include "core/store/ReadState.h"

namespace velkin::service {

struct BouncerState {
    static constexpr std::int64_t currentAPIVersion = 2;

    std::int64_t apiVersion = currentAPIVersion;
    std::vector<NetworkState> networks;
    std::optional<std::string> conversationId;  // the selected conversation
    std::vector<model::ChatMessage> messages;   // of the selection, oldest first
    std::vector<store::ReadState> readStates;
    std::optional<std::string> createdNetworkId;  // only in the answer to adding a network
    std::optional<channels::ChannelMembersJSON> members;  // when the selection is a saved channel
    // When the selection is a private conversation: the peer's, then the own profile.
    std::optional<std::vector<ircext::UserProfile>> profiles;
    std::optional<ircext::ConversationTyping> typing;  // when the selection is a channel or private conversation
    std::optional<std::string> historyRevision;

    // apiVersion, networks, conversationId (null without a selection), messages,
    // readStates, then createdNetworkId, members, profiles, typing and historyRevision when
    // present, as compact JSON text written straight from the fields, the member list
    // placed as written.
    std::string serialized(platform::json::Slash slash = platform::json::Slash::plain) const&;
    // The same, the member list's buffer taken over as the reply's own: a list of many
    // thousand rows is not copied a second time.
    std::string serialized(platform::json::Slash slash = platform::json::Slash::plain) &&;

private:
    // `takenMembers`, when given, is the member list's text, to be moved into the reply.
    std::string write(platform::json::Slash slash, std::string* takenMembers) const;
};

// Room for a reply's text, so that megabytes are not copied while the buffer grows.
std::size_t estimatedReplySize(const std::vector<NetworkState>* networks, std::size_t messages, std::size_t readStates,
                               const std::optional<channels::ChannelMembersJSON>& members);

// {"conversationId", "readThroughMessageId", "latestMessageId" (null when absent),
//  "unreadCount", "mentionCount", "revision", then the two notification counts when present}
void writeReadState(platform::json::Writer& out, const store::ReadState& state);
// The selected conversation's "members", "profiles" and "typing", each when present, as the
// state and sync replies both end with them.
// With `takenMembers` (the text of `members`), that text is moved into the reply (see
// `Writer::adopt`) rather than copied.
void writeSelection(platform::json::Writer& out, const std::optional<channels::ChannelMembersJSON>& members,
                    const std::optional<std::vector<ircext::UserProfile>>& profiles,
                    const std::optional<ircext::ConversationTyping>& typing, std::string* takenMembers = nullptr);

}  // namespace velkin::service

#pragma once
// The state and sync replies built as one JSON value each, key by key, as they were once
// written: the reference the tests hold the writer's bytes against. The daemon writes
// these replies straight from their fields and never builds them as values.

#include "core/platform/JSONFwd.h"

namespace velkin::channels {
struct ChannelInvitation;
struct ChannelMember;
struct ChannelMembers;
struct ChannelJoinFailure;
struct ChannelManagement;
struct ChannelTopic;
}  // namespace velkin::channels
namespace velkin::ircext {
struct AvatarReference;
struct ConversationTyping;
struct IRCMultilineLimits;
struct UserProfile;
struct WhoisResult;
}  // namespace velkin::ircext
namespace velkin::service {
struct BouncerState;
struct BouncerSync;
struct ChannelState;
struct DirectMessageState;
struct NetworkState;
}  // namespace velkin::service
namespace velkin::store {
struct ReadState;
}

namespace velkin::testing {

// The records a state holds, each as its keys were once put into a JSON value.
// text, setBy and setAt (left out when absent), then the formatting of the text, null when
// the text has none.
boost::json::value referenceJSON(const channels::ChannelTopic& topic);
// Keys in field order; `userLimit` left out when absent.
boost::json::value referenceJSON(const channels::ChannelManagement& management);
// {"code", "canRetry"}
boost::json::value referenceJSON(const channels::ChannelJoinFailure& failure);
// {"id", "channel", "invitedBy", "receivedAt", "expiresAt"}
boost::json::value referenceJSON(const channels::ChannelInvitation& invitation);
// {"maxBytes", "maxLines"}
boost::json::value referenceJSON(const ircext::IRCMultilineLimits& limits);
// {"supported", "users": [{"nickname", "state", "expiresInMs"}]}
boost::json::value referenceJSON(const ircext::ConversationTyping& typing);
// {"source", "id"}
boost::json::value referenceJSON(const ircext::AvatarReference& avatar);
// Keys in field order; absent optionals left out, an empty `actions` written as [].
boost::json::value referenceJSON(const channels::ChannelMember& member);
// {"items", "complete"}
boost::json::value referenceJSON(const channels::ChannelMembers& members);
// "nickname" always, every other key only when present, in field order.
boost::json::value referenceJSON(const ircext::UserProfile& profile);
// Keys in field order; `profile` and `error` left out when absent.
boost::json::value referenceJSON(const ircext::WhoisResult& whois);

// id, name, enabled, status, error (null when absent), then topic, management and
// joinFailure, each left out when absent.
boost::json::value referenceJSON(const service::ChannelState& channel);
// id, nickname, error (null when absent).
boost::json::value referenceJSON(const service::DirectMessageState& direct);
// The 23 keys in the device order; `statusConversationId` repeats `id`; `error` and
// `saslUsername` are null when absent; the other optionals are left out.
boost::json::value referenceJSON(const service::NetworkState& network);
// {"conversationId", "readThroughMessageId", "latestMessageId" (null when absent),
//  "unreadCount", "mentionCount", "revision", then the two notification counts when present}
boost::json::value referenceJSON(const store::ReadState& state);
// apiVersion, networks, conversationId (null without a selection), messages, readStates,
// then createdNetworkId, members, profiles, typing and historyRevision when present.
boost::json::value referenceJSON(const service::BouncerState& state);
// Keys in field order; "conversationId" is null without a selection, absent parts are left
// out.
boost::json::value referenceJSON(const service::BouncerSync& sync);

}  // namespace velkin::testing

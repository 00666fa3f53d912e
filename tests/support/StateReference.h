#pragma once
// The state and sync replies built as one JSON value each, key by key, as they were once
// written: the reference the tests hold the writer's bytes against. The daemon writes
// these replies straight from their fields and never builds them as values.

#include "core/platform/JSONFwd.h"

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

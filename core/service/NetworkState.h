#pragma once
// The device view of one configured network, of its saved channels and of its private
// conversations. The service keeps one NetworkState per network record and copies it into
// every snapshot; these records are only ever written to JSON.
//
// Invariant kept by the service: `channels` holds the configuration's saved channels in
// the same order, position for position. No secret is carried: neither the server
// password, nor the SASL password, nor channel keys, nor connect commands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/channels/ChannelInvitationInbox.h"
#include "core/channels/ChannelJoinFailure.h"
#include "core/channels/ChannelManagement.h"
#include "core/channels/ChannelTopicState.h"
#include "core/discovery/NetworkProfile.h"
#include "core/ircext/IRCMultilineLimits.h"
#include "core/model/ConnectionStates.h"
#include "core/model/IgnoreRule.h"

namespace velkin::model {
struct NetworkConfiguration;
}

namespace velkin::platform::json {
class Writer;
}

namespace velkin::service {

using model::ConnectionStatus;
using model::MembershipStatus;

struct ChannelState {
    std::string id;  // the saved channel's id, also its conversation id
    std::string name;
    bool enabled = true;
    model::MembershipStatus status = MembershipStatus::left;
    std::optional<std::string> error;
    std::optional<channels::ChannelTopic> topic;            // while known
    std::optional<channels::ChannelManagement> management;  // while known
    std::optional<channels::ChannelJoinFailure> joinFailure;

    // id, name, enabled, status, error (null when absent), then topic, management and
    // joinFailure (each left out when absent). Replies list thousands of channels.
    void write(platform::json::Writer& out) const;

    bool operator==(const ChannelState&) const = default;
};

struct DirectMessageState {
    std::string id;
    std::string nickname;
    std::optional<std::string> error;

    // id, nickname, error (null when absent).
    void write(platform::json::Writer& out) const;

    bool operator==(const DirectMessageState&) const = default;
};

struct NetworkState {
    std::optional<ircext::IRCMultilineLimits> multiline;
    std::string id;
    std::string host;
    std::int64_t port = 0;
    std::string nick;
    std::string ident;
    std::string realName;
    std::optional<std::string> displayName;
    bool hasServerPassword = false;
    std::int64_t connectCommandCount = 0;
    std::vector<std::string> highlightWords;
    bool tls = true;
    bool enabled = true;
    model::ConnectionStatus status = ConnectionStatus::idle;
    std::optional<std::string> error;
    std::vector<ChannelState> channels;
    std::vector<DirectMessageState> directMessages;
    std::optional<std::string> saslUsername;
    std::optional<std::string> caseMapping;
    std::optional<discovery::NetworkProfile> profile;
    std::vector<model::IgnoreRule> ignoreRules;
    std::vector<channels::ChannelInvitation> channelInvitations;

    // The initial view of a saved network: status "idle", every channel "left", no private
    // conversations or invitations yet.
    explicit NetworkState(const model::NetworkConfiguration& config);

    // The 23 keys in the device order; `statusConversationId` repeats `id`; `error` and
    // `saslUsername` are null when absent; the other optionals are left out.
    void write(platform::json::Writer& out) const;

    bool operator==(const NetworkState&) const = default;
};

}  // namespace velkin::service

#pragma once
// Everything one IRC connection knows about one configured channel: whether the user wants
// it joined, what the server confirmed, the JOIN in flight and the PARTs not yet answered,
// the saved key, and the live roster, topic and modes.
//
// Owned by its IRCClient (one per configured channel, in the saved order, disabled ones
// included) and changed only by the client on its loop. Its status changes only through the
// client, which reports every change.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/channels/ChannelModeState.h"
#include "core/channels/ChannelRoster.h"
#include "core/channels/ChannelTopicState.h"
#include "core/model/ConnectionStates.h"
#include "core/model/NetworkConfiguration.h"
#include "core/platform/Loop.h"

namespace velkin::irc {

using model::MembershipStatus;

struct IRCChannelMembership : std::enable_shared_from_this<IRCChannelMembership> {
    // One JOIN being made for the membership.
    struct JoinAttempt {
        std::optional<std::string> key;  // the key the JOIN carries
        std::int64_t generation = 0;     // the connection it was made on
        bool sent = false;               // the JOIN line was written
        bool uncertain = false;          // its confirmation time ran out without an answer
    };

    std::string id;    // the saved channel's id; also its conversation id
    std::uint64_t sequence = 0;  // rises in the order the connection added its memberships
    std::string name;  // as configured, never changed; every line for the channel uses it
    bool enabled = true;
    model::MembershipStatus status = MembershipStatus::left;
    platform::TaskHandle timeout;  // the join confirmation, or the closing deadline
    int pendingParts = 0;
    bool aliasConflict = false;
    bool retired = false;  // closed for good; lives on only until its PART is answered
    bool waitingForPart = false;
    std::optional<platform::MonoTime> whoDue;
    channels::ChannelRoster roster;
    channels::ChannelTopicState topic;
    channels::ChannelModeState modes;
    bool initialModesPending = false;
    std::optional<std::string> joinKey;
    std::optional<JoinAttempt> joinAttempt;

    explicit IRCChannelMembership(const model::ChannelConfiguration& channel)
        : id(channel.id), name(channel.name), enabled(channel.enabled), joinKey(channel.joinKey) {}
};

}  // namespace velkin::irc

#pragma once
// A network's inbox of received channel invitations, kept whole as one JSON text per
// network by the history store.
//
// A plain value without timers or I/O: the service feeds it, prunes it on a timer and
// persists it. After every operation it holds at most `capacity` items and no two items
// whose channels fold equal under the mapping that operation was given.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/IRCCaseMapping.h"
#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"
#include "core/platform/Time.h"

namespace velkin::platform::json {
class Writer;
}

namespace velkin::channels {

struct ChannelInvitation {
    std::string id;          // lower-case UUID made on receipt
    std::string channel;     // as the server sent it
    std::string invitedBy;   // the inviter's nickname
    std::string receivedAt;  // ISO 8601, whole seconds, UTC
    std::string expiresAt;   // receivedAt + lifetime, same form

    // {"id", "channel", "invitedBy", "receivedAt", "expiresAt"}, as devices and the store
    // both see it.
    void write(platform::json::Writer& out) const;

    bool operator==(const ChannelInvitation&) const = default;
};

struct ChannelInvitationInbox {
    // An inbox never holds more; the store refuses to save or load a larger one.
    static constexpr std::size_t capacity = 32;
    static constexpr std::chrono::seconds lifetime{86400};

    std::vector<ChannelInvitation> items;  // oldest first

    bool operator==(const ChannelInvitationInbox&) const = default;

    // Validates the channel and the inviter (400 with the validator's sentence, inbox
    // unchanged), prunes, then adds a new invitation unless one for the same folded channel
    // is held (the earlier one wins) or the inbox is full; both of those are silent.
    Status receive(std::string_view channel, std::string_view invitedBy, model::IRCCaseMapping mapping,
                   platform::WallTime now);
    // Drops every item that expires at or before `now`, or whose expiry does not parse.
    void prune(platform::WallTime now);
    // Drops the items whose id equals `id` exactly.
    void dismiss(std::string_view id);
    // Drops the invitations to a channel the bouncer has joined.
    void joined(std::string_view channel, model::IRCCaseMapping mapping);
    // Keeps only the first item of each folded channel, after a change of case mapping.
    void reconcile(model::IRCCaseMapping mapping);

    // {"items": [{"id", "channel", "invitedBy", "receivedAt", "expiresAt"}, ...]}
    void write(platform::json::Writer& out) const;
    // `items` and every key of an item are required.
    static Result<ChannelInvitationInbox> fromJSON(const boost::json::value& value);
};

// The body of a device's answer to an invitation. The action is checked by the service.
struct ChannelInvitationResponseRequest {
    std::string networkId;
    std::string invitationId;
    std::string action;  // "join" or "dismiss"

    // All three keys are required texts; other keys are ignored.
    static Result<ChannelInvitationResponseRequest> fromJSON(const boost::json::value& value);
};

}  // namespace velkin::channels

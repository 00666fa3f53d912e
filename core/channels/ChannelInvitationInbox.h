#pragma once
// A network's inbox of received channel invitations, kept whole as one JSON text per
// network by the history store.

#include <cstddef>
#include <string>
#include <vector>

#include "core/model/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::channels {

struct ChannelInvitation {
    std::string id;
    std::string channel;
    std::string invitedBy;
    std::string receivedAt;
    std::string expiresAt;

    bool operator==(const ChannelInvitation&) const = default;
};

struct ChannelInvitationInbox {
    // An inbox never holds more; the store refuses to save or load a larger one.
    static constexpr std::size_t capacity = 32;

    std::vector<ChannelInvitation> items;  // oldest first

    bool operator==(const ChannelInvitationInbox&) const = default;

    // {"items": [{"id", "channel", "invitedBy", "receivedAt", "expiresAt"}, ...]}
    boost::json::value toJSON() const;
    // `items` and every key of an item are required.
    static Result<ChannelInvitationInbox> fromJSON(const boost::json::value& value);
};

}  // namespace velkin::channels

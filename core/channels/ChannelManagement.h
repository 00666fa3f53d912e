#pragma once
// The management view of one joined channel that devices receive: which of the simple modes
// the server supports and which are set, and what the own user may change. Built from the
// membership's ChannelModeState; it never carries the key itself.

#include <cstdint>
#include <optional>
#include <string>

namespace velkin::platform::json {
class Writer;
}

namespace velkin::channels {

struct ChannelManagement {
    bool modesKnown = false;
    std::string supportedModes;  // of "imtsnkl", in that order
    bool inviteOnly = false;
    bool moderated = false;
    bool topicRestricted = false;
    bool secret = false;
    bool noExternalMessages = false;
    std::string supportedListModes;  // of "beI", in that order
    bool hasKey = false;
    std::optional<std::int64_t> userLimit;
    bool canEditTopic = false;
    bool canManageModes = false;
    bool canManageBans = false;
    bool canInvite = false;

    bool operator==(const ChannelManagement&) const = default;

    // Keys in field order; `userLimit` left out when absent.
    void write(platform::json::Writer& out) const;
};

}  // namespace velkin::channels

#pragma once
// What the bouncer knows about one IRC user, as devices are shown it.

#include <optional>
#include <string>
#include <vector>

#include "core/ircext/MemberAvatars.h"
#include "core/platform/JSONFwd.h"

namespace velkin::ircext {

struct UserProfile {
    std::string nickname;  // as last seen
    std::optional<std::string> account;
    std::optional<bool> away;
    std::optional<std::string> awayMessage;
    std::optional<std::string> username;
    std::optional<std::string> hostname;
    std::optional<std::string> realname;
    std::optional<std::vector<AvatarReference>> avatars;
    std::optional<bool> bot;
    std::optional<bool> online;

    bool operator==(const UserProfile&) const = default;

    // "nickname" always, every other key only when present, in field order.
    boost::json::value toJSON() const;
};

}  // namespace velkin::ircext

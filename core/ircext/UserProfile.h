#pragma once
// What the bouncer knows about one IRC user, as devices are shown it.

#include <optional>
#include <string>
#include <vector>

#include "core/ircext/MemberAvatars.h"
#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::platform::json {
class Writer;
}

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

    // How much a profile tells beyond the nickname: the non-blank texts among account,
    // away message, user, host and realname, plus one for a known away state and one for
    // at least one avatar. Nickname, bot flag and presence never count.
    int informationCount() const;
    // Worth showing: presence is known or something beyond the nickname is.
    bool meaningful() const { return online.has_value() || informationCount() > 0; }

    // "nickname" always, every other key only when present, in field order.
    void write(platform::json::Writer& out) const;
    // Requires "nickname"; any other key may be missing or null, but not of another type.
    static Result<UserProfile> fromJSON(const boost::json::value& value);
};

}  // namespace velkin::ircext

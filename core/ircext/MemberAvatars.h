#pragma once
// Avatars of IRC users: a Gravatar reference derived from an e-mail address that a user
// wrote into their realname.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::platform::json {
class Writer;
}

namespace velkin::ircext {

struct AvatarReference {
    std::string source;  // "gravatar"
    std::string id;      // lower-case hexadecimal SHA-256 of the address

    bool operator==(const AvatarReference&) const = default;

    // {"source", "id"}, both required when reading.
    void write(platform::json::Writer& out) const;
    static Result<AvatarReference> fromJSON(const boost::json::value& value);
};

namespace MemberAvatars {

// One reference when the realname names exactly one valid e-mail address (written any
// number of times); none otherwise, also for an absent, oversized or multi-line realname.
std::optional<std::vector<AvatarReference>> references(const std::optional<std::string>& realname);

}  // namespace MemberAvatars

}  // namespace velkin::ircext

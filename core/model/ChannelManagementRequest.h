#pragma once
// A device's action on a channel, and the shared channel-key rule that the join road and
// the slash commands apply too.

#include <optional>
#include <string>
#include <string_view>

#include "core/platform/APIError.h"

namespace velkin::model {

struct ChannelManagementRequest {
    // A channel key (password) of 1–128 bytes without spaces, controls, commas or colons.
    static Status key(std::string_view key);

    // "JOIN <channel>", or "JOIN <channel> :<key>", without CR LF. A saved key is checked
    // again here because it may predate the key rule or come from the server.
    static Result<std::string> joinLine(std::string_view channel, const std::optional<std::string>& key);

    // A ban mask of the form nick!user@host with every part present, at most 200 bytes,
    // without white space, controls, commas or colons, and not the mask of everyone.
    static Status mask(std::string_view mask);
};

}  // namespace velkin::model

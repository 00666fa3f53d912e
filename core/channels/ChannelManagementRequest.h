#pragma once
// A device's action on a channel, and the shared channel-key rule that the join road and
// the slash commands apply too.

#include <string_view>

#include "core/model/APIError.h"

namespace velkin::channels {

struct ChannelManagementRequest {
    // A channel key (password) of 1–128 bytes without spaces, controls, commas or colons.
    static Status key(std::string_view key);
};

}  // namespace velkin::channels

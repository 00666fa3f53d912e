#pragma once
// Why the server (or the client) gave up on joining a channel, as shown to devices.

#include <string>

namespace velkin::channels {

struct ChannelJoinFailure {
    std::string code;  // "password", "inviteOnly", "banned", "full", "unavailable", "timeout"
    bool canRetry = false;

    bool operator==(const ChannelJoinFailure&) const = default;
};

}  // namespace velkin::channels

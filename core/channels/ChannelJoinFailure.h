#pragma once
// Why the server refused the last join of a channel, as devices see it beside the channel,
// and the sentence shown with it.

#include <string>
#include <string_view>

#include "core/platform/JSONFwd.h"

namespace velkin::channels {

struct ChannelJoinFailure {
    std::string code;  // "password", "inviteOnly", "banned", "full" or "unavailable"
    bool canRetry = true;

    struct Refusal;

    // The failure and its sentence for one refusal numeric (three-digit command text).
    // Numerics other than 475, 473, 474 and 471 are "unavailable".
    static Refusal refusal(std::string_view numeric);

    // Whether a numeric is one the server may use to refuse a join.
    static bool isRefusalNumeric(std::string_view command);

    // {"code", "canRetry"}; never read back.
    boost::json::value toJSON() const;

    bool operator==(const ChannelJoinFailure&) const = default;
};

struct ChannelJoinFailure::Refusal {
    ChannelJoinFailure failure;
    std::string message;
};

}  // namespace velkin::channels

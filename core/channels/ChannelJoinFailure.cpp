#include "core/channels/ChannelJoinFailure.h"

#include <algorithm>
#include <array>

#include "core/platform/JSON.h"

namespace velkin::channels {

namespace bj = boost::json;

ChannelJoinFailure::Refusal ChannelJoinFailure::refusal(std::string_view numeric) {
    if (numeric == "475")
        return {{"password", true}, "A channel password is required, or the saved password is no longer correct."};
    if (numeric == "473")
        return {{"inviteOnly", true}, "This channel is invite-only. Ask a channel operator for an invitation, then retry."};
    if (numeric == "474")
        return {{"banned", true},
                "You are banned from this channel. Ask a channel operator to review the ban before retrying."};
    if (numeric == "471") return {{"full", true}, "This channel is full. Try again when space becomes available."};
    return {{"unavailable", true},
            "The server could not join this channel. Check its name and network requirements before retrying."};
}

bool ChannelJoinFailure::isRefusalNumeric(std::string_view command) {
    static constexpr std::array<std::string_view, 13> numerics{"403", "405", "437", "442", "471", "473", "474",
                                                               "475", "476", "477", "478", "479", "489"};
    return std::ranges::find(numerics, command) != numerics.end();
}

bj::value ChannelJoinFailure::toJSON() const {
    bj::object object;
    object["code"] = code;
    object["canRetry"] = canRetry;
    return object;
}

}  // namespace velkin::channels

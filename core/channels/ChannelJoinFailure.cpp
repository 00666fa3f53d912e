#include "core/channels/ChannelJoinFailure.h"

#include <algorithm>
#include <array>

#include "core/platform/JSONWriter.h"

namespace velkin::channels {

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

JoinedChannelRefusal ChannelJoinFailure::whenJoined(std::string_view numeric) {
    // Only the server's word that the channel is gone, or that we are not on it, ends a
    // membership: lines stop being recorded from then on.
    if (numeric == "403" || numeric == "442") return JoinedChannelRefusal::membershipEnded;
    // InspIRCd, UnrealIRCd and Bahamut refuse a message to a +M channel with 477. RFC 2812's
    // 477 ("channel doesn't support modes") answers the mode query of a channel without
    // modes on servers that echo no messages, where no message of ours waits for an answer.
    if (numeric == "477") return JoinedChannelRefusal::messageRefused;
    // ircu refuses a nickname change while banned in the channel with 437; IRCnet's 437
    // refuses a JOIN of a channel under its delay, never one we are in.
    if (numeric == "437") return JoinedChannelRefusal::nicknameRefused;
    // 405, 471, 473, 474, 475, 476 and 479, and 489 (a TLS-only channel on InspIRCd and
    // UnrealIRCd) refuse a JOIN, which for a channel we are in only a typed line makes; ircu's
    // 489 refuses CPRIVMSG and CNOTICE, which we never send. 478 refuses a list entry, which
    // the channel action that added it answers.
    return JoinedChannelRefusal::nothingOfOurs;
}

void ChannelJoinFailure::write(platform::json::Writer& out) const {
    out.beginObject();
    out.key("code");
    out.string(code);
    out.key("canRetry");
    out.boolean(canRetry);
    out.endObject();
}

}  // namespace velkin::channels

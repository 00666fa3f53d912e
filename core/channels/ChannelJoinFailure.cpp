#include "core/channels/ChannelJoinFailure.h"

#include <algorithm>
#include <array>

#include "core/platform/JSONWriter.h"

namespace velkin::channels {

namespace {

// Every numeric a server may refuse a JOIN with. Beside RFC 1459 and 2812: 437 (a channel
// under IRCnet's delay, InspIRCd's and Solanum's join flood), 470 (a forward: InspIRCd's +L
// and ban redirects, Solanum's +f, UnrealIRCd's +L), 477 (a channel for registered users),
// 480 (Solanum's and Charybdis' join throttle), 489 (a TLS-only channel), 495 (InspIRCd's
// rejoin delay after a kick), 500 (UnrealIRCd's join flood of one user), 519 and 520
// (UnrealIRCd's administrator-only and InspIRCd's and UnrealIRCd's operator-only channels)
// and 926 (a channel InspIRCd's configuration forbids).
constexpr std::array<std::string_view, 20> joinRefusalNumerics{"403", "405", "437", "442", "470", "471", "473",
                                                               "474", "475", "476", "477", "478", "479", "480",
                                                               "489", "495", "500", "519", "520", "926"};

}  // namespace

ChannelJoinFailure::Refusal ChannelJoinFailure::refusal(std::string_view numeric, std::string_view serverText) {
    // A forward says where the server put us instead, which only its own sentence tells.
    if (numeric == "470")
        return {{"unavailable", true},
                "IRC 470: " + (serverText.empty() ? std::string("The server forwarded this join to another channel.")
                                                  : std::string(serverText))};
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

ChannelJoinFailure::Refusal ChannelJoinFailure::forwarded(std::string_view target, std::string_view serverText) {
    std::string sentence = "IRC 470: The server forwarded this join to " + std::string(target) + ".";
    if (!serverText.empty()) sentence += " " + std::string(serverText);
    return {{"unavailable", true}, std::move(sentence)};
}

bool ChannelJoinFailure::isRefusalNumeric(std::string_view command) {
    return std::ranges::find(joinRefusalNumerics, command) != joinRefusalNumerics.end();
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
    // The others refuse a JOIN, which for a channel we are in only a typed line makes; ircu's
    // 489 refuses CPRIVMSG and CNOTICE, and InspIRCd's 480 a KNOCK, which we never send. 478
    // refuses a list entry, which the channel action that added it answers.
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

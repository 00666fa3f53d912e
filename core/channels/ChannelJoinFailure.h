#pragma once
// Why the server refused the last join of a channel, as devices see it beside the channel,
// and the sentence shown with it; and what the same numerics mean for a channel the server
// already has us in.

#include <string>
#include <string_view>

namespace velkin::platform::json {
class Writer;
}

namespace velkin::channels {

// What a join refusal numeric answers when it names a channel the server confirmed us in.
// Servers use these numerics for more than JOIN, and only two of them say we are out.
enum class JoinedChannelRefusal {
    membershipEnded,   // 403 no such channel, 442 not on that channel
    messageRefused,    // 477: a message to a +M channel (InspIRCd, UnrealIRCd, Bahamut)
    nicknameRefused,   // 437: ircu refuses a nickname change while banned in the channel
    nothingOfOurs,     // answers a JOIN we did not make, or a list entry (the channel action's)
};

struct ChannelJoinFailure {
    std::string code;  // "password", "inviteOnly", "banned", "full" or "unavailable"
    bool canRetry = true;

    struct Refusal;

    // The failure and its sentence for one refusal numeric (three-digit command text) and
    // the server's own text of it. Numerics other than 475, 473, 474 and 471 are
    // "unavailable"; only a forward (470) shows the server's text.
    static Refusal refusal(std::string_view numeric, std::string_view serverText = {});
    // A forward (470) that names the channel the server put us in instead: the sentence
    // names it, since the server's own text often says only "the redirected channel".
    static Refusal forwarded(std::string_view target, std::string_view serverText);

    // Whether a numeric is one the server may use to refuse a join.
    static bool isRefusalNumeric(std::string_view command);

    // What one of those numerics answers for a channel we are in; `nothingOfOurs` for any
    // other command.
    static JoinedChannelRefusal whenJoined(std::string_view numeric);

    // {"code", "canRetry"}; never read back.
    void write(platform::json::Writer& out) const;

    bool operator==(const ChannelJoinFailure&) const = default;
};

struct ChannelJoinFailure::Refusal {
    ChannelJoinFailure failure;
    std::string message;
};

}  // namespace velkin::channels

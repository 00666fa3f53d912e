#pragma once
// One WHO (352) or WHOX (354) reply about one user, as the roster and profile lookups read it.

#include <optional>
#include <string>
#include <string_view>

#include "core/ircext/UserProfile.h"

namespace velkin::model {
struct IRCMessage;
}

namespace velkin::ircext {

struct IRCWhoReply {
    // A text field of a reply longer than this cannot be a real user's.
    static constexpr std::size_t maximumFieldBytes = 512;

    std::string channel;
    std::string nickname;
    std::string username;
    std::string hostname;
    std::string flags;  // "H" (here) or "G" (gone), then markers such as prefix symbols
    std::string realname;
    std::optional<std::string> account;
    bool accountKnown = false;  // a WHOX reply carries the account field, a plain one does not

    // Reads a reply to our own query. With a token only a 354 carrying that token is read
    // (the fields "%tcuhnfar" ask for); without one only a plain 352. Anything malformed,
    // oversized or holding NUL, CR or LF gives none: server data is not trusted.
    static std::optional<IRCWhoReply> parse(const model::IRCMessage& message, const std::optional<std::string>& token);

    bool away() const { return flags.starts_with('G'); }

    // The user as this reply describes them. `away` is always known here ("G" or "H"), so
    // a looked-up profile and a channel member's profile of one user read alike; `bot`
    // only when the server announced its BOT flag.
    UserProfile profile(const std::optional<std::string>& botFlag) const;

    bool operator==(const IRCWhoReply&) const = default;
};

// The realname of a 352's last parameter ("<hop count> <realname>"): the text after the
// first space when everything before it is a non-empty run of ASCII digits.
std::optional<std::string> whoRealname(std::string_view text);

}  // namespace velkin::ircext

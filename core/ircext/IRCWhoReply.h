#pragma once
// One WHO (352) or WHOX (354) reply about one user, as the roster and profile lookups read it.

#include <optional>
#include <string>

namespace velkin::ircext {

struct IRCWhoReply {
    std::string channel;
    std::string nickname;
    std::string username;
    std::string hostname;
    std::string flags;  // "H" (here) or "G" (gone), then markers such as prefix symbols
    std::string realname;
    std::optional<std::string> account;
    bool accountKnown = false;  // a WHOX reply carries the account field, a plain one does not

    bool away() const { return flags.starts_with('G'); }

    bool operator==(const IRCWhoReply&) const = default;
};

}  // namespace velkin::ircext

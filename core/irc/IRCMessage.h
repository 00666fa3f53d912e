#pragma once
// One parsed IRC line and the identity of a user as seen on a line.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::irc {

struct IRCUserhost {
    std::string username;
    std::string hostname;
    bool operator==(const IRCUserhost&) const = default;
};

struct IRCMessage {
    std::map<std::string, std::string, std::less<>> tags;  // values unescaped
    std::optional<std::string> prefix;                     // without the leading ":"
    std::string command;                                   // upper-cased
    std::vector<std::string> parameters;                   // trailing one last, at most 15
    std::optional<std::string> routingNickname;            // never set by the parser

    // Gives no message for a line the parser refuses; never fails otherwise.
    static std::optional<IRCMessage> parse(std::string_view line);

    std::optional<std::string> sender() const;
    std::optional<IRCUserhost> userhost() const;

    bool operator==(const IRCMessage&) const = default;
};

struct IRCUserIdentity {
    std::string nickname;
    std::optional<std::string> username;
    std::optional<std::string> hostname;
    std::optional<std::string> account;

    bool operator==(const IRCUserIdentity&) const = default;
};

}  // namespace velkin::irc

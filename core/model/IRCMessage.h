#pragma once
// One parsed IRC line and the identity of a user as seen on a line.
//
// The parser reads every inbound line, and every component that must understand a line the
// system composes or a user types uses the same parser. Scanning follows characters in the
// sense of extended grapheme clusters, as the rest of the system sees text: a separator
// (space, "@", ":", ";", "=", "\") that forms one character with a following combining mark
// (or with a preceding prepended scalar) neither separates nor escapes. Only the trailing
// parameter's leading ":" is recognised by its byte.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::model {

struct IRCUserhost {
    std::string username;
    std::string hostname;
    bool operator==(const IRCUserhost&) const = default;
};

struct IRCMessage {
    static constexpr std::size_t maximumParameters = 15;
    // The longest line the system writes, without its CR LF (512 bytes with it). Message tags
    // in front of it have a budget of their own.
    static constexpr std::size_t maximumLineBytes = 510;

    std::map<std::string, std::string, std::less<>> tags;  // values unescaped
    std::optional<std::string> prefix;                     // without the leading ":"
    std::string command;                                   // upper-cased
    std::vector<std::string> parameters;                   // trailing one last, at most 15
    std::optional<std::string> routingNickname;            // never set by the parser

    // Gives no message for a line the parser refuses: an empty line, a NUL, CR or LF
    // anywhere, a tag section or source without a following space, a command that is empty
    // or not only ASCII letters and digits, or more than 15 parameters. Never fails otherwise.
    static std::optional<IRCMessage> parse(std::string_view line);

    // The prefix up to its first "!" or "@" (a user's nickname or a server's name).
    std::optional<std::string> sender() const;
    // Username and hostname of a "nick!user@host" prefix; absent when either is empty.
    std::optional<IRCUserhost> userhost() const;

    bool operator==(const IRCMessage&) const = default;
};

// Undoes the IRCv3 tag value escapes: "\:" ";", "\s" space, "\r" CR, "\n" LF, "\" and any
// other character that character; a lone "\" at the end is dropped.
std::string unescapeTagValue(std::string_view value);

struct IRCUserIdentity {
    std::string nickname;
    std::optional<std::string> username;
    std::optional<std::string> hostname;
    std::optional<std::string> account;

    bool operator==(const IRCUserIdentity&) const = default;
};

}  // namespace velkin::model

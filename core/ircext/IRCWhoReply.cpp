/*
 * Reads one numeric WHO or WHOX reply into a plain record and turns that record into a user
 * profile. parse picks the layout by whether a token was given, copies the fields by position, and
 * lets plausible reject the whole record if any field breaks a rule. profile then relies on that
 * check, for instance on the flags starting with "H" or "G".
 */
#include "core/ircext/IRCWhoReply.h"

#include <algorithm>

#include "core/model/IRCMessage.h"
#include "core/model/Validation.h"

namespace velkin::ircext {

namespace {

// The explicit length 3 keeps the leading NUL in the search set; a plain C string would end before
// it.
bool plausibleField(std::string_view text) {
    return text.size() <= IRCWhoReply::maximumFieldBytes && text.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool plausible(const IRCWhoReply& reply) {
    if (!model::Validation::serverNickname(reply.nickname)) return false;
    if (reply.username.empty() || reply.hostname.empty()) return false;
    if (!reply.flags.starts_with('H') && !reply.flags.starts_with('G')) return false;
    return plausibleField(reply.channel) && plausibleField(reply.username) && plausibleField(reply.hostname) &&
           plausibleField(reply.flags) && plausibleField(reply.realname) && plausibleField(reply.account.value_or(""));
}

}  // namespace

// "3 Ann Lee" gives "Ann Lee" and "0 " gives an empty realname, while " Ann" and "x Ann" give
// none.
std::optional<std::string> whoRealname(std::string_view text) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    if (!std::ranges::all_of(text.substr(0, space), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return std::string(text.substr(space + 1));
}

std::optional<IRCWhoReply> IRCWhoReply::parse(const model::IRCMessage& message,
                                              const std::optional<std::string>& token) {
    const auto& p = message.parameters;
    IRCWhoReply reply;
    if (token) {
        // Parameters 1 to 8 follow the order of "%tcuhnfar", beginning with the token; parameter 0
        // comes before them and is not read.
        if (message.command != "354" || p.size() != 9 || p[1] != *token) return std::nullopt;
        reply.channel = p[2];
        reply.username = p[3];
        reply.hostname = p[4];
        reply.nickname = p[5];
        reply.flags = p[6];
        // "0" and "*" stand for no account. `accountKnown` is still set below, so "not logged in"
        // differs from a plain reply, which cannot tell.
        if (p[7] != "0" && p[7] != "*") reply.account = p[7];
        reply.realname = p[8];
        reply.accountKnown = true;
    } else {
        if (message.command != "352" || p.size() != 8) return std::nullopt;
        auto realname = whoRealname(p[7]);
        if (!realname) return std::nullopt;
        reply.channel = p[1];
        reply.username = p[2];
        reply.hostname = p[3];
        reply.nickname = p[5];
        reply.flags = p[6];
        reply.realname = std::move(*realname);
    }
    if (!plausible(reply)) return std::nullopt;
    return reply;
}

UserProfile IRCWhoReply::profile(const std::optional<std::string>& botFlag) const {
    UserProfile profile;
    profile.nickname = nickname;
    profile.account = account;
    profile.away = away();
    profile.username = username;
    profile.hostname = hostname;
    profile.realname = realname;
    profile.avatars = MemberAvatars::references(realname);
    // Left unset without an announced flag, so "unknown" is not reported as "not a bot".
    if (botFlag) profile.bot = flags.find(*botFlag) != std::string::npos;
    return profile;
}

}  // namespace velkin::ircext

#pragma once
// The member list of a channel as devices receive it: one row per member with what is
// known about them and, in lists built for the management view, the actions the own user
// may take on them.

#include <optional>
#include <string>
#include <vector>

#include "core/channels/IRCMemberFeatures.h"
#include "core/ircext/MemberAvatars.h"
#include "core/model/IRCCaseMapping.h"
#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"
#include "core/platform/JSONWriter.h"

namespace velkin::channels {

struct ChannelMember {
    std::string nickname;  // as last sent by the server
    std::string prefixes;  // prefix symbols, highest rank first; "" for none
    std::optional<std::string> account;
    std::optional<bool> away;
    std::optional<std::string> awayMessage;
    std::optional<std::string> username;
    std::optional<std::string> hostname;
    std::optional<std::string> realname;
    std::optional<std::vector<ircext::AvatarReference>> avatars;
    std::optional<bool> bot;
    // Action words: "op", "deop", "voice", "devoice", "rank:+<mode>", "rank:-<mode>",
    // "kick", "ban", "kickban".
    std::optional<std::vector<std::string>> actions;
    std::optional<std::string> suggestedBanMask;  // present when `actions` holds "ban"

    bool operator==(const ChannelMember&) const = default;

    // Requires "nickname" and "prefixes".
    static Result<ChannelMember> fromJSON(const boost::json::value& value);
};

struct ChannelMembers {
    std::vector<ChannelMember> items;
    bool complete = false;  // false while NAMES is still arriving

    // The list of a channel without an active roster.
    static const ChannelMembers unavailable;

    bool operator==(const ChannelMembers&) const = default;

    // Requires "items" and "complete".
    static Result<ChannelMembers> fromJSON(const boost::json::value& value);
};

// A member list written ahead as its compact JSON ("/" not escaped) and placed into a
// reply as it is, so that a list of many thousand rows is written once, straight from the
// roster, and never held as rows or as a JSON value on the way.
struct ChannelMembersJSON {
    std::string text;

    bool operator==(const ChannelMembersJSON&) const = default;

    static ChannelMembersJSON of(const ChannelMembers& members);
    // The list read back.
    Result<ChannelMembers> decoded() const;
};

// A row read where it is held, to be written without building a `ChannelMember`: the
// fields of one, by reference, in the same order.
struct ChannelMemberView {
    std::string_view nickname;
    std::string_view prefixes;
    const std::optional<std::string>& account;
    const std::optional<bool>& away;
    const std::optional<std::string>& awayMessage;
    const std::optional<std::string>& username;
    const std::optional<std::string>& hostname;
    const std::optional<std::string>& realname;
    const std::optional<std::vector<ircext::AvatarReference>>& avatars;
    const std::optional<bool>& bot;
    const std::optional<std::vector<std::string>>& actions;
    const std::optional<std::string>& suggestedBanMask;

    static ChannelMemberView of(const ChannelMember& member);
    // Keys in field order; absent optionals left out, an empty `actions` written as [].
    void write(platform::json::Writer& out) const;
};

// The rank of a row's prefixes: the best position in `prefixSymbols` among them (0 is the
// highest); none for a row without membership modes.
std::optional<std::size_t> memberRank(std::string_view prefixes, const IRCMemberFeatures& features);

// The actions the own user (row `own`) may take on `target` in a joined channel whose list
// is complete: mode words from the own rank downwards, then, for another member, "kick" and,
// when the server has the ban list mode, "ban" and "kickban". Empty unless the own user
// ranks at or above operator and `target` does not rank above them. Ban masks are the
// caller's to add.
std::vector<std::string> managementActions(const ChannelMember& target, const ChannelMember& own,
                                           const IRCMemberFeatures& features, model::IRCCaseMapping mapping);
// The same for a target known by its nickname and prefix symbols.
std::vector<std::string> managementActions(std::string_view targetNickname, std::string_view targetPrefixes,
                                           const ChannelMember& own, const IRCMemberFeatures& features,
                                           model::IRCCaseMapping mapping);
// The same for a target known by its prefix symbols and whether it is the own row: what a
// list of many members asks once per distinct prefix set rather than once per member.
std::vector<std::string> managementActions(std::string_view targetPrefixes, bool targetIsOwn,
                                           std::string_view ownPrefixes, const IRCMemberFeatures& features);

}  // namespace velkin::channels

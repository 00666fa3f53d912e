#pragma once
// What the bouncer knows of one channel's simple modes ("imtsnkl"), the key among them, and
// the management view built from it.
//
// Held by each channel membership; the dispatcher applies the 324 reply to our MODE query
// and live MODE lines to it, and the membership reads the key from it to remember it for
// reconnecting. A live change always wins over the snapshot: the 324 may have been written
// before a MODE line the server sent ahead of it.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/channels/ChannelManagement.h"
#include "core/channels/IRCMemberFeatures.h"

namespace velkin::channels {

struct ChannelMember;

struct ChannelModeState {
    bool known = false;                 // a complete 324 snapshot was applied
    std::set<char> flags;               // simple modes believed set, of "imtsnkl"
    std::optional<std::string> key;     // the channel key believed current
    std::optional<std::int64_t> limit;  // the user limit believed current, 1 or more
    std::set<char> liveModes;           // modes a live MODE changed since the membership began

    // The state at the start of a membership period: nothing known, except the key our
    // JOIN carries.
    static ChannelModeState fresh(std::optional<std::string> key) {
        ChannelModeState state;
        state.key = std::move(key);
        return state;
    }

    bool operator==(const ChannelModeState&) const = default;

    // Applies parsed changes: a 324 snapshot when `initial` (with its completeness), a live
    // MODE line otherwise. Other modes than "imtsnkl" are skipped. Once known, later
    // snapshots change nothing.
    void receive(const std::vector<IRCMemberFeatures::Change>& changes, bool initial, bool complete);

    // The device view. `joined`: the connection is registered and the membership joined;
    // `ownPrefixes`: our prefix symbols in a complete roster, none when not known.
    ChannelManagement presentation(bool joined, const std::optional<std::string>& ownPrefixes,
                                   const IRCMemberFeatures& features) const;

    // Whether the member ranks at or above channel operator under PREFIX.
    static bool isOperator(const ChannelMember& member, const IRCMemberFeatures& features);
    // "*!user@host" when both parts are known and plain, else "nick!*@*".
    static std::string banMask(const ChannelMember& member);
    static std::string banMask(std::string_view nickname, const std::optional<std::string>& username,
                               const std::optional<std::string>& hostname);
};

}  // namespace velkin::channels

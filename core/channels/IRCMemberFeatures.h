#pragma once
// What a server announced in its ISUPPORT (005) lines about channel membership and channel
// modes, and the parsers that depend on it: mode strings (MODE lines and the 324 reply),
// membership-prefix changes and STATUSMSG message targets.
//
// A plain value: the IRC client holds one per connection (reset at every connection
// attempt) and each channel roster keeps its own copy. Nothing here fails: a token it does
// not understand leaves the value as it was, and a malformed mode string yields the changes
// read before the fault.

#include <array>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkin::channels {

// One user-perceived character (an extended grapheme cluster), compared exactly.
using ModeCharacter = std::string;

struct IRCMemberFeatures {
    struct Change {
        ModeCharacter mode;
        bool adding = true;
        std::optional<std::string> argument;
        bool operator==(const Change&) const = default;
    };

    // A membership-prefix change of one member; `nickname` as written in the MODE line.
    struct ModeChange {
        std::string nickname;
        ModeCharacter mode;
        bool adding = true;
        bool operator==(const ModeChange&) const = default;
    };

    struct ModeSnapshot {
        std::vector<Change> changes;
        bool complete = true;
        bool operator==(const ModeSnapshot&) const = default;
    };

    // PREFIX, highest rank first; the two lists always have the same length and hold no
    // character twice. A mode's rank is its position.
    std::vector<ModeCharacter> prefixModes{"o", "v"};
    std::vector<ModeCharacter> prefixSymbols{"@", "+"};
    std::set<ModeCharacter> statusMessagePrefixes;
    bool whox = false;
    std::optional<ModeCharacter> botFlag;
    // CHANMODES groups A (list modes), B (always an argument), C (an argument only when
    // set) and D (never an argument).
    std::array<std::set<ModeCharacter>, 4> channelModeGroups{
        std::set<ModeCharacter>{"b"}, std::set<ModeCharacter>{"k"}, std::set<ModeCharacter>{"l"},
        std::set<ModeCharacter>{"i", "m", "n", "p", "s", "t"}};

    bool operator==(const IRCMemberFeatures&) const = default;

    // Applies one 005 parameter (PREFIX, CHANMODES, STATUSMSG, WHOX, BOT and their "-"
    // removals); any other parameter is ignored.
    void receive(std::string_view parameter);

    // The changes of a mode string read against PREFIX and CHANMODES. Reading stops at an
    // unknown mode or at a mode whose argument is missing.
    std::vector<Change> changes(std::string_view modes, std::span<const std::string> arguments) const;
    // The membership-prefix changes among `changes`.
    std::vector<ModeChange> memberChanges(std::string_view modes, std::span<const std::string> arguments) const;
    // The simple modes (i, m, t, s, n, k, l) of a 324 reply; not complete when a set key or
    // a positive limit is missing from it.
    ModeSnapshot channelModeSnapshot(std::string_view modes, std::span<const std::string> arguments) const;
    // A "#" or "&" channel name with its leading STATUSMSG prefixes removed; any other
    // target unchanged.
    std::string messageTarget(std::string_view target) const;

    // The position of a membership mode in `prefixModes`, or none.
    std::optional<std::size_t> rank(std::string_view mode) const;
};

}  // namespace velkin::channels

#pragma once
// What the bouncer knows of one channel's simple modes ("imtsnkl"), the key among them.
//
// Held by each channel membership; the dispatcher applies 324 replies and live MODE lines
// to it, and the membership reads the key from it to remember it for reconnecting.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace velkin::channels {

struct ChannelModeState {
    bool known = false;                // a complete 324 snapshot was applied
    std::set<char> flags;              // simple modes believed set
    std::optional<std::string> key;    // the channel key believed current
    std::optional<std::int64_t> limit;  // the user limit believed current
    std::set<char> liveModes;          // modes a live MODE changed since the membership began

    // The state at the start of a membership period: nothing known, except the key our
    // JOIN carries.
    static ChannelModeState fresh(std::optional<std::string> key) {
        ChannelModeState state;
        state.key = std::move(key);
        return state;
    }

    bool operator==(const ChannelModeState&) const = default;
};

}  // namespace velkin::channels

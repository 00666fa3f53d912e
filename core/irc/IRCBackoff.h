#pragma once
// How long a network waits before its next try after a failure. One sequence for every road
// that starts a network again by itself, so that none of them presses a server harder.

#include <algorithm>
#include <cstdint>

namespace velkin::irc {

// 1, 2, 4, 8, 16, then 30 seconds for every later failure; `attempts` counts from 1.
constexpr std::int64_t backoffSeconds(std::int64_t attempts) {
    if (attempts > 6) return 30;
    return std::min<std::int64_t>(std::int64_t{1} << (attempts - 1), 30);
}

}  // namespace velkin::irc

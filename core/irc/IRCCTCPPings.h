#pragma once
// The CTCP PING probes the user sent without an argument, each carrying a token of ours,
// waiting for the reply that shows the round trip. At most `maximum` wait (a new probe drops
// the oldest), none longer than `lifetime`; a reply ends its probe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/IRCCaseMapping.h"
#include "core/platform/Loop.h"

namespace velkin::irc {

class IRCCTCPPings {
public:
    static constexpr std::size_t maximum = 32;
    static constexpr platform::Duration lifetime = std::chrono::seconds(60);

    // Forgets the probes older than `lifetime` at `now`.
    void expire(platform::MonoTime now);
    // A probe with this token went to the nickname (as the user typed it) at `now`.
    void sent(std::string nickname, std::string token, platform::MonoTime now);
    // The probe with this token is given up: its line was never written.
    void withdraw(std::string_view token);
    // The reply of `sender` carrying `token` ends the probe it answers, when one matches by
    // token and by nickname under `mapping`: its round trip in milliseconds, or none (no
    // probe matches, or the clock shows the reply before the probe).
    std::optional<std::uint64_t> answered(std::string_view sender, std::string_view token, platform::MonoTime now,
                                          model::IRCCaseMapping mapping);
    void clear() { probes.clear(); }
    std::size_t size() const { return probes.size(); }

private:
    struct Probe {
        std::string nickname;
        std::string token;
        platform::MonoTime sentAt;
    };
    std::deque<Probe> probes;
};

}  // namespace velkin::irc

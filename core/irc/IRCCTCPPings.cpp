/*
 * Keeps sent probes in a queue, oldest first, and matches replies to them by token and folded
 * nickname. The caller supplies the time and must call `expire` itself: neither `sent` nor
 * `answered` looks at a probe's age.
 */
#include "core/irc/IRCCTCPPings.h"

#include <algorithm>

namespace velkin::irc {

void IRCCTCPPings::expire(platform::MonoTime now) {
    // A probe exactly `lifetime` old is still kept.
    std::erase_if(probes, [&](const Probe& probe) { return now - probe.sentAt > lifetime; });
}

void IRCCTCPPings::sent(std::string nickname, std::string token, platform::MonoTime now) {
    if (probes.size() >= maximum) probes.pop_front();
    probes.push_back(Probe{std::move(nickname), std::move(token), now});
}

void IRCCTCPPings::withdraw(std::string_view token) {
    std::erase_if(probes, [&](const Probe& probe) { return probe.token == token; });
}

std::optional<std::uint64_t> IRCCTCPPings::answered(std::string_view sender, std::string_view token,
                                                    platform::MonoTime now, model::IRCCaseMapping mapping) {
    auto probe = std::ranges::find_if(probes, [&](const Probe& candidate) {
        return model::ircFold(candidate.nickname, mapping) == model::ircFold(sender, mapping) &&
               candidate.token == token;
    });
    if (probe == probes.end()) return std::nullopt;
    std::optional<std::uint64_t> roundTrip;
    // A negative difference would turn into a huge unsigned number, so it gives no round trip; the
    // probe is used up all the same.
    if (now >= probe->sentAt)
        roundTrip = std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - probe->sentAt).count());
    probes.erase(probe);
    return roundTrip;
}

}  // namespace velkin::irc

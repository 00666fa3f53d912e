// IRCClient: the profiles devices are shown of the user's private partners and of the own
// nickname. `IRCProfiles` keeps what they are read from and what changed; the client asks
// it on the connection's behalf, writes the MONITOR lines it gives and tells the service
// when something a device may have been shown changed.

#include "core/irc/IRCClient.h"

namespace velkin::irc {

void IRCClient::requestProfiles(const std::vector<std::string>& nicknames, model::IRCCaseMapping callerMapping) {
    if (!isEnabled || !isRegistered || !who.supported() || callerMapping != mapping) return;
    if (userProfiles.request(nicknames, loop.now()) &&
        !reports.survived([&](IRCClientEvents& e) { e.profilesChanged(); }))
        return;
    scheduleWhoRefresh();
}

void IRCClient::followPartners(const std::vector<Partner>& partners) {
    // While anyone is followed, so is the own nickname.
    const auto own = partners.empty() ? IRCProfiles::OwnProfile::unwanted : IRCProfiles::OwnProfile::wanted;
    sendMonitor(userProfiles.retain(partners, own, currentNick));
}

void IRCClient::followPartner(std::uint64_t order, const std::string& nickname) {
    sendMonitor(userProfiles.follow(order, nickname, currentNick));
}

void IRCClient::unfollowPartner(std::uint64_t order) { sendMonitor(userProfiles.unfollow(order, currentNick)); }

std::map<std::string, ircext::UserProfile> IRCClient::profiles(const std::vector<std::string>& nicknames,
                                                               model::IRCCaseMapping callerMapping) const {
    if (!isEnabled || !isRegistered || callerMapping != mapping) return {};
    std::set<std::string> keys;
    for (const auto& nickname : nicknames) keys.insert(model::ircFold(nickname, callerMapping));
    return userProfiles.read(keys, loop.now(), negotiation.enabledCapabilities());
}

bool IRCClient::invalidateProfile(std::string_view nickname) {
    if (!userProfiles.invalidate(nickname)) return true;
    return reports.survived([&](IRCClientEvents& e) { e.profilesChanged(); });
}

void IRCClient::sendMonitor(const std::vector<std::string>& lines) {
    // Not queued: the next ISUPPORT or partner list sends the difference again.
    if (!isRegistered || !hasChannel()) return;
    for (const auto& line : lines) writeWatched(line, currentGeneration);
}

bool IRCClient::receivePresence(const model::IRCMessage& message, std::int64_t g) {
    if (!isRegistered) return false;
    const auto reception = userProfiles.receivePresence(message, currentNick);
    if (reception.changed && !reports.reported(g, [&](IRCClientEvents& e) { e.profilesChanged(); })) return true;
    return reception.consumed;
}

void IRCClient::observeProfiles(const model::IRCMessage& message) {
    const std::int64_t g = currentGeneration;
    // Another address under a looked-up nickname: the answer describes someone else.
    if (userProfiles.showsAnotherAddress(message, who.request()) &&
        (!invalidateProfile(*message.sender()) || !current(g)))
        return;
    if (userProfiles.observe(message, negotiation.enabledCapabilities()))
        (void)reports.survived([](IRCClientEvents& e) { e.profilesChanged(); });
}

Future<void> IRCClient::sendRawMonitor(std::string line) {
    auto typed = model::IRCMessage::parse(line);
    auto written = write(std::move(line));
    if (!typed) return written;
    // Only once the server has the line: a removal the user typed is not added back.
    return written.then([this, token = std::weak_ptr<const bool>(life), typed = std::move(*typed)] {
        if (!token.expired() && userProfiles.typedMonitor(typed))
            (void)reports.survived([](IRCClientEvents& e) { e.profilesChanged(); });
    });
}

void IRCClient::profileCapabilitiesLost() {
    userProfiles.capabilitiesLost();
    (void)reports.survived([](IRCClientEvents& e) { e.profilesChanged(); });
}

void IRCClient::configureMonitor(const model::IRCMessage& message, bool caseMappingChanged) {
    if (caseMappingChanged) userProfiles.remap(mapping);
    if (message.parameters.empty()) return;
    const std::vector<std::string> tokens(message.parameters.begin() + 1, message.parameters.end());
    sendMonitor(userProfiles.configureMonitor(tokens));
}

}  // namespace velkin::irc

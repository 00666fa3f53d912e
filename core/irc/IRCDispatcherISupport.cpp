// The dispatcher's ISUPPORT (005) step: what the server says about itself changes the
// client tags it accepts, the case mapping under which names are compared, and the member
// and mode features every channel roster is read with.

#include "core/irc/IRCChannelMembership.h"
#include "core/irc/IRCClient.h"
#include "core/irc/IRCISupport.h"

namespace velkin::irc {

void IRCClient::serverSupport(const model::IRCMessage& message, std::int64_t g) {
    const bool typingBefore = clientTagAllowed("typing");
    // Servers send ISUPPORT in several lines; later tokens add to or replace earlier ones.
    IRCISupport support{deniedClientTags, mapping, memberFeatures};
    const auto outcome = support.receive(message.parameters);
    readServerLengths(message);
    deniedClientTags = std::move(support.deniedClientTags);
    mapping = support.caseMapping;
    channelMemberships.setCaseMapping(mapping);
    memberFeatures = std::move(support.memberFeatures);
    configureMonitor(message, outcome.caseMappingChanged);

    const bool typing = clientTagAllowed("typing");
    if (typing != typingBefore && !reports.reported(g, [&](IRCClientEvents& e) { e.typingSupportChanged(typing); }))
        return;
    if (!reports.reported(g, [&](IRCClientEvents& e) { e.interactionSupportChanged(); })) return;

    const auto memberships = channelMemberships.all();
    for (const auto& membership : memberships) {
        if (membership->roster.configure(mapping, memberFeatures)) {
            userProfiles.touchRoster(membership->roster);
            if (!reports.reported(g, [&](IRCClientEvents& e) { e.membersChanged(membership->id); })) return;
        }
        // The supported modes and the rank of our prefixes may have changed.
        if (!managementChanged(*membership) || !current(g)) return;
    }

    if (outcome.caseMappingChanged) {
        // Profiles were keyed by names folded the old way; a channel's WHO in flight is
        // asked again under the new mapping.
        who.end(loop.now());
        if (whoisTracker) whoisTracker->mappingChanged();
        if (!reports.reported(g, [&](IRCClientEvents& e) { e.profilesChanged(); })) return;
        const model::IRCCaseMapping now = mapping;
        if (!reports.stored(
                g, [&](IRCClientEvents& e) { return e.caseMapping(now); },
                "Cannot persist server casemapping: ", Description::appended))
            return;
        scheduleWhoRefresh();
    }
    recheckAliases(outcome.caseMappingChanged);
}

}  // namespace velkin::irc

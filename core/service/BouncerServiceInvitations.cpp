#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/store/Store.h"

namespace velkin::service {

Status BouncerService::saveInvitations(channels::ChannelInvitationInbox inbox, Network& network) {
    if (inbox == network.invitations) return {};
    if (auto saved = store.saveChannelInvitations(inbox, network.config.id); !saved) return saved;
    network.invitations = std::move(inbox);
    network.state.channelInvitations = network.invitations.items;
    journal->append(SyncJournal::Metadata{});
    return {};
}

Status BouncerService::expireInvitations() {
    checkLoop();
    const auto now = loop.wallNow();
    for (auto& network : networks) {
        if (network->invitations.items.empty()) continue;
        auto inbox = network->invitations;
        inbox.prune(now);
        if (auto saved = saveInvitations(std::move(inbox), *network); !saved) return saved;
    }
    return {};
}

void BouncerService::scheduleInvitationExpiry() {
    WeakAnchor service = anchor;
    invitationExpiry = loop.schedule(invitationExpiryInterval, [service] {
        auto owner = service.lock();
        if (!owner) return;
        // A failed save is retried on the next run; the inbox in memory stays as it was.
        (void)(*owner)->expireInvitations();
        (*owner)->scheduleInvitationExpiry();
    });
}

Result<bool> BouncerService::receiveChannelInvitation(const std::string& networkId, const std::string& channel,
                                                      const model::IRCUserIdentity& identity) {
    checkLoop();
    auto* network = findNetwork(networkId);
    if (!network) return APIError{409, "Unknown network."};
    for (const auto& state : network->state.channels)
        if (state.status == "joined" &&
            model::ircFold(state.name, network->mapping) == model::ircFold(channel, network->mapping))
            return true;
    auto inbox = network->invitations;
    if (auto received = inbox.receive(channel, identity.nickname, network->mapping, loop.wallNow()); !received)
        return received.error();
    if (auto saved = saveInvitations(std::move(inbox), *network); !saved) return saved.error();
    return true;
}

}  // namespace velkin::service

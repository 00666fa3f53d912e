/*
 * Keeps each network's inbox of channel invitations and answers a device that joins or dismisses
 * one. Each change is made on a copy of the inbox and goes through saveInvitations, which writes
 * the store before the memory, the shown state and the journal. Answering prunes expired
 * invitations first, so a stale one cannot be accepted. Accepting hands over to join and does not
 * take the invitation out itself.
 */
#include <algorithm>

#include "core/channels/ChannelRequests.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/ConversationNames.h"
#include "core/store/Store.h"

namespace velkin::service {

// The one place here that replaces an inbox. An unchanged inbox returns early, which lets callers
// save unconditionally; a failed write leaves memory and devices on the old inbox.
Status BouncerService::saveInvitations(channels::ChannelInvitationInbox inbox, Network& network) {
    if (inbox == network.invitations) return {};
    TRY(store.saveChannelInvitations(inbox, network.config.id));
    network.invitations = std::move(inbox);
    // Copied from the network's record, since `inbox` has just been moved from.
    network.state.channelInvitations = network.invitations.items;
    journal->metadataChanged();
    return {};
}

// Uses one reading of the wall clock for all networks. The first failed save ends the pass:
// networks before it stay pruned, later ones wait for the next call.
Status BouncerService::expireInvitations() {
    checkLoop();
    const auto now = loop.wallNow();
    for (auto& network : networks) {
        if (network->invitations.items.empty()) continue;
        auto inbox = network->invitations;
        inbox.prune(now);
        TRY(saveInvitations(std::move(inbox), *network));
    }
    return {};
}

// The result tells whether the invitation may be mentioned at all: false for a hidden inviter,
// true otherwise, even when nothing new was saved.
Result<bool> BouncerService::receiveChannelInvitation(const std::string& networkId, const std::string& channel,
                                                      const model::IRCUserIdentity& identity) {
    checkLoop();
    auto* network = findNetwork(networkId);
    if (!network) return unknownNetwork();
    // A hidden inviter leaves no trace, not even the status line; a silenced one is kept.
    if (ignoreAction(*network, identity) == model::IgnoreAction::hide) return false;
    // An invitation to a channel already joined is not put in the inbox. Both names are folded, so
    // under the rfc1459 mapping "#Dev[1]" and "#dev{1}" count as the same channel.
    for (const auto& state : network->state.channels)
        if (state.status == MembershipStatus::joined &&
            model::ircFold(state.name, network->mapping) == model::ircFold(channel, network->mapping))
            return true;
    auto inbox = network->invitations;
    TRY(inbox.receive(channel, identity.nickname, network->mapping, loop.wallNow()));
    TRY(saveInvitations(std::move(inbox), *network));
    return true;
}

// Both ids are checked before any lookup. An invitation that was dismissed, joined or pruned in
// the meantime gives a conflict that asks the device to refresh.
Result<BouncerState> BouncerService::respondChannelInvitation(
    const channels::ChannelInvitationResponseRequest& request) {
    auto networkId = TRY(deletionID(request.networkId));
    auto invitationId = TRY(deletionID(request.invitationId));
    checkLoop();
    Network* network = findNetwork(networkId);
    if (!network) return unknownNetwork();
    // Must precede the lookup: it may replace the inbox, which would leave an iterator taken
    // earlier dangling.
    TRY(expireInvitations());
    const auto& items = network->invitations.items;
    auto invitation = std::ranges::find(items, invitationId, &channels::ChannelInvitation::id);
    if (invitation == items.end())
        return APIError{409, "This invitation was already handled or has expired. Refresh your invitations."};

    if (request.action == "dismiss") {
        auto inbox = network->invitations;
        inbox.dismiss(invitationId);
        TRY(saveInvitations(std::move(inbox), *network));
    } else if (request.action == "join") {
        // join also accepts a network without a connection and just saves the channel; an
        // invitation is of use only on a live one, so this is refused here.
        if (network->state.status != ConnectionStatus::connected || !network->client)
            return APIError{409, "Connect this network before accepting its invitation."};
        // A saved channel keeps its own spelling; the invitation stays until the join is confirmed.
        std::string name = invitation->channel;
        const std::string folded = model::ircFold(name, network->mapping);
        for (const auto& channel : network->config.channels)
            if (model::ircFold(channel.name, network->mapping) == folded) {
                name = channel.name;
                break;
            }
        // Without a password, since an invitation carries none. If join refuses, its error is the
        // answer and the invitation is still there for another try.
        TRY(join(channels::JoinRequest{network->config.id, name, std::nullopt}));
    } else {
        return APIError{400, "Choose join or dismiss for this invitation."};
    }
    return state();
}

}  // namespace velkin::service

/*
 * Builds the complete view a device shows: the networks, the selected conversation with its
 * messages, members, profiles and typing, and the read states. When those states are not counted
 * yet, countedState waits for the count and then takes the same path through state, holding the
 * service only weakly meanwhile. A failed store read ends the whole snapshot, so no partial one is
 * returned.
 */
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/DirectProfiles.h"
#include "core/service/Typing.h"
#include "core/store/Store.h"

namespace velkin::service {

Result<BouncerState> BouncerService::state(const std::optional<std::string>& conversationId) {
    checkLoop();
    TRY(shownReadsOnDisk());
    TRY(expireInvitations());
    // Resolved once and used for all that follows, so messages, members, profiles and typing
    // belong to the same conversation.
    const auto selection = selectedConversation(conversationId);
    directProfiles->requestSelected(selection);
    BouncerState snapshot;
    for (const auto& network : networks) snapshot.networks.push_back(network->state);
    snapshot.conversationId = selection;
    if (selection) {
        auto messages = TRY(store.messages(*selection, snapshotMessageLimit));
        snapshot.messages = TRY(presented(std::move(messages), selection, false));
    }
    snapshot.readStates = TRY(readStates());
    snapshot.members = selectedMembers(selection);
    snapshot.profiles = directProfiles->selectedProfiles(selection);
    if (selection) snapshot.typing = typing->selectedTyping(*selection);
    auto policy = TRY(store.historyPolicy());
    snapshot.historyRevision = std::move(policy.revision);
    return snapshot;
}

Future<BouncerState> BouncerService::countedState(const std::optional<std::string>& conversationId) {
    checkLoop();
    auto counted = readStatesCounted();
    // Already settled, so the snapshot is taken in this call.
    if (counted.peek()) return makeReadyFuture(loop, state(conversationId));
    WeakAnchor service = anchor;
    return counted.then([service, conversationId]() -> Result<BouncerState> {
        auto owner = service.lock();
        if (!owner) return APIError{503, "The bouncer is shutting down."};
        return (*owner)->state(conversationId);
    });
}

Result<std::vector<store::ReadState>> BouncerService::readStates() {
    std::vector<store::ReadState> states;
    auto add = [&](const std::string& scope) -> Status {
        auto state = TRY(store.readState(scope));
        states.push_back(std::move(state));
        return {};
    };
    for (const auto& network : networks) {
        for (const auto& channel : network->config.channels)
            TRY(add(channel.id));
        for (const auto& conversation : network->directMessages)
            TRY(add(conversation.id));
        // The network's own id is the scope of its status lines. A network with two channels and
        // one direct conversation thus adds four states.
        TRY(add(network->config.id));
    }
    return states;
}

}  // namespace velkin::service

#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/store/Store.h"

namespace velkin::service {

Result<BouncerState> BouncerService::state(const std::optional<std::string>& conversationId) {
    checkLoop();
    if (auto expired = expireInvitations(); !expired) return expired.error();
    const auto selection = selectedConversation(conversationId);
    requestSelectedProfiles(selection);
    BouncerState snapshot;
    for (const auto& network : networks) snapshot.networks.push_back(network->state);
    snapshot.conversationId = selection;
    if (selection) {
        auto messages = store.messages(*selection, snapshotMessageLimit);
        if (!messages) return messages.error();
        auto shown = presented(std::move(*messages), selection, false);
        if (!shown) return shown.error();
        snapshot.messages = std::move(*shown);
    }
    auto states = readStates();
    if (!states) return states.error();
    snapshot.readStates = std::move(*states);
    snapshot.members = selectedMembers(selection);
    snapshot.profiles = selectedProfiles(selection);
    if (selection) snapshot.typing = selectedTyping(*selection);
    auto policy = store.historyPolicy();
    if (!policy) return policy.error();
    snapshot.historyRevision = std::move(policy->revision);
    return snapshot;
}

Future<BouncerState> BouncerService::countedState(const std::optional<std::string>& conversationId) {
    checkLoop();
    auto counted = readStatesCounted();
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
        auto state = store.readState(scope);
        if (!state) return state.error();
        states.push_back(std::move(*state));
        return {};
    };
    for (const auto& network : networks) {
        for (const auto& channel : network->config.channels)
            if (auto added = add(channel.id); !added) return added.error();
        for (const auto& conversation : network->directMessages)
            if (auto added = add(conversation.id); !added) return added.error();
        if (auto added = add(network->config.id); !added) return added.error();
    }
    return states;
}

}  // namespace velkin::service

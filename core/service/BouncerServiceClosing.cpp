// Closing a conversation: a channel or a private conversation leaves the configuration,
// the history and memory for good. Everything in memory changes only after the store's
// one transaction committed, so a failed close leaves all as it was; the history itself is
// erased in the background after that transaction.

#include <algorithm>

#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/DirectProfiles.h"
#include "core/service/PushSource.h"
#include "core/service/Typing.h"
#include "core/store/Store.h"

namespace velkin::service {

Result<BouncerState> BouncerService::closeConversation(const CloseConversationRequest& request) {
    checkLoop();
    auto networkId = TRY(deletionID(request.networkId));
    auto conversationId = TRY(deletionID(request.conversationId));

    auto place = conversationIndex->find(conversationId);
    // Already closed, or never there: closing twice succeeds twice.
    if (!place) return state();
    auto* owner = static_cast<Network*>(place->network);
    if (owner->config.id != networkId) return APIError{409, "This conversation belongs to another network."};
    if (conversationId == owner->config.id)
        return APIError{400, "Network status cannot be closed. Delete the network to remove it."};
    TRY(close(conversationId, *owner, std::nullopt));
    return state();
}

Status BouncerService::close(const std::string& conversationId, Network& network,
                             const std::optional<store::CloseCommandReceipt>& receipt) {
    auto config = network.config;
    const bool channel = std::ranges::find(config.channels, conversationId, &model::ChannelConfiguration::id) !=
                         config.channels.end();
    std::erase_if(config.channels, [&](const model::ChannelConfiguration& c) { return c.id == conversationId; });
    std::vector<model::NetworkConfiguration> list;
    list.reserve(networks.size());
    for (const auto& record : networks) list.push_back(record.get() == &network ? config : record->config);
    // The conversation leaves the file at once; its lines go a batch per turn of the loop,
    // and the purge follows the last batch.
    TRY(store.closeConversation(conversationId, list, receipt));
    scheduleConversationErasure();

    network.config = std::move(config);
    pushSource->forgetConversation(conversationId);
    typing->conversationClosed(network.config.id, conversationId);
    std::erase_if(network.state.channels, [&](const ChannelState& state) { return state.id == conversationId; });
    if (auto position = network.directMessages.position(conversationId)) {
        // The ones left of its nickname may lose their ambiguity sentence or gain a partner.
        const auto key = network.directMessages.fold(network.directMessages[*position].nickname);
        directProfiles->forget(network, conversationId);
        network.directMessages.erase(*position);
        network.state.directMessages.erase(network.state.directMessages.begin() + std::ptrdiff_t(*position));
        refreshDirectStates(network, {key});
    }
    if (channel && network.client) network.client->closeMembership(conversationId);
    journal->invalidate();
    return {};
}

}  // namespace velkin::service

// Read marks and history pages, and the conversation lookups they share with the sync
// reply.

#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

APIError unknownConversation() { return APIError{409, "Unknown conversation. Refresh before using this conversation."}; }

template <class Network>
bool holdsConversation(const Network& network, std::string_view conversationId) {
    if (network.config.id == conversationId) return true;
    for (const auto& channel : network.config.channels)
        if (channel.id == conversationId) return true;
    return network.directMessages.contains(std::string(conversationId));
}

}  // namespace

std::optional<std::string> BouncerService::selectedConversation(
    const std::optional<std::string>& conversationId) const {
    if (!conversationId) return std::nullopt;
    for (const auto& network : networks)
        if (holdsConversation(*network, *conversationId)) return conversationId;
    return std::nullopt;
}

Result<BouncerService::Network*> BouncerService::conversationNetwork(std::string_view conversationId) const {
    for (const auto& network : networks)
        if (holdsConversation(*network, conversationId)) return network.get();
    return unknownConversation();
}

Result<store::ReadState> BouncerService::markRead(const ReadRequest& request) {
    checkLoop();
    if (auto network = conversationNetwork(request.conversationId); !network) return network.error();
    auto marked = store.markRead(request.conversationId, request.throughMessageId);
    if (!marked) return marked.error();
    // A repeated or older mark changes nothing and wakes nobody.
    if (marked->changed) journal->append(SyncJournal::ReadStateChanged{marked->state});
    return std::move(marked->state);
}

Result<store::HistoryPage> BouncerService::history(const std::string& conversationId,
                                            const std::optional<store::HistoryAnchor>& anchor, int limit) {
    checkLoop();
    if (auto network = conversationNetwork(conversationId); !network) return network.error();
    auto page = store.history(conversationId, anchor, limit);
    if (!page) return page.error();
    auto messages = presented(std::move(page->messages), conversationId, false);
    if (!messages) return messages.error();
    page->messages = std::move(*messages);
    return page;
}

}  // namespace velkin::service

// Read marks and history pages, and the conversation lookups they share with the sync
// reply.

#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/ConversationNames.h"
#include "core/service/ReadStateCounting.h"
#include "core/store/Store.h"

namespace velkin::service {

// Narrows a device's optional selection to a conversation the index knows. An unknown id gives
// nullopt, the same answer as no selection, so a caller cannot tell the two apart.
std::optional<std::string> BouncerService::selectedConversation(
    const std::optional<std::string>& conversationId) const {
    if (!conversationId || !conversationIndex->find(*conversationId)) return std::nullopt;
    return conversationId;
}

// The pointer is borrowed from the index's record. markRead and history call this for its error
// alone, as their check that the conversation still exists.
Result<BouncerService::Network*> BouncerService::conversationNetwork(std::string_view conversationId) const {
    // Every record in `networks` is the service's own network record.
    if (auto place = conversationIndex->find(std::string(conversationId))) return static_cast<Network*>(place->network);
    return unknownConversation();
}

// Moves the read position first and answers with a state read after the unread count has settled.
// When that count is settled already the future is ready at once; otherwise the answer comes from
// a continuation.
Future<store::ReadState> BouncerService::markRead(const ReadRequest& request) {
    checkLoop();
    if (auto network = conversationNetwork(request.conversationId); !network)
        return makeReadyFuture<store::ReadState>(loop, network.error());
    auto moved = store.moveReadPosition(request.conversationId, request.throughMessageId);
    if (!moved) return makeReadyFuture<store::ReadState>(loop, moved.error());
    // Shared by both roads below. It takes the service as an argument instead of capturing `this`,
    // because the delayed road may use the service only after the weak anchor was locked.
    auto marked = [conversationId = request.conversationId, changed = *moved](
                      BouncerService& service) -> Result<store::ReadState> {
        // Closed while its count was under way: counting it now would cache it again.
        TRY(service.conversationNetwork(conversationId));
        auto state = TRY(service.store.readState(conversationId));
        // A repeated or older mark changes nothing and wakes nobody.
        if (changed) service.journal->append(SyncJournal::ReadStateChanged{state});
        return state;
    };
    auto counted = readStatesCounted(request.conversationId);
    if (counted.peek()) return makeReadyFuture(loop, marked(*this));
    // The count may outlast the service: the continuation holds a weak anchor and answers 503 once
    // the service is gone.
    WeakAnchor service = anchor;
    return counted.then([service, marked]() -> Result<store::ReadState> {
        auto owner = service.lock();
        if (!owner) return APIError{503, "The bouncer is shutting down."};
        return marked(**owner);
    });
}

// Passes on the store's unsynced fault while it has one. history asks this first, so no page is
// served while such a fault stands.
Status BouncerService::shownReadsOnDisk() const {
    if (const auto& fault = store.unsyncedFault()) return *fault;
    return {};
}

// Builds the page synchronously and is also the last step of countedHistory. Only the message list
// goes through presented(); the rest of the page stays as the store returned it.
Result<store::HistoryPage> BouncerService::history(const std::string& conversationId,
                                            const std::optional<store::HistoryAnchor>& anchor, int limit) {
    checkLoop();
    TRY(shownReadsOnDisk());
    TRY(conversationNetwork(conversationId));
    auto page = TRY(store.history(conversationId, anchor, limit));
    page.messages = TRY(presented(std::move(page.messages), conversationId, false));
    return page;
}

// Waits for the conversation's count, then lets history run all its checks, so a conversation
// closed during the wait gets an error. The arguments are captured by value because the caller's
// references may be gone by then.
Future<store::HistoryPage> BouncerService::countedHistory(const std::string& conversationId,
                                                          const std::optional<store::HistoryAnchor>& anchor,
                                                          int limit) {
    checkLoop();
    auto counted = readStatesCounted(conversationId);
    if (counted.peek()) return makeReadyFuture(loop, history(conversationId, anchor, limit));
    // The parameter `anchor` is a position in the history and hides the member of that name, hence
    // `this->`.
    WeakAnchor service = this->anchor;
    return counted.then([service, conversationId, anchor, limit]() -> Result<store::HistoryPage> {
        auto owner = service.lock();
        if (!owner) return APIError{503, "The bouncer is shutting down."};
        return (*owner)->history(conversationId, anchor, limit);
    });
}

// Hands the counting two callbacks: one starts the count, the other appends a finished state to
// the journal as a change of its own. The result is optional, so callers must cope with having no
// state to send right now.
std::optional<store::ReadState> BouncerService::journalReadState(const std::string& conversationId) {
    return readStateCounting->forJournal(
        conversationId, [&] { return readStatesCounted(conversationId); },
        [this](const store::ReadState& state) { journal->append(SyncJournal::ReadStateChanged{state}); });
}

Future<void> BouncerService::readStatesCounted(const std::optional<std::string>& conversationId) {
    checkLoop();
    std::vector<std::string> scopes;
    if (conversationId) {
        // An unknown conversation is refused by the request itself.
        if (conversationNetwork(*conversationId)) scopes.push_back(*conversationId);
    } else {
        // Without an id the count covers every network: its saved channels, its private
        // conversations and the network's own id, which is a scope too.
        for (const auto& network : networks) {
            for (const auto& channel : network->config.channels) scopes.push_back(channel.id);
            for (const auto& conversation : network->directMessages) scopes.push_back(conversation.id);
            scopes.push_back(network->config.id);
        }
    }
    return readStateCounting->counted(std::move(scopes));
}

}  // namespace velkin::service

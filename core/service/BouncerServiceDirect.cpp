#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/store/Store.h"

namespace velkin::service {

void BouncerService::refreshDirectStates(Network& network) {
    for (auto& conversation : network.directMessages) {
        if (conversation.collisionInbox) {
            conversation.error = std::string(store::DirectConversation::collisionInboxSentence);
        } else if (matchingDirect(network, conversation.nickname).size() >= 2) {
            conversation.error = std::string(store::DirectConversation::ambiguousSentence);
        } else if (conversation.error == store::DirectConversation::ambiguousSentence) {
            conversation.error.reset();
        }
        // Any other error is the server's last refusal and stays until the peer speaks.
    }
    network.state.directMessages.clear();
    for (const auto& conversation : network.directMessages)
        network.state.directMessages.push_back({conversation.id, conversation.nickname, conversation.error});
    refreshDirectProfiles(network);
}

Status BouncerService::directMappingChanged(const std::string& networkId, model::IRCCaseMapping mapping) {
    checkLoop();
    auto* network = findNetwork(networkId);
    if (!network) return APIError{409, "Unknown network."};
    if (network->mapping == mapping) return {};
    if (auto saved = store.saveDirectMapping(networkId, mapping); !saved) return saved;
    // Typing state is keyed by folded names: it starts over under the new mapping.
    if (network->typing) network->typing->reset();
    network->mapping = mapping;
    network->state.caseMapping = std::string(model::toString(mapping));
    auto inbox = network->invitations;
    inbox.reconcile(mapping);
    if (auto saved = saveInvitations(std::move(inbox), *network); !saved) return saved;
    refreshDirectStates(*network);
    journal->append(SyncJournal::Metadata{});
    return {};
}

}  // namespace velkin::service

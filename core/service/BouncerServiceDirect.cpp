/*
 * Keeps a network's private conversations and the list shown for them in agreement, and moves both
 * to a new case mapping. Conversations are grouped by folded nickname; a group first settles its
 * error sentences, and then its entries are copied into the shown state. One refresh touches only
 * the groups named, the other rebuilds the whole list.
 */
#include <algorithm>

#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/ConversationNames.h"
#include "core/service/DirectProfiles.h"
#include "core/service/Typing.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

// The sentence a conversation shows beside its place among those of its nickname.
void settleDirectError(DirectConversations& direct, std::size_t position, std::size_t ordinary) {
    const auto& conversation = direct[position];
    if (conversation.collisionInbox) {
        direct.setError(position, std::string(store::DirectConversation::collisionInboxSentence));
    } else if (ordinary >= 2) {
        // Replaces whatever sentence stood there, an earlier refusal included.
        direct.setError(position, std::string(store::DirectConversation::ambiguousSentence));
    } else if (conversation.error == store::DirectConversation::ambiguousSentence) {
        // Once a rename leaves one ordinary conversation of two, the ambiguity sentence is
        // withdrawn.
        direct.setError(position, std::nullopt);
    }
    // Any other error is the server's last refusal and stays until the peer speaks.
}

// Counts before settling, since each sentence depends on the total. One ordinary conversation
// beside a collision inbox counts as 1 and is not ambiguous.
void settleDirectGroup(DirectConversations& direct, const std::vector<std::size_t>& positions) {
    std::size_t ordinary = 0;
    for (auto position : positions) ordinary += !direct[position].collisionInbox;
    for (auto position : positions) settleDirectError(direct, position, ordinary);
}

}  // namespace

// The shown list must already match `directMessages` in length and order, because one position
// indexes both.
void BouncerService::refreshDirectStates(Network& network, std::vector<std::string> keys) {
    auto& direct = network.directMessages;
    auto& shown = network.state.directMessages;
    std::ranges::sort(keys);
    // A rename from Bob to bob passes the same folded key twice.
    keys.erase(std::ranges::unique(keys).begin(), keys.end());
    for (const auto& key : keys) {
        const auto& positions = direct.folded(key);
        settleDirectGroup(direct, positions);
        for (auto position : positions) {
            const auto& conversation = direct[position];
            shown[position] = {conversation.id, conversation.nickname, conversation.error};
        }
    }
    directProfiles->refreshPartners(network, std::move(keys));
}

void BouncerService::refreshDirectStates(Network& network) {
    auto& direct = network.directMessages;
    // Settled before the copy below, which takes the errors along.
    for (const auto& key : direct.keys()) settleDirectGroup(direct, direct.folded(key));
    network.state.directMessages.clear();
    for (const auto& conversation : direct)
        network.state.directMessages.push_back({conversation.id, conversation.nickname, conversation.error});
    directProfiles->refresh(network);
}

Status BouncerService::directMappingChanged(const std::string& networkId, model::IRCCaseMapping mapping) {
    checkLoop();
    auto* network = findNetwork(networkId);
    if (!network) return unknownNetwork();
    if (network->mapping == mapping) return {};
    // Stored first, so a failed write leaves the old mapping in force.
    TRY(store.saveDirectMapping(networkId, mapping));
    // Typing state is keyed by folded names: it starts over under the new mapping.
    typing->mappingChanged(networkId);
    network->mapping = mapping;
    network->directMessages.remap(mapping);
    network->state.caseMapping = std::string(model::toString(mapping));
    auto inbox = network->invitations;
    inbox.reconcile(mapping);
    TRY(saveInvitations(std::move(inbox), *network));
    // A mapping that treats [ and { as one letter can merge two groups, so every group is settled
    // again.
    refreshDirectStates(*network);
    journal->metadataChanged();
    return {};
}

}  // namespace velkin::service

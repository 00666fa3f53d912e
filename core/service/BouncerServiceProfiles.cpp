// Profiles beside private conversations: which partners deserve lookups, what the
// connection knows of them and of the own nickname, and a journal entry for every
// conversation whose list changed, so that a waiting device wakes only for real changes.

#include <algorithm>
#include <map>

#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"

namespace velkin::service {

// Counts every folded nickname first, then keeps the conversations that pass. The pointers lead
// into `network.directMessages`, so they must not be used after that list changes.
std::vector<const store::DirectConversation*> BouncerService::profilePeers(const Network& network) const {
    const auto own = model::ircFold(network.state.nick, network.mapping);
    std::map<std::string, std::size_t> sharing;
    for (const auto& conversation : network.directMessages) ++sharing[model::ircFold(conversation.nickname, network.mapping)];
    std::vector<const store::DirectConversation*> peers;
    for (const auto& conversation : network.directMessages) {
        // A nickname several conversations share cannot be told apart: nobody is looked up.
        const auto folded = model::ircFold(conversation.nickname, network.mapping);
        // The count includes collision inboxes, so one that shares a nickname with an ordinary
        // conversation rules out both. Under rfc1459 folding `ana[1]` and `ana{1}` are the same
        // nickname and count as two.
        if (conversation.collisionInbox || sharing[folded] != 1 || folded == own) continue;
        peers.push_back(&conversation);
    }
    return peers;
}

// Rebuilds the profile lists of all private conversations from what the client knows, then
// journals those that differ from the lists held before.
void BouncerService::refreshDirectProfiles(Network& network) {
    const auto peers = profilePeers(network);
    std::vector<std::string> nicknames;
    for (const auto* peer : peers) nicknames.push_back(peer->nickname);
    // With no partner not even the own nickname stays looked up.
    if (!nicknames.empty()) nicknames.push_back(network.state.nick);
    // Called with an empty list too, which is how the client learns that no lookup is wanted any
    // longer.
    if (network.client) network.client->retainProfileLookups(nicknames);

    // No conversation is left to report, so the lists go without a journal entry.
    if (network.directMessages.empty()) {
        network.directProfiles.clear();
        return;
    }
    // Stays empty unless the network is connected, so a lost connection empties the lists and the
    // conversations that had profiles are journalled.
    std::map<std::string, ircext::UserProfile> known;
    if (!peers.empty() && network.state.enabled && network.state.status == "connected" && network.client)
        known = network.client->profiles(nicknames, network.mapping);

    std::map<std::string, std::vector<ircext::UserProfile>> fresh;
    // Every conversation gets a list, even one that is not looked up, so the keys match the
    // conversations.
    for (const auto& conversation : network.directMessages) fresh[conversation.id];
    const auto ownKey = model::ircFold(network.state.nick, network.mapping);
    for (const auto* peer : peers) {
        auto& list = fresh[peer->id];
        if (auto found = known.find(model::ircFold(peer->nickname, network.mapping)); found != known.end())
            list.push_back(found->second);
        // The own profile is added even when the partner's is unknown, so a list of one may hold
        // either.
        if (auto found = known.find(ownKey); found != known.end()) list.push_back(found->second);
    }

    // The new lists are in place before the first journal entry is appended.
    auto previous = std::exchange(network.directProfiles, std::move(fresh));
    for (const auto& [id, list] : network.directProfiles) {
        auto old = previous.find(id);
        // A conversation without an earlier list is reported even if its new one is empty; one
        // that has gone is not reported.
        if (old == previous.end() || old->second != list) journal->append(SyncJournal::Profiles{id});
    }
}

// Asks only the network that holds the conversation, and does nothing when the partner is not
// looked up or the network has no client.
void BouncerService::requestSelectedProfiles(const std::optional<std::string>& selected) {
    if (!selected) return;
    for (const auto& network : networks) {
        const auto& conversations = network->directMessages;
        if (std::ranges::find(conversations, *selected, &store::DirectConversation::id) == conversations.end()) continue;
        const auto peers = profilePeers(*network);
        auto peer = std::ranges::find_if(peers, [&](const auto* conversation) { return conversation->id == *selected; });
        if (peer == peers.end() || !network->client) return;
        network->client->requestProfiles({(*peer)->nickname, network->state.nick}, network->mapping);
        return;
    }
}

// Reads the lists that `refreshDirectProfiles` left and requests nothing. No value means that
// nothing is selected or that no network holds the conversation; an empty list means that it is
// held but no profile is known.
std::optional<std::vector<ircext::UserProfile>> BouncerService::selectedProfiles(
    const std::optional<std::string>& selected) const {
    if (!selected) return std::nullopt;
    for (const auto& network : networks) {
        const auto& conversations = network->directMessages;
        if (std::ranges::find(conversations, *selected, &store::DirectConversation::id) == conversations.end()) continue;
        auto cached = network->directProfiles.find(*selected);
        return cached != network->directProfiles.end() ? cached->second : std::vector<ircext::UserProfile>{};
    }
    return std::nullopt;
}

}  // namespace velkin::service

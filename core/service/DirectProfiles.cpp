// Profiles beside private conversations: which partners deserve lookups, what the
// connection knows of them and of the own nickname, and a journal entry for every
// conversation whose list changed, so that a waiting device wakes only for real changes.
//
// The connection is told the partners one by one as conversations change, and notes which
// nicknames its rosters, MONITOR and lookups changed; only those partners are read again.
// Everything is read at once only for a new connection or status, a new mapping, or a
// reloaded list.

#include "core/service/DirectProfiles.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "core/service/BouncerServiceNetwork.h"

namespace velkin::service {

namespace {

// When this is false the callers go on with an empty set of profiles, so what was known before is
// dropped rather than kept from an old connection.
bool profilesReadable(const NetworkState& state, const std::unique_ptr<irc::IRCClient>& client) {
    return state.enabled && state.status == ConnectionStatus::connected && client;
}

std::optional<ircext::UserProfile> knownProfile(const std::map<std::string, ircext::UserProfile>& known,
                                                const std::string& key) {
    auto found = known.find(key);
    if (found == known.end()) return std::nullopt;
    return found->second;
}

// The partner's profile, then the own one, each when known; nothing unless followed.
template <class Partners>
std::vector<ircext::UserProfile> profileList(const Partners& partners, const std::optional<ircext::UserProfile>& own,
                                             const std::string& id) {
    std::vector<ircext::UserProfile> list;
    auto partner = partners.find(id);
    if (partner == partners.end()) return list;
    if (partner->second.profile) list.push_back(*partner->second.profile);
    if (own) list.push_back(*own);
    return list;
}

}  // namespace

// A conversation has a partner to follow only if it is no collision inbox, is alone under its
// folded nickname with inboxes counted, and is not with the user's own nickname.
bool BouncerService::DirectProfiles::profilePeer(const Network& network, std::size_t position) {
    const auto& direct = network.directMessages;
    const auto& conversation = direct[position];
    if (conversation.collisionInbox) return false;
    // A nickname several conversations share cannot be told apart: nobody is looked up.
    const auto key = direct.fold(conversation.nickname);
    return direct.folded(key).size() == 1 && key != direct.fold(network.state.nick);
}

// Goes from a nickname to its one conversation, then applies the positional test above. Null when
// nobody, several conversations or an unsuitable one answers to the nickname. The pointer reaches
// into the list and lasts only until that changes.
const store::DirectConversation* BouncerService::DirectProfiles::profilePeer(const Network& network,
                                                                             std::string_view nickname) {
    const auto& direct = network.directMessages;
    const auto& positions = direct.folded(direct.fold(nickname));
    if (positions.size() != 1 || !profilePeer(network, positions.front())) return nullptr;
    return &direct[positions.front()];
}

// Rebuilds everything the network keeps about profiles: who is followed, the own profile and each
// conversation's list. The connection gets the full set of partners in one call, and the new lists
// are compared with the old ones at the end, so that only real differences reach the journal.
void BouncerService::DirectProfiles::refresh(Network& network) {
    const auto& direct = network.directMessages;
    network.ownProfileKey = direct.fold(network.state.nick);
    std::vector<irc::IRCClient::Partner> partners;
    std::unordered_map<std::string, Network::FollowedPartner> followed;
    for (std::size_t position = 0; position < direct.size(); ++position) {
        if (!profilePeer(network, position)) continue;
        const auto& conversation = direct[position];
        partners.push_back({direct.order(position), conversation.nickname});
        // The profile stays empty here and is filled in once all nicknames have been read in one
        // go.
        followed[conversation.id] = Network::FollowedPartner{direct.order(position), conversation.nickname, std::nullopt};
    }
    if (network.client) {
        network.client->followPartners(partners);
        // Everything is read below.
        (void)network.client->takeProfileChanges();
    }
    // The network may still stand in `pendingNetworks`; with the flag cleared, `readNoted` passes
    // over it.
    network.profilesPending = false;
    network.followedPartners = std::move(followed);
    network.ownProfile.reset();

    if (direct.empty()) {
        network.directProfiles.clear();
        return;
    }
    std::map<std::string, ircext::UserProfile> known;
    if (!partners.empty() && profilesReadable(network.state, network.client)) {
        std::vector<std::string> nicknames;
        for (const auto& partner : partners) nicknames.push_back(partner.nickname);
        // The own nickname joins the same read, since a followed partner's list also carries the
        // own profile.
        nicknames.push_back(network.state.nick);
        known = network.client->profiles(nicknames, network.mapping);
    }
    // Without partners no list would show the own profile, so it stays unset.
    if (!partners.empty()) network.ownProfile = knownProfile(known, network.ownProfileKey);
    for (auto& [id, partner] : network.followedPartners) partner.profile = knownProfile(known, direct.fold(partner.nickname));

    std::map<std::string, std::vector<ircext::UserProfile>> fresh;
    for (const auto& conversation : direct) fresh[conversation.id] = profileList(network.followedPartners, network.ownProfile, conversation.id);
    // The new lists are installed before the comparison, and the loop walks only them. A
    // conversation that has gone since gets no entry, while a new one gets an entry even if its
    // list is empty.
    auto previous = std::exchange(network.directProfiles, std::move(fresh));
    for (const auto& [id, list] : network.directProfiles) {
        auto old = previous.find(id);
        if (old == previous.end() || old->second != list) service.journal->append(SyncJournal::Profiles{id});
    }
}

// Reads again only what may have changed. `keys` are folded nicknames whose conversations were
// touched; the method adds the old and new own nickname if that changed, and whatever the
// connection has noted. It first settles who is followed, then reads the affected profiles
// together, and last compares the lists and journals the differences.
void BouncerService::DirectProfiles::refreshPartners(Network& network, std::vector<std::string> keys) {
    const auto& direct = network.directMessages;
    const auto own = direct.fold(network.state.nick);
    bool ownChanged = false;
    // If the own nickname goes from `anna` to `bert`, a conversation with `bert` stops being a
    // peer and one with `anna` can become one, so both keys are looked at.
    if (own != network.ownProfileKey) {
        // Whose conversations are peers changes with the own nickname.
        keys.push_back(network.ownProfileKey);
        keys.push_back(own);
        network.ownProfileKey = own;
        ownChanged = true;
    }
    std::ranges::sort(keys);
    keys.erase(std::ranges::unique(keys).begin(), keys.end());
    // Taken before the loop below, which may add the first partner.
    const bool hadPartners = !network.followedPartners.empty();

    std::vector<std::string> reread;  // ids of partners to read again
    std::vector<std::string> settled;  // ids whose list is set again
    for (const auto& key : keys) {
        for (auto position : direct.folded(key)) {
            const auto& conversation = direct[position];
            auto followed = network.followedPartners.find(conversation.id);
            if (profilePeer(network, position)) {
                // A partner followed under the same spelling keeps its profile. A rename from
                // `Ann` to `ann` folds alike but is followed anew and read again.
                if (followed != network.followedPartners.end() && followed->second.nickname == conversation.nickname)
                    continue;
                network.followedPartners[conversation.id] =
                    Network::FollowedPartner{direct.order(position), conversation.nickname, std::nullopt};
                if (network.client) network.client->followPartner(direct.order(position), conversation.nickname);
                reread.push_back(conversation.id);
            } else {
                // The connection knows a partner by its order, so the stored order is needed
                // before the entry is erased. The conversation is settled in either case, which
                // empties its list.
                if (followed != network.followedPartners.end()) {
                    if (network.client) network.client->unfollowPartner(followed->second.order);
                    network.followedPartners.erase(followed);
                }
                settled.push_back(conversation.id);
            }
        }
    }

    // What the connection noted since, the changes just made included.
    bool everything = false;
    if (network.client) {
        auto noted = network.client->takeProfileChanges();
        everything = noted.everything;
        for (const auto& key : noted.nicknames) {
            if (key == own) ownChanged = true;
            // The connection can note nicknames nobody follows, such as other members of a
            // channel. Only followed partners go into `reread`, which the `at` calls below depend
            // on.
            if (auto* peer = profilePeer(network, key); peer && network.followedPartners.contains(peer->id))
                reread.push_back(peer->id);
        }
    }
    network.profilesPending = false;
    if (everything) {
        ownChanged = true;
        // The full set of followed partners replaces the single ids collected so far.
        reread.clear();
        for (const auto& [id, partner] : network.followedPartners) reread.push_back(id);
    }
    // While nobody was followed the own profile was not kept, so the first partner makes it
    // necessary to read it.
    if (!hadPartners) ownChanged = true;
    std::ranges::sort(reread);
    reread.erase(std::ranges::unique(reread).begin(), reread.end());

    std::vector<std::string> nicknames;
    for (const auto& id : reread) nicknames.push_back(network.followedPartners.at(id).nickname);
    // Asked for only when it may differ and some partner's list would show it.
    if (ownChanged && !network.followedPartners.empty()) nicknames.push_back(network.state.nick);
    std::map<std::string, ircext::UserProfile> known;
    if (!nicknames.empty() && !network.followedPartners.empty() && profilesReadable(network.state, network.client))
        known = network.client->profiles(nicknames, network.mapping);
    for (const auto& id : reread) {
        auto& partner = network.followedPartners.at(id);
        // A nickname missing from the answer clears the profile, so outdated details don't linger
        // in the list.
        partner.profile = knownProfile(known, direct.fold(partner.nickname));
        settled.push_back(id);
    }
    if (ownChanged) {
        // Once the last partner is gone the own profile is dropped as well.
        auto ownNow = network.followedPartners.empty() ? std::nullopt : knownProfile(known, own);
        if (ownNow != network.ownProfile) {
            network.ownProfile = std::move(ownNow);
            // Every partner's list ends with the own profile.
            for (const auto& [id, partner] : network.followedPartners) settled.push_back(id);
        }
    }

    // An id can arrive here by several ways, such as a changed partner together with a changed own
    // profile. One pass for each id is enough.
    std::ranges::sort(settled);
    settled.erase(std::ranges::unique(settled).begin(), settled.end());
    for (const auto& id : settled) {
        // An id without a conversation must not get a slot in `directProfiles` again.
        if (!direct.contains(id)) continue;
        auto list = profileList(network.followedPartners, network.ownProfile, id);
        auto [slot, added] = network.directProfiles.try_emplace(id);
        // A slot that already holds the same list stays silent. A new slot is journaled even when
        // its list is empty, as in `refresh`.
        if (!added && slot->second == list) continue;
        slot->second = std::move(list);
        service.journal->append(SyncJournal::Profiles{id});
    }
}

// Inside a line group the reading is put off, so that many lines cost one refresh. Setting the
// flag and queueing go together: the first call queues the network, and later ones find the flag
// set and add nothing.
void BouncerService::DirectProfiles::noted(Network& network) {
    if (service.lineGroupDepth > 0) {
        if (!std::exchange(network.profilesPending, true)) pendingNetworks.push_back(&network);
        return;
    }
    refreshPartners(network, {});
}

// The queue is emptied before the walk, so a network noted meanwhile lands in a fresh one instead
// of changing the vector being walked. A cleared flag means the network was refreshed in the
// meantime.
void BouncerService::DirectProfiles::readNoted() {
    for (auto* network : std::exchange(pendingNetworks, {}))
        if (network->profilesPending) refreshPartners(*network, {});
}

// Works from the id and the stored order alone, so it does not matter whether the conversation is
// still in the list. Nothing is journaled here.
void BouncerService::DirectProfiles::forget(Network& network, const std::string& conversationId) {
    if (auto followed = network.followedPartners.find(conversationId); followed != network.followedPartners.end()) {
        if (network.client) network.client->unfollowPartner(followed->second.order);
        network.followedPartners.erase(followed);
    }
    network.directProfiles.erase(conversationId);
}

// `pendingNetworks` holds plain pointers, so this has to run before a queued network is destroyed;
// otherwise `readNoted` would follow a dangling one.
void BouncerService::DirectProfiles::forgetNetwork(const Network& network) {
    std::erase(pendingNetworks, &network);
}

// Stops at the first network that holds the id, even when the conversation has no partner to look
// up or there is no connection. The own nickname is requested along with the partner's because
// both appear in the list.
void BouncerService::DirectProfiles::requestSelected(const std::optional<std::string>& selected) {
    if (!selected) return;
    for (const auto& network : service.networks) {
        auto position = network->directMessages.position(*selected);
        if (!position) continue;
        if (!profilePeer(*network, *position) || !network->client) return;
        network->client->requestProfiles({network->directMessages[*position].nickname, network->state.nick},
                                         network->mapping);
        return;
    }
}

// None means that no private conversation is selected; an empty list means that one is, but no
// profiles are stored for it.
std::optional<std::vector<ircext::UserProfile>> BouncerService::DirectProfiles::selectedProfiles(
    const std::optional<std::string>& selected) const {
    if (!selected) return std::nullopt;
    auto place = service.conversationIndex->find(*selected);
    if (!place || place->kind != ConversationKind::direct) return std::nullopt;
    // The index answers with the base record, while the lists belong to the derived `Network`, so
    // each record it hands out must in fact be one.
    const auto& profiles = static_cast<const Network&>(*place->network).directProfiles;
    auto cached = profiles.find(*selected);
    return cached != profiles.end() ? cached->second : std::vector<ircext::UserProfile>{};
}

}  // namespace velkin::service

/*
 * Finds which network holds a conversation id, and decides whether a line may go there. A lookup
 * tries the remembered entry, checks it against the live network, and scans the networks in list
 * order when the entry is missing or no longer fits. What a scan finds is remembered, and a map
 * that has grown too far is rebuilt from the lists. The line rules work on one given network and
 * use none of this map.
 */
#include "core/service/ConversationIndex.h"

#include <algorithm>

#include "core/model/Validation.h"
#include "core/service/ConversationNames.h"

namespace velkin::service {

namespace {

// The device view usually sits at the same position as the saved channel, so that slot is tried
// first and its id checked. The search covers lists that are out of step. Null means the channel
// has no view.
const ChannelState* shownChannel(const NetworkRecord& network, std::size_t position, const std::string& id) {
    const auto& shown = network.state.channels;
    if (position < shown.size() && shown[position].id == id) return &shown[position];
    auto found = std::ranges::find(shown, id, &ChannelState::id);
    return found == shown.end() ? nullptr : &*found;
}

// The counts include the peer itself, so 1 means alone. With one ordinary conversation and one
// collision inbox under the same folded nickname, `matching` gives 1 and `folded` gives 2: the
// first rule accepts the peer, the second refuses it.
bool peerAlone(const DirectConversations& direct, const store::DirectConversation& peer,
               LineRules::PeerSharing sharing) {
    if (peer.collisionInbox) return false;
    if (sharing == LineRules::PeerSharing::ordinaryConversations) return direct.matching(peer.nickname).size() == 1;
    return direct.folded(direct.fold(peer.nickname)).size() == 1;
}

}  // namespace

std::optional<ConversationPlace> ConversationIndex::find(const std::string& conversationId) const {
    if (auto entry = entries.find(conversationId); entry != entries.end()) {
        if (auto place = fitting(conversationId, entry->second)) return place;
        // The stale entry goes before the scan, so an id that is no longer held leaves nothing
        // behind.
        entries.erase(entry);
    }
    Entry found;
    auto place = scanned(conversationId, found);
    if (place) remember(conversationId, found);
    return place;
}

// A conversation is added on many paths, none of which tells the index: it is remembered
// when first looked up. Entries of closed conversations nobody looks up again stay until the
// map has doubled since it was last built; building it then drops them, at a cost spread
// over the additions that made it grow.
void ConversationIndex::remember(const std::string& conversationId, const Entry& entry) const {
    // With nothing built yet, the first rebuild comes once 64 entries are held. If that build
    // leaves 100, the next comes at 2 * 100 + 64 = 264. The rebuild reads the same lists the id
    // was just found in, so it needs no insert of its own.
    if (entries.size() >= 2 * builtSize + rebuildSlack) {
        rebuild();
        return;
    }
    entries.insert_or_assign(conversationId, entry);
}

// A slot may hold another network by now, so the id is confirmed there under its remembered kind.
// The entry stores no position: it is looked up afresh, which keeps the answer right after a list
// is reordered.
std::optional<ConversationPlace> ConversationIndex::fitting(const std::string& conversationId,
                                                           const Entry& entry) const {
    NetworkRecord* network = networkAt(entry.slot);
    if (!network) return std::nullopt;
    switch (entry.kind) {
    case ConversationKind::status:
        if (network->config.id == conversationId) return ConversationPlace{network, entry.kind, 0};
        return std::nullopt;
    case ConversationKind::channel:
        if (auto position = network->channelPosition(conversationId))
            return ConversationPlace{network, entry.kind, *position};
        return std::nullopt;
    case ConversationKind::direct:
        if (auto position = network->directMessages.position(conversationId))
            return ConversationPlace{network, entry.kind, *position};
        return std::nullopt;
    }
    return std::nullopt;
}

// The lists themselves, without touching any index: an id nobody holds must not rebuild.
std::optional<ConversationPlace> ConversationIndex::scanned(const std::string& conversationId, Entry& entry) const {
    // The first null slot ends the scan, so the networks have to fill the slots without a gap.
    for (std::size_t slot = 0; NetworkRecord* network = networkAt(slot); ++slot) {
        entry.slot = slot;
        if (network->config.id == conversationId) {
            entry.kind = ConversationKind::status;
            return ConversationPlace{network, entry.kind, 0};
        }
        const auto& channels = network->config.channels;
        if (auto found = std::ranges::find(channels, conversationId, &model::ChannelConfiguration::id);
            found != channels.end()) {
            entry.kind = ConversationKind::channel;
            return ConversationPlace{network, entry.kind, std::size_t(found - channels.begin())};
        }
        if (auto position = network->directMessages.position(conversationId)) {
            entry.kind = ConversationKind::direct;
            return ConversationPlace{network, entry.kind, *position};
        }
    }
    return std::nullopt;
}

void ConversationIndex::rebuild() const {
    // `try_emplace` leaves an existing key alone, which is what lets the first holder win. Within
    // a network the status id goes in before channels, and channels before private conversations,
    // the same order as in `scanned`.
    entries.clear();
    // The first holder in list order wins, as a scan would find it.
    for (std::size_t slot = 0; const NetworkRecord* network = networkAt(slot); ++slot) {
        entries.try_emplace(network->config.id, Entry{slot, ConversationKind::status});
        for (const auto& channel : network->config.channels)
            entries.try_emplace(channel.id, Entry{slot, ConversationKind::channel});
        for (const auto& conversation : network->directMessages)
            entries.try_emplace(conversation.id, Entry{slot, ConversationKind::direct});
    }
    builtSize = entries.size();
}

// The order of the checks decides which refusal a caller gets. A shared nickname that is also the
// user's own is reported as `peerShared`, because sharing is tested first.
std::expected<LineTarget, LineRefusal> ConversationIndex::lineTarget(const NetworkRecord& network,
                                                                     const std::string& conversationId,
                                                                     const LineRules& rules) {
    if (conversationId == network.config.id) return std::unexpected(LineRefusal::statusConversation);

    const auto& direct = network.directMessages;
    // Private conversations first: a miss there is a hash lookup, a channel index miss is not.
    if (auto position = direct.position(conversationId)) {
        const auto& peer = direct[*position];
        if (!peerAlone(direct, peer, rules.peerSharing)) return std::unexpected(LineRefusal::peerShared);
        // The peer's name came from the server, which enforces its own length.
        if (rules.peerName == LineRules::PeerName::serverNickname && !model::Validation::serverNickname(peer.nickname))
            return std::unexpected(LineRefusal::peerNameInvalid);
        // Compared under the network's own case mapping, so a peer that differs from the user's
        // nickname only by case is refused too.
        if (sameNickname(peer.nickname, network.state.nick, network.mapping))
            return std::unexpected(LineRefusal::ownNickname);
        return LineTarget{peer.nickname, ConversationKind::direct, *position};
    }

    if (auto position = network.channelPosition(conversationId)) {
        const auto& saved = network.config.channels[*position];
        const ChannelState* shown = shownChannel(network, *position, conversationId);
        const bool switchedOn =
            rules.channelSwitch == LineRules::ChannelSwitch::saved ? saved.enabled : shown && shown->enabled;
        // Even when the saved entry decides the switch, the device view must exist and be joined.
        // A channel saved as enabled but absent from the view is refused.
        if (!switchedOn || !shown || shown->status != MembershipStatus::joined)
            return std::unexpected(LineRefusal::channelNotJoined);
        return LineTarget{saved.name, ConversationKind::channel, *position};
    }
    return std::unexpected(LineRefusal::unknownConversation);
}

}  // namespace velkin::service

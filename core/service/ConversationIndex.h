#pragma once
// Which network holds a conversation id, what the id names there, and where a line for it
// may go. The one owner of these rules: the send road, message actions, typing and every
// lookup by id ask here.
//
// The index maps ids to the network that holds them and is checked against that network on
// every use, so a conversation added, closed, reordered or renamed on any path can never be
// answered wrongly: an entry that no longer fits is dropped and the lookup goes to the
// networks themselves, which adds what it finds there. A lookup of a held id costs the same
// with ten channels or ten thousand; an id nobody holds costs one pass over the lists, as
// does the first lookup of a conversation since it was added.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/service/NetworkRecord.h"

namespace velkin::service {

enum class ConversationKind { status, channel, direct };

struct ConversationPlace {
    NetworkRecord* network = nullptr;
    ConversationKind kind = ConversationKind::status;
    // In `config.channels` (and `state.channels`) or in `directMessages`; 0 for status.
    std::size_t position = 0;
};

// Why a line may not go to a conversation. The sentence and status a device sees are each
// caller's own.
enum class LineRefusal {
    statusConversation,   // network status is read-only
    unknownConversation,  // the network holds no such id
    channelNotJoined,     // switched off, or not joined now
    peerShared,           // a collision inbox, or a nickname several conversations share
    peerNameInvalid,      // the saved nickname is no nickname a server would send
    ownNickname,          // the peer's nickname is now the user's own
};

// What the callers' rules differ in, each stated rather than copied.
struct LineRules {
    // Whether a channel counts as switched on by its saved entry or by its device view.
    enum class ChannelSwitch { saved, shown };
    // Whether a peer must be alone among the ordinary conversations of its nickname, or
    // among every conversation of it, collision inboxes included.
    enum class PeerSharing { ordinaryConversations, everyConversation };
    // Whether a peer's saved nickname is checked as one a server would send.
    enum class PeerName { asSaved, serverNickname };

    ChannelSwitch channelSwitch = ChannelSwitch::saved;
    PeerSharing peerSharing = PeerSharing::ordinaryConversations;
    PeerName peerName = PeerName::asSaved;
};

struct LineTarget {
    std::string wireTarget;  // the channel's saved name, or the peer's nickname
    ConversationKind kind = ConversationKind::channel;
    std::size_t position = 0;
};

class ConversationIndex {
public:
    // The networks in list order: the record at a slot, none past the last.
    using NetworkAt = std::function<NetworkRecord*(std::size_t slot)>;

    explicit ConversationIndex(NetworkAt networkAt) : networkAt(std::move(networkAt)) {}

    // The first network in list order holding the id as its status conversation, a saved
    // channel or a private conversation (in that order within a network), compared exactly.
    std::optional<ConversationPlace> find(const std::string& conversationId) const;

    // Where a line for `conversationId` goes on `network`, or why it may not.
    static std::expected<LineTarget, LineRefusal> lineTarget(const NetworkRecord& network,
                                                             const std::string& conversationId,
                                                             const LineRules& rules);

private:
    struct Entry {
        std::size_t slot = 0;
        ConversationKind kind = ConversationKind::status;
    };

    std::optional<ConversationPlace> fitting(const std::string& conversationId, const Entry& entry) const;
    std::optional<ConversationPlace> scanned(const std::string& conversationId, Entry& entry) const;
    void remember(const std::string& conversationId, const Entry& entry) const;
    void rebuild() const;

    // Entries added one by one before the first build.
    static constexpr std::size_t rebuildSlack = 64;

    NetworkAt networkAt;
    mutable std::unordered_map<std::string, Entry> entries;
    mutable std::size_t builtSize = 0;  // entries when the map was last built
};

}  // namespace velkin::service

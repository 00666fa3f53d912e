#pragma once
// Typing in both directions, and the channel each device shows. Holds each network's typing
// engine (by network id, made on first use) and the devices' active conversations; decides
// which conversation and IRC target a report concerns, whether typing is possible there, and
// which devices look where. Networks are seen as their records and conversations are found
// through the conversation index; the one thing it asks of the service, writing a tag on a
// network's connection, goes through `TypingContext`. Owned by the service, on its loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/ircext/TypingNotifications.h"
#include "core/platform/Loop.h"
#include "core/service/ActiveConversations.h"
#include "core/service/MessageRoutes.h"
#include "core/service/TypingRequests.h"

namespace velkin::irc {
struct PeerTyping;
struct TypingCleared;
}  // namespace velkin::irc

namespace velkin::service {

class ConversationIndex;
class NetworkRecord;
class SyncJournal;

class TypingContext {
public:
    virtual ~TypingContext() = default;

    // What it reads: nothing beyond the network records and the conversation index.

    // What it may change

    // Writes a typing tag towards `target` on the network's connection; nothing while the
    // network has none.
    virtual void sendTyping(const std::string& networkId, const std::string& target, ircext::TypingStatus state) = 0;
};

class Typing final : public TypingRoutes {
public:
    // Every engine's changes go to `journal` as typing changes of their conversation.
    Typing(TypingContext& context, platform::Loop& loop, const ConversationIndex& conversations,
           SyncJournal& journal)
        : context(context), loop(loop), conversations(conversations), journal(journal) {}
    Typing(const Typing&) = delete;
    Typing& operator=(const Typing&) = delete;

    // A device's typing report for a channel or private conversation; `supported` false
    // when typing is impossible there now, and nothing is recorded.
    Result<TypingResponse> setTyping(const TypingRequest& request, const std::string& principal) override;
    // The channel a device shows (or none): renews its entry and ends its typing elsewhere.
    Status setActiveConversation(const ActiveConversationRequest& request, const std::string& principal,
                                 platform::MonoTime now) override;
    // Forgets the device's entry and ends its typing on every network; also for a revoked device.
    void clearActiveConversation(const std::string& principal);
    // The channel of the network that a device showed last among those `eligible` accepts.
    std::optional<std::string> lastShown(const std::string& networkId, platform::MonoTime now,
                                         const std::function<bool(const std::string& conversationId)>& eligible);

    // What the network's connection reports of other users' typing and of its support.
    void received(const NetworkRecord& network, const irc::PeerTyping& event);
    void cleared(const NetworkRecord& network, const irc::TypingCleared& event);
    void supportChanged(const NetworkRecord& network, bool allowed);

    // Absent when no network holds the id as a saved channel or private conversation.
    std::optional<ircext::ConversationTyping> selectedTyping(const std::string& conversationId) const;

    // What other roads change. A device's line was stored: its typing there ends.
    void lineStored(const std::string& networkId, const std::string& principal, const std::string& conversationId);
    // A channel is no longer joined, or a peer goes by another nickname: typers and leases
    // there were made towards the old target.
    void conversationEnded(const std::string& networkId, const std::string& conversationId);
    // The conversation left the network: its typing and the devices that showed it.
    void conversationClosed(const std::string& networkId, const std::string& conversationId);
    // The network's ignore rules changed: the typers they now ignore are dropped.
    void ignoreRulesChanged(const NetworkRecord& network);
    // Typing is kept by folded names: it starts over under the network's new case mapping.
    void mappingChanged(const std::string& networkId);
    void networkRemoved(const std::string& networkId);

private:
    // The network's engine, made on first use.
    ircext::TypingNotifications& engine(const NetworkRecord& network);
    ircext::TypingNotifications* existingEngine(const std::string& networkId) const;
    // The conversation a typing tag belongs to: a saved channel, or the sender's one
    // eligible private conversation when the target is our nickname.
    std::optional<std::string> tagScope(const NetworkRecord& network, const std::string& target,
                                        const std::string& nickname) const;
    // Ends the device's leases on every network.
    void endDeviceTyping(const std::string& principal);

    TypingContext& context;
    platform::Loop& loop;
    const ConversationIndex& conversations;
    SyncJournal& journal;
    std::unordered_map<std::string, std::unique_ptr<ircext::TypingNotifications>> engines;  // by network id
    ActiveConversations activeConversations;
};

}  // namespace velkin::service

#pragma once
// Edits, reactions and deletions of stored messages: those a device asks for, sent once as
// labelled IRC lines, and those the connections receive. Owned by the service, which hands
// it what it needs of the connections and of the presentation through
// `MessageActionsContext`, answers the action routes with it and passes it its networks'
// reports of received actions.
//
// It keeps nothing of its own between calls: an action's reservation and outcome live in
// the store under its clientId, and the wait for the server's echo lives in the connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/irc/InteractionEffect.h"
#include "core/model/IRCMessageInteraction.h"
#include "core/model/MessageInteractions.h"
#include "core/platform/APIError.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"
#include "core/service/MessageRoutes.h"
#include "core/service/NetworkRecord.h"

namespace velkin::store {
class Store;
struct ReadState;
}  // namespace velkin::store

namespace velkin::service {

class ConversationIndex;
class SyncJournal;

// What message actions need beyond the store, the conversation index and the journal. Every
// record it is handed is one the conversation index or a network's report gave.
class MessageActionsContext {
public:
    virtual ~MessageActionsContext() = default;

    // ---- What it reads ----
    // What the network's connection lets us do with messages now (`isChannel` left false);
    // none while the network has no connection.
    virtual std::optional<model::MessageInteractionContext> connectionInteractions(
        const NetworkRecord& network) const = 0;
    // The name of the connection's live membership of that channel, as the server spells it;
    // none without one.
    virtual std::optional<std::string> membershipName(const NetworkRecord& network,
                                                      std::string_view channel) const = 0;
    // The target with its leading STATUSMSG prefixes removed, as the connection's server
    // announced them; any other target unchanged.
    virtual std::string withoutStatusPrefixes(const NetworkRecord& network, std::string_view target) const = 0;
    // Stored lines of one conversation in their device form.
    virtual Result<std::vector<model::ChatMessage>> presented(std::vector<model::ChatMessage> messages,
                                                              const std::string& conversationId) = 0;
    // The conversation's read state to journal beside a change; none while it is counted.
    virtual std::optional<store::ReadState> journalReadState(const std::string& conversationId) = 0;

    // ---- What it may change ----
    // Sends one labelled action on the network's connection; settles with the stored message
    // once the server's echo was applied, and fails on every refusal.
    virtual Future<model::ChatMessage> sendInteraction(NetworkRecord& network,
                                                       const model::IRCMessageInteraction& action,
                                                       const std::string& target, std::int64_t messageId) = 0;
    // Runs a write of a continuation (the server's echo came) in a write turn of the store's.
    virtual void inWriteTurn(std::function<void()> write) = 0;
    // A deletion's text still sits in the file's old pages.
    virtual void requestHistoryPurge() = 0;
    // An edit or a deletion may have changed a code block's fences.
    virtual Status requestFormattingRebuild() = 0;
};

class MessageActions final : public MessageActionRoutes {
public:
    MessageActions(MessageActionsContext& host, platform::Loop& loop, store::Store& store,
                   const ConversationIndex& conversations, SyncJournal& journal);

    // A device's edit, reaction or deletion: reserved under its clientId, sent once and
    // answered with the stored message once the server confirmed it. Never throws.
    Future<model::ChatMessage> editMessage(const model::MessageEditRequest& request) override;
    Future<model::ChatMessage> reactToMessage(const model::MessageReactionRequest& request) override;
    Future<model::ChatMessage> redactMessage(const model::MessageRedactRequest& request) override;

    // An action the connection received: the stored message it changed, if any, or the
    // refusal of content no device could have sent. Errors are storage failures.
    Result<irc::InteractionEffect> receiveInteraction(const NetworkRecord& network, const std::string& target,
                                                      const model::IRCUserIdentity& identity,
                                                      const model::IRCMessageInteraction& action,
                                                      const std::string& time,
                                                      const std::optional<std::string>& eventId);
    // What the conversation's connection allows now; empty without a network.
    model::MessageInteractionContext interactionContext(const std::string& scope) const;

private:
    // The connection's permissions narrowed to what this conversation can be reached for.
    model::MessageInteractionContext interactionContext(const NetworkRecord& network, const std::string& scope,
                                                        const std::optional<model::MessageInteractionContext>&
                                                            connection) const;
    Result<NetworkRecord*> conversationNetwork(const std::string& scope) const;
    Result<std::string> interactionWireTarget(const std::string& scope, const NetworkRecord& network) const;
    Result<std::string> redactionWireTarget(const model::MessageInteractionTarget& target, const std::string& scope,
                                            const NetworkRecord& network) const;
    // A name as the connection knows it: its channel membership's name, STATUSMSG
    // prefixes removed, or the name itself.
    std::string canonicalActionTarget(const NetworkRecord& network, const std::string& name) const;
    struct CheckedInteraction;
    Result<CheckedInteraction> checkEdit(const model::MessageEditRequest& request);
    Result<CheckedInteraction> checkReaction(const model::MessageReactionRequest& request);
    Result<CheckedInteraction> checkRedaction(const model::MessageRedactRequest& request);
    // The stored message that answers a repeat; none once this call reserved the action.
    Result<std::optional<model::ChatMessage>> reservedInteraction(const CheckedInteraction& checked);
    Future<model::ChatMessage> reserveAndPerform(Result<CheckedInteraction> checked);
    Future<model::ChatMessage> performInteraction(const model::MessageInteractionIntent& intent,
                                                  NetworkRecord& network, const model::IRCMessageInteraction& action,
                                                  const std::string& target);
    Result<model::ChatMessage> presentedInteraction(const std::string& scope, std::int64_t messageId);
    Result<std::optional<model::ChatMessage>> receiveRedaction(const NetworkRecord& network,
                                                               const std::string& target,
                                                               const std::string& serverId, const std::string& sender,
                                                               const std::string& time,
                                                               const std::optional<std::string>& reason);

    MessageActionsContext& host;
    platform::Loop& loop;
    store::Store& store;
    const ConversationIndex& conversations;
    SyncJournal& journal;
    // Expires with this object: an answer from the connection that comes later finds it gone.
    std::shared_ptr<const bool> life = std::make_shared<const bool>(true);
};

}  // namespace velkin::service

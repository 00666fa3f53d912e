#pragma once
// Edits, reactions and deletions of stored messages: those a device asks for, sent once as
// labelled IRC lines, and those the connections receive. Owned by the service, which
// answers its routes and its networks' reports through it. Included only by the service's
// own implementation files.

#include <cstdint>
#include <optional>
#include <string>

#include "core/model/IRCMessageInteraction.h"
#include "core/model/MessageInteractions.h"
#include "core/service/BouncerService.h"

namespace velkin::service {

class BouncerService::MessageActions {
public:
    explicit MessageActions(BouncerService& service) : service(service) {}

    // A device's edit, reaction or deletion: reserved under its clientId, sent once and
    // answered with the stored message once the server confirmed it. Never throws.
    Future<model::ChatMessage> editMessage(const model::MessageEditRequest& request);
    Future<model::ChatMessage> reactToMessage(const model::MessageReactionRequest& request);
    Future<model::ChatMessage> redactMessage(const model::MessageRedactRequest& request);
    // An action the connection received; the stored message it changed, if any. Errors
    // are storage failures.
    Result<std::optional<model::ChatMessage>> receiveInteraction(Network& network, const std::string& target,
                                                                 const model::IRCUserIdentity& identity,
                                                                 const model::IRCMessageInteraction& action,
                                                                 const std::string& time,
                                                                 const std::optional<std::string>& eventId);
    // What the conversation's connection allows now; empty without a network.
    model::MessageInteractionContext interactionContext(const std::string& scope) const;

private:
    Result<std::string> interactionWireTarget(const std::string& scope, const Network& network) const;
    Result<std::string> redactionWireTarget(const model::MessageInteractionTarget& target, const std::string& scope,
                                            Network& network) const;
    // A name as the connection knows it: its channel membership's name, STATUSMSG
    // prefixes removed, or the name itself.
    std::string canonicalActionTarget(Network& network, const std::string& name) const;
    struct CheckedInteraction;
    Result<CheckedInteraction> checkEdit(const model::MessageEditRequest& request);
    Result<CheckedInteraction> checkReaction(const model::MessageReactionRequest& request);
    Result<CheckedInteraction> checkRedaction(const model::MessageRedactRequest& request);
    // The stored message that answers a repeat; none once this call reserved the action.
    Result<std::optional<model::ChatMessage>> reservedInteraction(const CheckedInteraction& checked);
    Future<model::ChatMessage> reserveAndPerform(Result<CheckedInteraction> checked);
    Future<model::ChatMessage> performInteraction(const model::MessageInteractionIntent& intent,
                                                  irc::IRCClient& client, const model::IRCMessageInteraction& action,
                                                  const std::string& target);
    Result<model::ChatMessage> presentedInteraction(const std::string& scope, std::int64_t messageId);
    Result<std::optional<model::ChatMessage>> receiveRedaction(Network& network, const std::string& target,
                                                               const std::string& serverId, const std::string& sender,
                                                               const std::string& time,
                                                               const std::optional<std::string>& reason);

    BouncerService& service;
};

}  // namespace velkin::service

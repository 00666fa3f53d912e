// A device's edits, reactions and deletions: each is checked, reserved under its clientId,
// sent once as a labelled IRC line and answered with the stored message once the server's
// echo confirmed it. A repeat is answered from the reservation and never reaches IRC.

#include "core/service/MessageActions.h"

#include <cassert>

#include "core/model/Validation.h"
#include "core/platform/Crypto.h"
#include "core/service/ConversationIndex.h"
#include "core/service/ConversationNames.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

// The actor key in a deletion's intent. checkRedaction asks for no confirmed actor, so it has no
// key of its own to record, unlike edits and reactions.
constexpr std::string_view deletionActorKey = "server-authorized";
// Answers a repeat whose receipt exists but is not applied, whether the first attempt failed or is
// still under way.
constexpr std::string_view alreadyAttemptedSentence =
    "This message action was already attempted and will not be sent again. Refresh to check its outcome.";

// The line must be buildable before anything is reserved; the label is a stand-in of the
// same length as the connection's own.
Status actionLineFits(const model::IRCMessageInteraction& action, const std::string& target) {
    // The built line is dropped; what counts is the error that TRY passes on when it cannot be
    // built.
    auto line = TRY(action.line(target, platform::UUID::random().uppercase()));
    return {};
}

}  // namespace

MessageActions::MessageActions(MessageActionsContext& host, platform::Loop& loop, store::Store& store,
                               const ConversationIndex& conversations, SyncJournal& journal)
    : host(host), loop(loop), store(store), conversations(conversations), journal(journal) {}

// The checks call this before they read the store, so an unknown conversation is refused without a
// lookup there.
Result<NetworkRecord*> MessageActions::conversationNetwork(const std::string& scope) const {
    if (auto place = conversations.find(scope)) return place->network;
    return unknownConversation();
}

// Edits and reactions use this target directly. redactionWireTarget also calls it, at times with a
// channel's id in place of the conversation's scope.
Result<std::string> MessageActions::interactionWireTarget(const std::string& scope,
                                                          const NetworkRecord& network) const {
    // Every refusal reads alike here; the rules are the send road's, save that a peer's saved
    // nickname is used as it is.
    constexpr LineRules actionRules{LineRules::ChannelSwitch::saved, LineRules::PeerSharing::ordinaryConversations,
                                    LineRules::PeerName::asSaved};
    if (auto target = ConversationIndex::lineTarget(network, scope, actionRules)) return std::move(target->wireTarget);
    return APIError{409, "This conversation is not available for message actions."};
}

// Tries the sources in order: without a saved target, the conversation's present one; then a
// configured channel that matches the saved target; then the direct conversation's peer; last, a
// nickname taken from the message itself.
Result<std::string> MessageActions::redactionWireTarget(const model::MessageInteractionTarget& target,
                                                        const std::string& scope,
                                                        const NetworkRecord& network) const {
    if (!target.wireTarget) {
        // A notice without a saved target is refused rather than sent to its conversation's
        // present target, as other kinds are.
        if (target.message.kind == model::MessageKind::notice)
            return APIError{409, "This older notice has no saved deletion target."};
        return interactionWireTarget(scope, network);
    }
    const std::string canonical = canonicalActionTarget(network, *target.wireTarget);
    // Names are compared under the network's own case mapping, so "#Dev" and "#dev" are one
    // channel.
    const auto fold = [&](std::string_view text) { return model::ircFold(text, network.mapping); };
    // Once a channel matches, its answer is final: if it has no usable target the refusal is
    // returned, and the name is not tried as a nickname.
    for (const auto& channel : network.config.channels)
        if (fold(channel.name) == fold(canonical)) return interactionWireTarget(channel.id, network);
    // A private conversation follows its peer's renames, while its lines keep the name of
    // their time; the peer is reached under the nickname she has now.
    const auto* direct = network.directMessages.find(scope);
    // A failed lookup is not returned here; it falls through to the name in the message. A
    // collision inbox skips the lookup and goes straight to that name.
    if (direct && !direct->collisionInbox)
        if (auto peer = interactionWireTarget(scope, network)) return peer;
    // The name wanted is the other side's. For an outgoing message that is the saved target it was
    // sent to; for an incoming one it is the sender, since the saved target there is the receiving
    // side.
    const std::string& name = target.message.outgoing ? *target.wireTarget : target.message.sender;
    TRY(model::Validation::serverNickname(name));
    return name;
}

// Reads the line from the store again, so a first answer and a later repeat both show the message
// as it is now. host.presented may leave the line out, which becomes the 409 below.
Result<model::ChatMessage> MessageActions::presentedInteraction(const std::string& scope, std::int64_t messageId) {
    auto stored = TRY(store.messageForInteraction(scope, messageId));
    auto shown = TRY(host.presented({std::move(stored)}, scope));
    if (shown.empty()) return APIError{409, "This message is no longer available."};
    return std::move(shown.front());
}

// An action that passed its checks, to reserve and send; or a deletion already applied,
// answered from its receipt.
struct MessageActions::CheckedInteraction {
    // What reserveInteraction records under the clientId and compares on a repeat.
    model::MessageInteractionIntent intent;
    NetworkRecord* network = nullptr;
    // Empty just when repeat is set; reserveAndPerform relies on this when it dereferences the
    // action.
    std::optional<model::IRCMessageInteraction> action;
    std::string wireTarget;
    std::optional<model::ChatMessage> repeat;
};

// Checks without reserving or sending, so a refused edit leaves its clientId unused. The order
// matters: the target and the wire name are needed before the line can be tried.
Result<MessageActions::CheckedInteraction> MessageActions::checkEdit(const model::MessageEditRequest& request) {
    TRY(model::MessageInteractions::validateEdit(request.text));
    auto* network = TRY(conversationNetwork(request.conversationId));
    const std::string& scope = request.conversationId;
    auto target = TRY(store.interactionTarget(scope, request.messageId, false));
    const auto connection = host.connectionInteractions(*network);
    const auto context = interactionContext(*network, scope, connection);
    // The actor is tested here because its key is dereferenced for the intent below.
    if (!model::MessageInteractions::canEdit(target, context) || !context.actor || !connection)
        return APIError{409, "Editing requires your authenticated IRC account and server support in a joined channel."};
    auto wire = TRY(interactionWireTarget(scope, *network));
    // The line names the message by its server id, while the intent keeps the store's messageId.
    model::IRCMessageInteraction action{model::IRCMessageInteraction::Edit{target.serverId, request.text}};
    TRY(actionLineFits(action, wire));
    model::MessageInteractionIntent intent{request.clientId, scope, request.messageId,
                                           model::MessageInteractionIntent::Kind::edit, request.text,
                                           std::nullopt, context.actor->key};
    return CheckedInteraction{std::move(intent), network, std::move(action), std::move(wire), std::nullopt};
}

Result<MessageActions::CheckedInteraction> MessageActions::checkReaction(
    const model::MessageReactionRequest& request) {
    TRY(model::MessageInteractions::validateReaction(request.value));
    auto* network = TRY(conversationNetwork(request.conversationId));
    const std::string& scope = request.conversationId;
    auto target = TRY(store.interactionTarget(scope, request.messageId, false));
    const auto connection = host.connectionInteractions(*network);
    const auto context = interactionContext(*network, scope, connection);
    // Adding and removing are separate permissions: a request with active false needs canUnreact,
    // even where canReact is false.
    const bool allowed = request.active ? context.canReact : context.canUnreact;
    if (!allowed || !context.actor || !connection)
        return APIError{409, "Reactions require server support and a confirmed IRC identity."};
    auto wire = TRY(interactionWireTarget(scope, *network));
    model::IRCMessageInteraction action{
        model::IRCMessageInteraction::Reaction{target.serverId, request.value, request.active}};
    TRY(actionLineFits(action, wire));
    // The active flag is part of the intent, so adding and removing the same value are different
    // actions to the receipt.
    model::MessageInteractionIntent intent{request.clientId, scope, request.messageId,
                                           model::MessageInteractionIntent::Kind::reaction, request.value,
                                           request.active, context.actor->key};
    return CheckedInteraction{std::move(intent), network, std::move(action), std::move(wire), std::nullopt};
}

Result<MessageActions::CheckedInteraction> MessageActions::checkRedaction(
    const model::MessageRedactRequest& request) {
    TRY(model::MessageRedactions::validateReason(request.reason));
    auto* network = TRY(conversationNetwork(request.conversationId));
    const std::string& scope = request.conversationId;
    const auto connection = host.connectionInteractions(*network);
    const auto context = interactionContext(*network, scope, connection);
    if (!context.canRedact || !connection) return APIError{409, "This network does not support message deletion."};
    // A missing reason and an empty one are both recorded as "", so a repeat that swaps one for
    // the other still matches its receipt. The action stays empty until the target is known.
    CheckedInteraction checked{{request.clientId, scope, request.messageId,
                                model::MessageInteractionIntent::Kind::redaction, request.reason.value_or(""),
                                std::nullopt, std::string(deletionActorKey)},
                               network, std::nullopt, {}, std::nullopt};

    // A deleted line is no target any more: a repeat of an applied deletion is answered
    // from its receipt, after the receipt's content was compared.
    auto state = TRY(store.interactionReceiptState(request.clientId));
    if (state == model::MessageInteractionReceiptState::applied) {
        // Called for its error alone: a clientId reused with other content fails here instead of
        // being answered with the wrong message.
        TRY(store.reserveInteraction(checked.intent));
        checked.repeat = TRY(presentedInteraction(scope, request.messageId));
        return checked;
    }

    auto target = TRY(store.interactionTarget(scope, request.messageId, true));
    checked.wireTarget = TRY(redactionWireTarget(target, scope, *network));
    std::optional<std::string> reason = request.reason;
    // An empty reason is sent as none, in line with the intent, which treats the two alike.
    if (reason && reason->empty()) reason.reset();
    checked.action.emplace(model::IRCMessageInteraction::Redact{target.serverId, reason});
    TRY(actionLineFits(*checked.action, checked.wireTarget));
    return checked;
}

// The check runs to its end before reserveAndPerform starts, and a refusal travels on in its
// Result to become a failed future. Reactions and deletions take the same path.
Future<model::ChatMessage> MessageActions::editMessage(const model::MessageEditRequest& request) {
    assert(loop.isOnLoop());
    return reserveAndPerform(checkEdit(request));
}

Future<model::ChatMessage> MessageActions::reactToMessage(const model::MessageReactionRequest& request) {
    assert(loop.isOnLoop());
    return reserveAndPerform(checkReaction(request));
}

Future<model::ChatMessage> MessageActions::redactMessage(const model::MessageRedactRequest& request) {
    assert(loop.isOnLoop());
    return reserveAndPerform(checkRedaction(request));
}

// Three outcomes: an error refuses the request, a message answers it without sending, and an empty
// optional means this call made the reservation and the action must now be sent.
Result<std::optional<model::ChatMessage>> MessageActions::reservedInteraction(const CheckedInteraction& checked) {
    if (checked.repeat) return checked.repeat;
    const auto& intent = checked.intent;
    // Reserved now: the action is sent.
    if (TRY(store.reserveInteraction(intent))) return std::nullopt;
    // The clientId was reserved before. An applied receipt is answered with the stored message.
    // After a failed first attempt the repeat gets the 409, and a new try needs a new clientId.
    auto state = TRY(store.interactionReceiptState(intent.clientId));
    if (state != model::MessageInteractionReceiptState::applied)
        return APIError{409, std::string(alreadyAttemptedSentence)};
    return TRY(presentedInteraction(intent.conversationId, intent.messageId));
}

Future<model::ChatMessage> MessageActions::reserveAndPerform(Result<CheckedInteraction> checked) {
    using model::ChatMessage;
    if (!checked) return makeReadyFuture<ChatMessage>(loop, std::move(checked.error()));
    auto answered = reservedInteraction(*checked);
    if (!answered) return makeReadyFuture<ChatMessage>(loop, std::move(answered.error()));
    if (*answered) return makeReadyFuture<ChatMessage>(loop, std::move(**answered));
    // Reached just after a fresh reservation. The checked data is local and ends with this call,
    // so performInteraction copies the ids its callback needs.
    return performInteraction(checked->intent, *checked->network, *checked->action, checked->wireTarget);
}

Future<model::ChatMessage> MessageActions::performInteraction(const model::MessageInteractionIntent& intent,
                                                              NetworkRecord& network,
                                                              const model::IRCMessageInteraction& action,
                                                              const std::string& target) {
    auto [promise, future] = makePromise<model::ChatMessage>(loop);
    host.sendInteraction(network, action, target, intent.messageId)
        .onSettled([this, token = std::weak_ptr(life), promise, clientId = intent.clientId,
                    scope = intent.conversationId, messageId = intent.messageId](Result<model::ChatMessage> sent) {
            // `this` may be gone by the time the send settles, so the token is tested before the
            // object is used. A send error is passed on as it is; a successful send becomes an
            // internal error, since its receipt can no longer be recorded.
            if (token.expired()) {
                promise.fail(sent ? APIError::internal() : sent.error());
                return;
            }
            // The echo comes outside the request's turn: its receipt waits for one.
            host.inWriteTurn([this, token, promise, clientId, scope, messageId, sent = std::move(sent)] {
                // Tested again, because the object may end while the callback waits for its write
                // turn.
                if (token.expired()) {
                    promise.fail(sent ? APIError::internal() : sent.error());
                    return;
                }
                using State = model::MessageInteractionReceiptState;
                // The receipt is closed before the device is answered, on failure too, so that a
                // repeat finds the outcome. If this write fails, its error is reported ahead of
                // the send's own.
                auto recorded = store.finishInteraction(clientId, sent ? State::applied : State::failed);
                if (!recorded) {
                    promise.fail(recorded.error());
                } else if (!sent) {
                    promise.fail(sent.error());
                } else {
                    // The send's message is not used: the answer is read back from the store, and
                    // an error in reading it fails the promise.
                    promise.settle(presentedInteraction(scope, messageId));
                }
            });
        });
    // A structured binding is not moved implicitly on return, so the move is spelled out.
    return std::move(future);
}

}  // namespace velkin::service

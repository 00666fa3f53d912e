// A device's edits, reactions and deletions: each is checked, reserved under its clientId,
// sent once as a labelled IRC line and answered with the stored message once the server's
// echo confirmed it. A repeat is answered from the reservation and never reaches IRC.

#include <algorithm>

#include "core/model/Validation.h"
#include "core/platform/Crypto.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

// Stands in the reservation where edits and reactions put the actor's key. A deletion requires no
// confirmed actor here, so all deletions share this fixed value.
constexpr std::string_view deletionActorKey = "server-authorized";
// The answer to a repeat whose first attempt is not recorded as applied, whether it failed or its
// outcome is still open.
constexpr std::string_view alreadyAttemptedSentence =
    "This message action was already attempted and will not be sent again. Refresh to check its outcome.";

// The line must be buildable before anything is reserved; the label is a stand-in of the
// same length as the connection's own.
Status actionLineFits(const model::IRCMessageInteraction& action, const std::string& target) {
    // The built line is thrown away; only the error matters. Found out later, a text that does not
    // fit would already have used up its clientId.
    auto line = TRY(action.line(target, platform::UUID::random().uppercase()));
    return {};
}

}  // namespace

// Names the target an action on this conversation is sent to: the channel's saved name or the
// peer's current nickname. Anything that cannot be addressed without doubt gives the 409 at the
// end.
Result<std::string> BouncerService::interactionWireTarget(const std::string& scope, const Network& network) const {
    const auto& channels = network.config.channels;
    if (auto channel = std::ranges::find(channels, scope, &model::ChannelConfiguration::id);
        channel != channels.end() && channel->enabled) {
        // Being enabled is not enough: the channel must be joined right now. If it is not, the
        // lookup falls through to the private conversations and normally ends in the refusal.
        auto state = std::ranges::find(network.state.channels, scope, &ChannelState::id);
        if (state != network.state.channels.end() && state->status == MembershipStatus::joined) return channel->name;
    }
    const auto* direct = network.directMessages.find(scope);
    // A nickname must lead to exactly one private conversation. A collision inbox, a nickname
    // shared by two conversations and the user's own nickname are refused, as the action could
    // reach the wrong peer.
    if (direct && !direct->collisionInbox && matchingDirect(network, direct->nickname).size() == 1 &&
        model::ircFold(direct->nickname, network.mapping) != model::ircFold(network.state.nick, network.mapping))
        return direct->nickname;
    return APIError{409, "This conversation is not available for message actions."};
}

// A deletion must go where the line itself went, which may differ from the conversation it is
// shown in. The target recorded with the line therefore decides first, and the conversation serves
// as the fallback.
Result<std::string> BouncerService::redactionWireTarget(const model::MessageInteractionTarget& target,
                                                        const std::string& scope, Network& network) const {
    // Lines without a recorded target use their conversation's, except notices, which may be shown
    // in a conversation other than the one they were sent to.
    if (!target.wireTarget) {
        if (target.message.kind == model::MessageKind::notice)
            return APIError{409, "This older notice has no saved deletion target."};
        return interactionWireTarget(scope, network);
    }
    const std::string canonical = canonicalActionTarget(network, *target.wireTarget);
    const auto fold = [&](std::string_view text) { return model::ircFold(text, network.mapping); };
    // A line sent to a saved channel is deleted there, whichever conversation shows it. The
    // channel must still be joined, as interactionWireTarget checks.
    for (const auto& channel : network.config.channels)
        if (fold(channel.name) == fold(canonical)) return interactionWireTarget(channel.id, network);
    // A private conversation follows its peer's renames, while its lines keep the name of
    // their time; the peer is reached under the nickname she has now.
    const auto* direct = network.directMessages.find(scope);
    // A refusal is not passed on here: the name recorded with the line is tried next.
    if (direct && !direct->collisionInbox)
        if (auto peer = interactionWireTarget(scope, network)) return peer;
    // An outgoing line went to its recorded target. An incoming private line was addressed to the
    // user, so the other side is its sender.
    const std::string& name = target.message.outgoing ? *target.wireTarget : target.message.sender;
    // The name comes from stored data and is about to become part of an IRC line, so it must still
    // be a valid nickname.
    TRY(model::Validation::serverNickname(name));
    return name;
}

// Reads the message from the store and presents it as history does, so an action's answer and a
// history page look alike. Presenting may leave the message out, which is answered as no longer
// available.
Result<model::ChatMessage> BouncerService::presentedInteraction(const std::string& scope, std::int64_t messageId) {
    auto stored = TRY(store.messageForInteraction(scope, messageId));
    auto shown = TRY(presented({std::move(stored)}, scope, false));
    if (shown.empty()) return APIError{409, "This message is no longer available."};
    return std::move(shown.front());
}

// Every check runs before the reservation, so a refused edit does not use up its clientId and may
// be repeated. The order goes from the text to the conversation, the stored target, the user's
// rights and finally the line itself.
Future<model::ChatMessage> BouncerService::editMessage(const model::MessageEditRequest& request) {
    checkLoop();
    auto refuse = [this](APIError error) { return makeReadyFuture<model::ChatMessage>(loop, std::move(error)); };
    if (auto valid = model::MessageInteractions::validateEdit(request.text); !valid) return refuse(valid.error());
    auto network = conversationNetwork(request.conversationId);
    if (!network) return refuse(network.error());
    const std::string& scope = request.conversationId;
    auto target = store.interactionTarget(scope, request.messageId, false);
    if (!target) return refuse(target.error());
    const auto context = interactionContext(scope);
    // The actor and the connection are checked along with the right to edit, because both are
    // dereferenced without a further check below and in reserveAndPerform.
    if (!model::MessageInteractions::canEdit(*target, context) || !context.actor || !(*network)->client)
        return refuse(
            APIError{409, "Editing requires your authenticated IRC account and server support in a joined channel."});
    auto wire = interactionWireTarget(scope, **network);
    if (!wire) return refuse(wire.error());
    const model::IRCMessageInteraction action{model::IRCMessageInteraction::Edit{target->serverId, request.text}};
    if (auto fits = actionLineFits(action, *wire); !fits) return refuse(fits.error());
    // Everything that tells this edit from another is part of the reservation, including the
    // actor's key. The optional flag stays empty: it belongs to reactions.
    const model::MessageInteractionIntent intent{request.clientId, scope, request.messageId,
                                                 model::MessageInteractionIntent::Kind::edit, request.text,
                                                 std::nullopt, context.actor->key};
    return reserveAndPerform(intent, **network, action, *wire);
}

// Adds or takes back a reaction, in the same order of steps as editMessage.
Future<model::ChatMessage> BouncerService::reactToMessage(const model::MessageReactionRequest& request) {
    checkLoop();
    auto refuse = [this](APIError error) { return makeReadyFuture<model::ChatMessage>(loop, std::move(error)); };
    if (auto valid = model::MessageInteractions::validateReaction(request.value); !valid) return refuse(valid.error());
    auto network = conversationNetwork(request.conversationId);
    if (!network) return refuse(network.error());
    const std::string& scope = request.conversationId;
    auto target = store.interactionTarget(scope, request.messageId, false);
    if (!target) return refuse(target.error());
    const auto context = interactionContext(scope);
    // Adding and removing are separate rights: a server may support the first without the second.
    const bool allowed = request.active ? context.canReact : context.canUnreact;
    if (!allowed || !context.actor || !(*network)->client)
        return refuse(APIError{409, "Reactions require server support and a confirmed IRC identity."});
    auto wire = interactionWireTarget(scope, **network);
    if (!wire) return refuse(wire.error());
    const model::IRCMessageInteraction action{
        model::IRCMessageInteraction::Reaction{target->serverId, request.value, request.active}};
    if (auto fits = actionLineFits(action, *wire); !fits) return refuse(fits.error());
    // `active` is part of the reservation, so adding and removing the same reaction are different
    // actions and each needs its own clientId.
    const model::MessageInteractionIntent intent{request.clientId, scope, request.messageId,
                                                 model::MessageInteractionIntent::Kind::reaction, request.value,
                                                 request.active, context.actor->key};
    return reserveAndPerform(intent, **network, action, *wire);
}

// Differs from the other two actions in that a repeat may find its message already deleted. The
// receipt is therefore looked at before the target, and an applied deletion is answered without
// looking the target up.
Future<model::ChatMessage> BouncerService::redactMessage(const model::MessageRedactRequest& request) {
    checkLoop();
    auto refuse = [this](APIError error) { return makeReadyFuture<model::ChatMessage>(loop, std::move(error)); };
    if (auto valid = model::MessageRedactions::validateReason(request.reason); !valid) return refuse(valid.error());
    auto network = conversationNetwork(request.conversationId);
    if (!network) return refuse(network.error());
    const std::string& scope = request.conversationId;
    const auto context = interactionContext(scope);
    // No actor is asked for: whether this user may delete the message is left to the server.
    if (!context.canRedact || !(*network)->client)
        return refuse(APIError{409, "This network does not support message deletion."});
    // Built ahead of the target lookup because the receipt comparison needs it. A missing reason
    // and an empty one are both reserved as "", so a repeat may use either form.
    const model::MessageInteractionIntent intent{request.clientId,
                                                 scope,
                                                 request.messageId,
                                                 model::MessageInteractionIntent::Kind::redaction,
                                                 request.reason.value_or(""),
                                                 std::nullopt,
                                                 std::string(deletionActorKey)};

    // A deleted line is no target any more: a repeat of an applied deletion is answered
    // from its receipt, after the receipt's content was compared.
    auto state = store.interactionReceiptState(request.clientId);
    if (!state) return refuse(state.error());
    if (*state == model::MessageInteractionReceiptState::applied) {
        // Called for its error alone: the receipt exists, so nothing new is reserved, but a
        // clientId reused for other content is refused instead of getting this deletion's answer.
        if (auto reserved = store.reserveInteraction(intent); !reserved) return refuse(reserved.error());
        auto shown = presentedInteraction(scope, request.messageId);
        if (!shown) return refuse(shown.error());
        return makeReadyFuture<model::ChatMessage>(loop, std::move(*shown));
    }

    auto target = store.interactionTarget(scope, request.messageId, true);
    if (!target) return refuse(target.error());
    auto wire = redactionWireTarget(*target, scope, **network);
    if (!wire) return refuse(wire.error());
    std::optional<std::string> reason = request.reason;
    // An empty reason is sent as none, in step with the reservation, which does not tell the two
    // apart.
    if (reason && reason->empty()) reason.reset();
    const model::IRCMessageInteraction action{model::IRCMessageInteraction::Redact{target->serverId, reason}};
    if (auto fits = actionLineFits(action, *wire); !fits) return refuse(fits.error());
    return reserveAndPerform(intent, **network, action, *wire);
}

// The gate that keeps an action from being sent twice. A true result means the clientId is new and
// the line goes out; false means it was reserved before, and its receipt decides the answer.
// Callers must have checked `network.client`, which is dereferenced here.
Future<model::ChatMessage> BouncerService::reserveAndPerform(const model::MessageInteractionIntent& intent,
                                                             Network& network,
                                                             const model::IRCMessageInteraction& action,
                                                             const std::string& target) {
    auto refuse = [this](APIError error) { return makeReadyFuture<model::ChatMessage>(loop, std::move(error)); };
    auto reserved = store.reserveInteraction(intent);
    if (!reserved) return refuse(reserved.error());
    if (*reserved) return performInteraction(intent, *network.client, action, target);
    auto state = store.interactionReceiptState(intent.clientId);
    if (!state) return refuse(state.error());
    // Only an applied receipt has a result to show. A failed attempt is not retried under the same
    // clientId, since the server may have acted on a line whose echo never arrived.
    if (*state != model::MessageInteractionReceiptState::applied)
        return refuse(APIError{409, std::string(alreadyAttemptedSentence)});
    // A repeat gets the message as it is now, which may include changes made after the first
    // answer.
    auto shown = presentedInteraction(intent.conversationId, intent.messageId);
    if (!shown) return refuse(shown.error());
    return makeReadyFuture<model::ChatMessage>(loop, std::move(*shown));
}

// Sends the line and settles the returned future once the connection reports the outcome. The
// receipt is written before the answer, so a device that has seen success finds the action applied
// when it repeats the request.
Future<model::ChatMessage> BouncerService::performInteraction(const model::MessageInteractionIntent& intent,
                                                              irc::IRCClient& client,
                                                              const model::IRCMessageInteraction& action,
                                                              const std::string& target) {
    auto [promise, future] = makePromise<model::ChatMessage>(loop);
    WeakAnchor service = anchor;
    // The callback captures copies of the ids and a weak anchor, because `intent` and the service
    // may both be gone when the echo arrives.
    client.sendInteraction(action, target, intent.messageId)
        .onSettled([service, promise, clientId = intent.clientId, scope = intent.conversationId,
                    messageId = intent.messageId](Result<model::ChatMessage> sent) {
            auto owner = service.lock();
            if (!owner) {
                // Without the service the outcome cannot be recorded, so even a confirmed action
                // is answered with an error. Its receipt stays as it was.
                promise.fail(sent ? APIError::internal() : sent.error());
                return;
            }
            auto& self = **owner;
            using State = model::MessageInteractionReceiptState;
            // Failures are recorded too. If this write fails, its error is the answer even when
            // the server confirmed the action, because a repeat could not be answered from the
            // receipt.
            auto recorded = self.store.finishInteraction(clientId, sent ? State::applied : State::failed);
            if (!recorded) {
                promise.fail(recorded.error());
            } else if (!sent) {
                promise.fail(sent.error());
            } else {
                // The message is read again from the store and presented; the value the connection
                // delivered serves only as the sign of success.
                promise.settle(self.presentedInteraction(scope, messageId));
            }
        });
    // `future` is a structured binding, which a plain return would not move implicitly.
    return std::move(future);
}

}  // namespace velkin::service

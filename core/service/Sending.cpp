// The send road. A repeated clientId is answered from the stored row; nothing is ever resent.

#include "core/service/Sending.h"

#include <cassert>

#include "core/irc/IRCWritePacer.h"
#include "core/ircext/IRCMultilinePlan.h"
#include "core/model/NetworkStatus.h"
#include "core/model/Validation.h"
#include "core/platform/Time.h"
#include "core/service/ConversationNames.h"
#include "core/service/SyncJournal.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

using model::ChatMessage;

const std::string notJoined = "The IRC channel is not joined.";
const std::string notConnected = "Connect this network before sending a message.";
const std::string closedWhileSending = "This conversation was closed while the message was being sent.";
const std::string clearedWhileSending = "This message's history was cleared while it was being sent.";

const std::string readOnlyStatus = "Network status is read-only. Choose a channel or person to send a message.";

// A peer is refused when any ordinary conversation shares her nickname, and her saved
// nickname must be one a server would send.
constexpr LineRules sendingRules{LineRules::ChannelSwitch::saved, LineRules::PeerSharing::ordinaryConversations,
                                 LineRules::PeerName::serverNickname};

// A written line becomes "submitted" only from "uncertain": a refusal seen before the write
// ended stands, and a row already moved on is not journalled twice.
bool writtenChanges(model::Delivery delivery) { return delivery == model::Delivery::uncertain; }

// The server's refusal fails an own line it has not refused already.
bool refusalChanges(model::Delivery delivery) {
    return delivery != model::Delivery::failed && delivery != model::Delivery::received;
}

APIError refusedSend(LineRefusal refusal, const NetworkRecord& network, const std::string& conversationId) {
    switch (refusal) {
    case LineRefusal::statusConversation:
        return APIError{400, readOnlyStatus};
    case LineRefusal::channelNotJoined:
        return APIError{503, notJoined};
    case LineRefusal::peerShared:
        return APIError{409, std::string(store::DirectConversation::ambiguousSentence)};
    case LineRefusal::peerNameInvalid:
        return model::Validation::serverNickname(network.directMessages.find(conversationId)->nickname).error();
    case LineRefusal::ownNickname:
        return APIError{409, "This saved nickname is now your own. Open a conversation with another nickname."};
    case LineRefusal::unknownConversation:
        break;
    }
    return APIError{409, "Unknown conversation. Refresh before sending or changing this channel."};
}

Status sendableText(const model::SendRequest& request) {
    if (request.multiline)
        TRY(ircext::IRCMultilinePlan::validateText(request.text));
    else
        TRY(model::Validation::messageText(request.text));
    if (request.replyToMessageId && *request.replyToMessageId < 1)
        return APIError{400, "Reply message IDs must be positive."};
    return {};
}

// A message's clientId must name no action, close command or closed private conversation.
Status unclaimedSendId(store::Store& store, const std::string& clientId) {
    if (TRY(store.hasInteraction(clientId))) return APIError{409, "This clientId already belongs to a message action."};
    if (TRY(store.closeReceipt(clientId))) return APIError{409, "This clientId already belongs to a close command."};
    auto receipt = TRY(store.directCommandReceipt(clientId));
    if (receipt && receipt->recipient.empty())
        return APIError{409,
                        "This message belongs to a closed private conversation. Start a new message to send again."};
    return {};
}

}  // namespace

// What the completion of one send needs once its write has settled.
struct Sending::PendingSend {
    std::string conversationId;
    std::string clientId;
    std::string storedText;
    std::optional<std::int64_t> replyToMessageId;
    std::int64_t messageId = 0;
    Promise<ChatMessage> promise;
};

Result<LineTarget> Sending::destination(const NetworkRecord& network, const std::string& conversationId) {
    auto target = ConversationIndex::lineTarget(network, conversationId, sendingRules);
    if (!target) return refusedSend(target.error(), network, conversationId);
    return std::move(*target);
}

// A send that passed every check: either a repeat, answered from its stored line, or a line
// to store and write to the connection.
struct Sending::CheckedSend {
    std::string clientId;
    std::string storedText;
    std::optional<ChatMessage> repeat;
    NetworkRecord* network = nullptr;
    LineTarget destination;
    std::optional<model::MessageReplyTarget> reply;
};

Result<Sending::CheckedSend> Sending::checkSend(const model::SendRequest& request) {
    const std::string& conversationId = request.conversationId;
    CheckedSend checked;
    auto place = conversations.find(conversationId);
    if (!place) return unknownConversation();
    checked.network = place->network;
    NetworkRecord& network = *checked.network;
    if (place->kind == ConversationKind::status) return APIError{400, readOnlyStatus};
    checked.clientId = TRY(exactUUID(request.clientId, "clientId must be a UUID."));
    TRY(sendableText(request));
    TRY(unclaimedSendId(store, checked.clientId));

    // What is stored: a services password never reaches history, devices or the journal.
    // The destination is not known yet for the comparison, so every services target is
    // redacted the same way before and after storing.
    std::optional<std::string> peer;
    if (const auto* direct = network.directMessages.find(conversationId)) peer = direct->nickname;
    checked.storedText = peer ? model::NetworkStatus::redactedServicesMessage(*peer, request.text) : request.text;

    auto existing = TRY(store.existing(checked.clientId, conversationId, checked.storedText, request.replyToMessageId));
    if (existing) {
        checked.repeat = TRY(context.presented(std::move(*existing), conversationId));
        return checked;
    }

    if (request.replyToMessageId) checked.reply = TRY(store.replyTarget(conversationId, *request.replyToMessageId));
    checked.destination = TRY(destination(network, conversationId));
    if (!request.multiline) TRY(model::Validation::message(request, checked.destination.wireTarget));
    if (network.state.status != ConnectionStatus::connected || !context.hasConnection(network))
        return APIError{503, notConnected};
    TRY(context.checkMessage(network, request.text, checked.destination.wireTarget, checked.reply,
                             request.multiline));
    return checked;
}

Future<ChatMessage> Sending::send(const model::SendRequest& request,
                                  const std::optional<store::DirectCommandReceipt>& directCommand,
                                  const std::optional<std::string>& principal) {
    assert(loop.isOnLoop());
    auto checked = checkSend(request);
    if (!checked) return makeReadyFuture<ChatMessage>(loop, std::move(checked.error()));
    if (checked->repeat) return makeReadyFuture<ChatMessage>(loop, std::move(*checked->repeat));
    const std::string& conversationId = request.conversationId;
    NetworkRecord& network = *checked->network;
    const LineTarget& target = checked->destination;
    const bool direct = target.kind == ConversationKind::direct;

    store::MessageAppend line{
        .scope = conversationId,
        .clientId = checked->clientId,
        .sender = context.ownNickname(network),
        .text = checked->storedText,
        .time = platform::formatMessageTime(loop.wallNow()),
        .outgoing = true,
        .delivery = model::Delivery::uncertain,
        .replyTarget = checked->reply,
        .mention = false,
        .countsUnread = false,
        .notificationEligible = false,
        .directCommandReceipt = directCommand,
    };
    // A stored line ends the device's typing here. A refused one leaves it: the device is
    // still composing, and nobody should see it stop.
    auto stored = context.storeLine(line, [&](const ChatMessage&) {
        if (principal) context.endTyping(network, *principal, conversationId);
        // Sending to the peer again clears the error of the last refused private line.
        if (direct && network.directMessages[target.position].error) {
            auto& peers = network.directMessages;
            peers.setError(target.position, std::nullopt);
            context.refreshDirectStates(network, {peers.fold(peers[target.position].nickname)});
            journal.metadataChanged();
        }
    });
    if (!stored) return makeReadyFuture<ChatMessage>(loop, std::move(stored.error()));

    auto [promise, future] = makePromise<ChatMessage>(loop);
    auto pending = std::make_shared<PendingSend>(PendingSend{conversationId, checked->clientId, checked->storedText,
                                                             request.replyToMessageId, stored->id, promise});
    MessageWrite write{
        .text = request.text,
        .conversationId = conversationId,
        .nickname = direct ? std::optional(target.wireTarget) : std::nullopt,
        .reply = checked->reply,
        .messageId = stored->id,
        .multiline = request.multiline,
        .paced = request.floodProtection,
    };
    // The line goes to the server only once a power cut would keep it: were it sent and
    // forgotten, it would go out again when the device asks once more with its client id.
    context.whenOnDisk([this, alive = std::weak_ptr(life), pending, write = std::move(write)](const Status& synced) {
        if (alive.expired()) return pending->promise.fail(APIError::internal()), void();
        context.inWriteTurn([this, alive, pending, write, synced] {
            if (alive.expired()) return pending->promise.fail(APIError::internal()), void();
            writeStored(pending, write, synced);
        });
    });
    return std::move(future);
}

void Sending::writeStored(const std::shared_ptr<PendingSend>& pending, MessageWrite write, const Status& synced) {
    // Nothing went out: the line is failed where it can still be marked so, and a repeat
    // answers it without writing.
    auto unsent = [&](APIError error) {
        (void)changeDelivery(pending->conversationId, pending->messageId, model::Delivery::failed, refusalChanges);
        pending->promise.fail(std::move(error));
    };
    if (!synced) return unsent(synced.error());
    // The network may have gone, or lost its connection, while the line was synced.
    auto place = conversations.find(pending->conversationId);
    if (!place) return pending->promise.fail(APIError{409, closedWhileSending}), void();
    NetworkRecord& network = *place->network;
    if (network.state.status != ConnectionStatus::connected || !context.hasConnection(network))
        return unsent(APIError{503, notConnected});
    writesUnrecorded.insert(pending->messageId);
    context.writeMessage(network, write)
        .onSettled([this, alive = std::weak_ptr(life), pending](Result<irc::MessageWriteOutcome> written) {
            if (alive.expired()) return pending->promise.fail(APIError::internal()), void();
            // Its delivery state is a write of its own.
            context.inWriteTurn([this, alive, pending, written = std::move(written)]() mutable {
                if (alive.expired()) return pending->promise.fail(APIError::internal()), void();
                writesUnrecorded.erase(pending->messageId);
                if (unconfirmedUnrecorded.erase(pending->messageId) && written &&
                    *written == irc::MessageWriteOutcome::written)
                    written = irc::MessageWriteOutcome::unconfirmed;
                pending->promise.settle(finishSend(*pending, std::move(written)));
            });
        });
}

Result<ChatMessage> Sending::storedSend(const PendingSend& pending) {
    if (!conversations.find(pending.conversationId)) return APIError{409, closedWhileSending};
    auto row = store.existing(pending.clientId, pending.conversationId, pending.storedText, pending.replyToMessageId);
    if (!row || !*row) return APIError{409, clearedWhileSending};
    return **row;
}

Result<ChatMessage> Sending::finishSend(const PendingSend& pending, Result<irc::MessageWriteOutcome> written) {
    if (written && *written == irc::MessageWriteOutcome::written) {
        if (auto row = storedSend(pending)) {
            // The server's refusal may come before the write is seen to end.
            auto recorded = changeDelivery(pending.conversationId, *row, model::Delivery::submitted, writtenChanges);
            if (recorded) return context.presented(std::move(*row), pending.conversationId);
            written = recorded.error();
        }
    }

    // Certain never to have gone out: failed, as a line whose connection went before its
    // write; a repeat answers it without writing.
    const bool neverWritten = written && (*written == irc::MessageWriteOutcome::neverWritten ||
                                          *written == irc::MessageWriteOutcome::queueFull);
    if (neverWritten) {
        TRY(changeDelivery(pending.conversationId, pending.messageId, model::Delivery::failed, refusalChanges));
        if (*written == irc::MessageWriteOutcome::queueFull)
            return APIError{429, std::string(irc::IRCWritePacer::fullText)};
        return APIError{503, notConnected};
    }
    auto row = TRY(storedSend(pending));
    // The store's failure to record it, or a write broken off inside the bouncer.
    if (!written) return written.error();
    // Only the server's refusal of the message counts as failed; any other outcome leaves
    // the row "uncertain" and a repeat answers it without sending again.
    if (*written == irc::MessageWriteOutcome::refusedByServer)
        TRY(changeDelivery(pending.conversationId, row, model::Delivery::failed, refusalChanges));
    return context.presented(std::move(row), pending.conversationId);
}

Status Sending::refusedByServer(const std::string& conversationId, std::int64_t messageId) {
    return changeDelivery(conversationId, messageId, model::Delivery::failed, refusalChanges);
}

Status Sending::echoedAfterRefusal(const std::string& conversationId, std::int64_t messageId) {
    return changeDelivery(conversationId, messageId, model::Delivery::submitted,
                          [](model::Delivery delivery) { return delivery == model::Delivery::failed; });
}

void Sending::unconfirmed(std::vector<irc::UnconfirmedMessage> messages, std::function<void(const APIError&)> failed) {
    context.inWriteTurn([this, alive = std::weak_ptr(life), messages = std::move(messages), failed = std::move(failed)] {
        if (alive.expired()) return;
        for (const auto& message : messages) {
            if (writesUnrecorded.contains(message.localMessageId))
                unconfirmedUnrecorded.insert(message.localMessageId);
            auto changed = changeDelivery(message.scope, message.localMessageId, model::Delivery::uncertain,
                                          [](model::Delivery delivery) { return delivery == model::Delivery::submitted; });
            if (!changed) return failed(changed.error());
        }
    });
}

Status Sending::changeDelivery(const std::string& conversationId, std::int64_t messageId, model::Delivery to,
                               bool (*changes)(model::Delivery)) {
    if (!conversations.find(conversationId)) return {};
    auto rows = TRY(store.historyMessages(conversationId, {messageId}));
    if (rows.empty()) return {};
    return changeDelivery(conversationId, rows.front(), to, changes);
}

Status Sending::changeDelivery(const std::string& conversationId, ChatMessage& row, model::Delivery to,
                               bool (*changes)(model::Delivery)) {
    if (!row.outgoing || !changes(row.delivery)) return {};
    TRY(store.setDelivery(row.id, to));
    row.delivery = to;
    journal.append(SyncJournal::Message{conversationId, row, std::nullopt});
    return {};
}

}  // namespace velkin::service

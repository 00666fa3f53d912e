// The send road. A repeated clientId is answered from the stored row; nothing is ever resent.

#include <algorithm>

#include "core/ircext/IRCMultilinePlan.h"
#include "core/model/NetworkStatus.h"
#include "core/model/Validation.h"
#include "core/platform/Time.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/ConversationNames.h"
#include "core/service/Sending.h"
#include "core/service/Typing.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

using model::ChatMessage;

const std::string notJoined = "The IRC channel is not joined.";
const std::string notConnected = "Connect this network before sending a message.";
const std::string closedWhileSending = "This conversation was closed while the message was being sent.";
const std::string clearedWhileSending = "This message's history was cleared while it was being sent.";

const std::string readOnlyStatus = "Network status is read-only. Choose a channel or person to send a message.";

bool connected(const NetworkState& state, bool hasClient) {
    return state.status == ConnectionStatus::connected && hasClient;
}

// A peer is refused when any ordinary conversation shares her nickname, and her saved
// nickname must be one a server would send.
constexpr LineRules sendingRules{LineRules::ChannelSwitch::saved, LineRules::PeerSharing::ordinaryConversations,
                                 LineRules::PeerName::serverNickname};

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

Future<ChatMessage> BouncerService::send(const model::SendRequest& request,
                                         const std::optional<store::DirectCommandReceipt>& directCommand,
                                         const std::optional<std::string>& principal) {
    return sending->send(request, directCommand, principal);
}

// What the completion of one send needs once its write has settled.
struct BouncerService::Sending::PendingSend {
    std::string conversationId;
    std::string clientId;
    std::string storedText;
    std::optional<std::int64_t> replyToMessageId;
    std::int64_t messageId = 0;
    Promise<ChatMessage> promise;
};

Result<BouncerService::Sending::MessageDestination> BouncerService::Sending::messageDestination(
    const Network& network, const std::string& conversationId) const {
    auto target = ConversationIndex::lineTarget(network, conversationId, sendingRules);
    if (!target) return refusedSend(target.error(), network, conversationId);
    if (target->kind == ConversationKind::direct) return MessageDestination{target->wireTarget, target->position};
    return MessageDestination{target->wireTarget, std::nullopt};
}

// A send that passed every check: either a repeat, answered from its stored line, or a line
// to store and write to the connection.
struct BouncerService::Sending::CheckedSend {
    std::string clientId;
    std::string storedText;
    std::optional<ChatMessage> repeat;
    Network* network = nullptr;
    irc::IRCClient* client = nullptr;
    MessageDestination destination;
    std::optional<model::MessageReplyTarget> reply;
};

Result<BouncerService::Sending::CheckedSend> BouncerService::Sending::checkSend(const model::SendRequest& request) {
    const std::string& conversationId = request.conversationId;
    CheckedSend checked;
    checked.network = TRY(service.conversationNetwork(conversationId));
    Network& network = *checked.network;
    if (conversationId == network.config.id) return APIError{400, readOnlyStatus};
    checked.clientId = TRY(exactUUID(request.clientId, "clientId must be a UUID."));
    TRY(sendableText(request));
    TRY(unclaimedSendId(service.store, checked.clientId));

    // What is stored: a services password never reaches history, devices or the journal.
    // The destination is not known yet for the comparison, so every services target is
    // redacted the same way before and after storing.
    std::optional<std::string> peer;
    if (const auto* direct = network.directMessages.find(conversationId)) peer = direct->nickname;
    checked.storedText = peer ? model::NetworkStatus::redactedServicesMessage(*peer, request.text) : request.text;

    auto existing =
        TRY(service.store.existing(checked.clientId, conversationId, checked.storedText, request.replyToMessageId));
    if (existing) {
        auto shown = TRY(service.presented({*existing}, conversationId, false));
        checked.repeat = std::move(shown.front());
        return checked;
    }

    if (request.replyToMessageId)
        checked.reply = TRY(service.store.replyTarget(conversationId, *request.replyToMessageId));
    checked.destination = TRY(messageDestination(network, conversationId));
    if (!request.multiline) {
        model::SendRequest fitted = request;
        TRY(model::Validation::message(fitted, checked.destination.target));
    }
    if (!connected(network.state, network.client != nullptr)) return APIError{503, notConnected};
    checked.client = network.client.get();
    TRY(checked.client->validateMessage(request.text, checked.destination.target, checked.reply, request.multiline));
    return checked;
}

Future<ChatMessage> BouncerService::Sending::send(const model::SendRequest& request,
                                                  const std::optional<store::DirectCommandReceipt>& directCommand,
                                                  const std::optional<std::string>& principal) {
    service.checkLoop();
    auto checked = checkSend(request);
    if (!checked) return makeReadyFuture<ChatMessage>(service.loop, std::move(checked.error()));
    if (checked->repeat) return makeReadyFuture<ChatMessage>(service.loop, std::move(*checked->repeat));
    const std::string& conversationId = request.conversationId;
    const std::string& clientId = checked->clientId;
    const std::string& storedText = checked->storedText;
    Network& network = *checked->network;
    irc::IRCClient& client = *checked->client;
    const auto& destination = checked->destination;
    const auto& reply = checked->reply;

    store::MessageAppend line{
        .scope = conversationId,
        .clientId = clientId,
        .sender = client.nick(),
        .text = storedText,
        .time = platform::formatMessageTime(service.loop.wallNow()),
        .outgoing = true,
        .delivery = model::Delivery::uncertain,
        .replyTarget = reply,
        .mention = false,
        .countsUnread = false,
        .notificationEligible = false,
        .directCommandReceipt = directCommand,
    };
    // A stored line ends the device's typing here. A refused one leaves it: the device is
    // still composing, and nobody should see it stop.
    auto stored = service.storeLine(line, [&](const ChatMessage&) {
        if (principal) service.typing->lineStored(network.config.id, *principal, conversationId);
        if (destination.directIndex && network.directMessages[*destination.directIndex].error) {
            auto& direct = network.directMessages;
            direct.setError(*destination.directIndex, std::nullopt);
            service.refreshDirectStates(network, {direct.fold(direct[*destination.directIndex].nickname)});
            service.journal->append(SyncJournal::Metadata{});
        }
    });
    if (!stored) return makeReadyFuture<ChatMessage>(service.loop, std::move(stored.error()));
    const std::int64_t messageId = stored->id;

    auto [promise, future] = makePromise<ChatMessage>(service.loop);
    auto pending = std::make_shared<PendingSend>(
        PendingSend{conversationId, clientId, storedText, request.replyToMessageId, messageId, promise});
    const std::optional<std::string> nickname =
        destination.directIndex ? std::optional(destination.target) : std::nullopt;
    WeakAnchor owner = service.anchor;
    client
        .sendMessage(request.text, conversationId, nickname, reply, messageId, request.multiline,
                     request.floodProtection)
        .onSettled([owner, pending](Result<irc::MessageWriteOutcome> written) {
            auto self = owner.lock();
            if (!self) return pending->promise.fail(APIError::internal()), void();
            (*self)->sending->completeSend(pending, std::move(written));
        });
    return std::move(future);
}

void BouncerService::Sending::completeSend(std::shared_ptr<PendingSend> pending,
                                           Result<irc::MessageWriteOutcome> written) {
    pending->promise.settle(finishSend(*pending, std::move(written)));
}

Result<ChatMessage> BouncerService::Sending::storedSend(const PendingSend& pending) {
    if (!service.selectedConversation(pending.conversationId)) return APIError{409, closedWhileSending};
    auto row =
        service.store.existing(pending.clientId, pending.conversationId, pending.storedText, pending.replyToMessageId);
    if (!row || !*row) return APIError{409, clearedWhileSending};
    return **row;
}

Result<ChatMessage> BouncerService::Sending::finishSend(const PendingSend& pending,
                                                       Result<irc::MessageWriteOutcome> written) {
    auto present = [&](ChatMessage message) -> Result<ChatMessage> {
        auto shown = TRY(service.presented({std::move(message)}, pending.conversationId, false));
        return std::move(shown.front());
    };
    auto record = [&](ChatMessage& message, model::Delivery delivery) -> Status {
        TRY(service.store.setDelivery(message.id, delivery));
        message.delivery = delivery;
        service.journal->append(SyncJournal::Message{pending.conversationId, message, std::nullopt});
        return {};
    };

    if (written && *written == irc::MessageWriteOutcome::written) {
        if (auto row = storedSend(pending)) {
            auto recorded = record(*row, model::Delivery::submitted);
            if (recorded) return present(std::move(*row));
            written = recorded.error();
        }
    }

    auto row = TRY(storedSend(pending));
    // The store's failure to record it, or a write broken off inside the bouncer.
    if (!written) return written.error();
    // Only the server's refusal of the message counts as failed; any other outcome leaves
    // the row "uncertain" and a repeat answers it without sending again.
    if (*written == irc::MessageWriteOutcome::refusedByServer)
        TRY(record(row, model::Delivery::failed));
    return present(std::move(row));
}

}  // namespace velkin::service

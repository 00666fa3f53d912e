// The send road: a device's message is checked, stored "uncertain" before anything reaches
// the server, written once, and then marked "submitted" (written) or "failed" (refused by
// the server). A repeated clientId is answered from the stored row; nothing is ever resent.

#include <algorithm>

#include "core/ircext/IRCMultilinePlan.h"
#include "core/model/IRCFormatting.h"
#include "core/model/NetworkStatus.h"
#include "core/model/Validation.h"
#include "core/platform/Crypto.h"
#include "core/platform/Time.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

using model::ChatMessage;

const std::string notJoined = "The IRC channel is not joined.";
const std::string notConnected = "Connect this network before sending a message.";
const std::string closedWhileSending = "This conversation was closed while the message was being sent.";
const std::string clearedWhileSending = "This message's history was cleared while it was being sent.";

const std::string readOnlyStatus = "Network status is read-only. Choose a channel or person to send a message.";

// The send path needs both halves: checkSend dereferences network.client right after this test, so
// a connected status without a client object must be refused as well.
bool connected(const NetworkState& state, bool hasClient) {
    return state.status == ConnectionStatus::connected && hasClient;
}

// The lowercase form is what gets stored and looked up, so a repeat that spells the same UUID in
// capitals still finds its first row.
Result<std::string> sendClientId(std::string_view text) {
    auto uuid = platform::UUID::parse(text);
    if (!uuid) return APIError{400, "clientId must be a UUID."};
    return uuid->lowercase();
}

// Checks what can be judged from the request alone. Whether the text fits its destination is
// checked later in checkSend, once the target is known.
Status sendableText(const model::SendRequest& request) {
    if (request.multiline)
        TRY(ircext::IRCMultilinePlan::validateText(request.text));
    else
        TRY(model::Validation::messageText(request.text));
    // Zero and negative IDs stop here with a 400, so the store is asked for a reply target from 1
    // upwards.
    if (request.replyToMessageId && *request.replyToMessageId < 1)
        return APIError{400, "Reply message IDs must be positive."};
    return {};
}

// A message's clientId must name no action, close command or closed private conversation.
Status unclaimedSendId(store::Store& store, const std::string& clientId) {
    if (TRY(store.hasInteraction(clientId))) return APIError{409, "This clientId already belongs to a message action."};
    if (TRY(store.closeReceipt(clientId))) return APIError{409, "This clientId already belongs to a close command."};
    auto receipt = TRY(store.directCommandReceipt(clientId));
    // An empty recipient is the mark of a closed private conversation. A receipt that still names
    // its recipient passes, and the send goes on.
    if (receipt && receipt->recipient.empty())
        return APIError{409,
                        "This message belongs to a closed private conversation. Start a new message to send again."};
    return {};
}

}  // namespace

// What the completion of one send needs once its write has settled.
struct BouncerService::PendingSend {
    std::string conversationId;
    std::string clientId;
    // The text as stored, after any redaction. storedSend looks the row up with it, and the text
    // of the request could fail to match.
    std::string storedText;
    std::optional<std::int64_t> replyToMessageId;
    std::int64_t messageId = 0;
    // A copy of the promise whose future send() returned. The write's completion settles it,
    // either through completeSend or with an internal error when the service is gone.
    Promise<ChatMessage> promise;
};

// Turns a conversation ID into the name to write to. The ID is tried as the network's own status,
// then as a private conversation, then as a channel; directIndex is set for a private conversation
// alone.
Result<BouncerService::MessageDestination> BouncerService::messageDestination(
    const Network& network, const std::string& conversationId) const {
    if (conversationId == network.config.id) return APIError{400, readOnlyStatus};

    const auto& direct = network.directMessages;
    if (auto position = direct.position(conversationId)) {
        const auto* found = &direct[*position];
        const APIError ambiguous{
            409, "Multiple saved conversations match this nickname. Sending is blocked to preserve separate histories."};
        // The one expected match is this conversation itself. If two saved conversations fit the
        // nickname, the size is 2 and the send is refused, because a reply could not be filed
        // under one of them with certainty.
        if (found->collisionInbox || matchingDirect(network, found->nickname).size() != 1) return ambiguous;
        // The peer's name came from the server, which enforces its own length.
        TRY(model::Validation::serverNickname(found->nickname));
        // Both names are folded with the network's own case mapping, so a difference in letter
        // case alone does not hide that the peer's name is now ours.
        if (model::ircFold(found->nickname, network.mapping) == model::ircFold(network.state.nick, network.mapping))
            return APIError{409, "This saved nickname is now your own. Open a conversation with another nickname."};
        return MessageDestination{found->nickname, *position};
    }

    auto position = TRY(conversation(conversationId));
    const auto& owner = *position.network;
    // One index serves both the configured channels and their live state, so the two lists must
    // keep the same order and length. A channel must be enabled and joined as well; an enabled one
    // still waiting to join answers 503.
    if (!owner.config.channels[position.index].enabled ||
        owner.state.channels[position.index].status != MembershipStatus::joined)
        return APIError{503, notJoined};
    return MessageDestination{owner.config.channels[position.index].name, std::nullopt};
}

// A send that passed every check: either a repeat, answered from its stored line, or a line
// to store and write to the connection.
struct BouncerService::CheckedSend {
    std::string clientId;
    std::string storedText;
    // When this is set, checkSend returned early: client is null and destination and reply are
    // unfilled. A caller must look here before using them.
    std::optional<ChatMessage> repeat;
    // Borrowed from the service, as is the client below. send() uses both within the same call and
    // does not keep them for the completion.
    Network* network = nullptr;
    irc::IRCClient* client = nullptr;
    MessageDestination destination;
    std::optional<model::MessageReplyTarget> reply;
};

// Runs every check before anything is stored or written. The order matters: a repeat is recognised
// before the reply, membership and connection checks, so it can be answered even after the channel
// was left or the connection dropped.
Result<BouncerService::CheckedSend> BouncerService::checkSend(const model::SendRequest& request) {
    const std::string& conversationId = request.conversationId;
    CheckedSend checked;
    checked.network = TRY(conversationNetwork(conversationId));
    Network& network = *checked.network;
    if (conversationId == network.config.id) return APIError{400, readOnlyStatus};
    checked.clientId = TRY(sendClientId(request.clientId));
    TRY(sendableText(request));
    TRY(unclaimedSendId(store, checked.clientId));

    // What is stored: a services password never reaches history, devices or the journal.
    // The destination is not known yet for the comparison, so every services target is
    // redacted the same way before and after storing.
    std::optional<std::string> peer;
    if (const auto* direct = network.directMessages.find(conversationId)) peer = direct->nickname;
    checked.storedText = peer ? model::NetworkStatus::redactedServicesMessage(*peer, request.text) : request.text;

    // The lookup gets the redacted text because that is what the row holds. Asking with
    // request.text would make the repeat of a redacted message look like a different one.
    auto existing = TRY(store.existing(checked.clientId, conversationId, checked.storedText, request.replyToMessageId));
    if (existing) {
        auto shown = TRY(presented({*existing}, conversationId, false));
        checked.repeat = std::move(shown.front());
        return checked;
    }

    if (request.replyToMessageId) checked.reply = TRY(store.replyTarget(conversationId, *request.replyToMessageId));
    checked.destination = TRY(messageDestination(network, conversationId));
    // The check works on a copy, so the text written later is still the one in the request.
    // Multiline text skips it and is left to the client's validateMessage below.
    if (!request.multiline) {
        model::SendRequest fitted = request;
        TRY(model::Validation::message(fitted, checked.destination.target));
    }
    if (!connected(network.state, network.client != nullptr)) return APIError{503, notConnected};
    checked.client = network.client.get();
    // The client judges the text as it will be written, not the redacted form. This comes before
    // storing, so a message it refuses leaves no row behind.
    TRY(checked.client->validateMessage(request.text, checked.destination.target, checked.reply, request.multiline));
    return checked;
}

// Checks, stores, journals and writes one message within a single call on the loop. The returned
// future settles once the write has ended, or holds its answer from the start for a refused or
// repeated send.
Future<ChatMessage> BouncerService::send(const model::SendRequest& request,
                                         const std::optional<store::DirectCommandReceipt>& directCommand,
                                         const std::optional<std::string>& principal) {
    checkLoop();
    auto checked = checkSend(request);
    if (!checked) return makeReadyFuture<ChatMessage>(loop, std::move(checked.error()));
    if (checked->repeat) return makeReadyFuture<ChatMessage>(loop, std::move(*checked->repeat));
    const std::string& conversationId = request.conversationId;
    const std::string& clientId = checked->clientId;
    const std::string& storedText = checked->storedText;
    Network& network = *checked->network;
    irc::IRCClient& client = *checked->client;
    const auto& destination = checked->destination;
    const auto& reply = checked->reply;

    // The row starts as uncertain, so if the process ends between storing and the write's result,
    // history does not claim a delivery nobody confirmed. finishSend moves it on from there.
    store::MessageAppend line{
        .scope = conversationId,
        .clientId = clientId,
        .sender = client.nick(),
        .text = storedText,
        .time = platform::formatMessageTime(loop.wallNow()),
        .outgoing = true,
        .delivery = model::Delivery::uncertain,
        .replyTarget = reply,
        .mention = false,
        .countsUnread = false,
        .notificationEligible = false,
        .directCommandReceipt = directCommand,
    };
    // Storing has to come before sendMessage. If it fails, the call ends here and nothing reaches
    // the server.
    auto stored = store.appendMessage(line);
    if (!stored) return makeReadyFuture<ChatMessage>(loop, std::move(stored.error()));

    // Built from the same values as the stored line, plus the ID the store assigned, so devices
    // get the message without the row being read back.
    ChatMessage message;
    message.id = stored->id;
    message.clientId = clientId;
    message.sender = line.sender;
    message.text = storedText;
    message.time = line.time;
    message.outgoing = true;
    message.delivery = model::Delivery::uncertain;
    if (reply) message.reply = model::MessageReply::quoting(reply->messageId, reply->sender, reply->text);
    message.formatting = model::IRCFormatting::parse(storedText, model::IRCFormatting::Preformatted::no,
                                                     model::IRCFormatting::Prepared::no);

    // A stored line ends the device's typing here. A refused one leaves it: the device is
    // still composing, and nobody should see it stop.
    if (principal && network.typing) network.typing->clearPrincipal(*principal, conversationId);
    // A new send to a private conversation clears the error left on it. The views are refreshed
    // before the metadata entry is journalled, so that devices are told of a state already brought
    // up to date.
    if (destination.directIndex && network.directMessages[*destination.directIndex].error) {
        auto& direct = network.directMessages;
        direct.setError(*destination.directIndex, std::nullopt);
        refreshDirectStates(network, {direct.fold(direct[*destination.directIndex].nickname)});
        journal->append(SyncJournal::Metadata{});
    }
    journal->append(SyncJournal::Message{conversationId, message, journalReadState(conversationId)});

    auto [promise, future] = makePromise<ChatMessage>(loop);
    auto pending = std::make_shared<PendingSend>(PendingSend{conversationId, clientId, storedText,
                                                             request.replyToMessageId, message.id, promise});
    // Set for a private conversation and empty for a channel.
    const std::optional<std::string> nickname =
        destination.directIndex ? std::optional(destination.target) : std::nullopt;
    WeakAnchor service = anchor;
    // The server gets request.text while history holds storedText. For a services message with a
    // password the two differ on purpose: the service needs the password, the history must not
    // keep it.
    client
        .sendMessage(request.text, conversationId, nickname, reply, message.id, request.multiline,
                     request.floodProtection)
        .onSettled([service, pending](Status written) {
            // The write may settle after the service is gone. The promise is then failed here, so
            // the caller is not left waiting.
            auto self = service.lock();
            if (!self) return pending->promise.fail(APIError::internal()), void();
            (*self)->completeSend(pending, std::move(written));
        });
    return std::move(future);
}

void BouncerService::completeSend(std::shared_ptr<PendingSend> pending, Status written) {
    pending->promise.settle(finishSend(*pending, std::move(written)));
}

// Reads the row again after the write, since the conversation may have been closed or its history
// cleared meanwhile. The conversation is checked first, so that a closed one gets its own message.
Result<ChatMessage> BouncerService::storedSend(const PendingSend& pending) {
    if (!selectedConversation(pending.conversationId)) return APIError{409, closedWhileSending};
    auto row = store.existing(pending.clientId, pending.conversationId, pending.storedText, pending.replyToMessageId);
    if (!row || !*row) return APIError{409, clearedWhileSending};
    return **row;
}

// Turns the write's outcome into the answer. A success marks the row submitted, a 422 marks it
// failed, a 500 is returned as an error, and another status such as 503 returns the row still
// marked uncertain.
Result<ChatMessage> BouncerService::finishSend(const PendingSend& pending, Status written) {
    auto present = [&](ChatMessage message) -> Result<ChatMessage> {
        auto shown = TRY(presented({std::move(message)}, pending.conversationId, false));
        return std::move(shown.front());
    };
    // The store is changed before the message and the journal, so a failed update is not announced
    // to devices. The entry has no read state, as a new delivery mark does not alter what was
    // read.
    auto record = [&](ChatMessage& message, model::Delivery delivery) -> Status {
        TRY(store.setDelivery(message.id, delivery));
        message.delivery = delivery;
        journal->append(SyncJournal::Message{pending.conversationId, message, std::nullopt});
        return {};
    };

    if (written) {
        auto row = storedSend(pending);
        if (row) {
            auto recorded = record(*row, model::Delivery::submitted);
            if (recorded) return present(std::move(*row));
            // A success that could not be recorded is handled as an error from here on. If
            // recording failed with 500, for example, the check below returns that 500 although
            // the line was written.
            written = recorded;
        } else {
            written = row.error();
        }
    }

    // Read afresh, so the answer carries the delivery mark the store holds. A conversation closed
    // or cleared meanwhile ends here with its 409.
    auto row = TRY(storedSend(pending));
    const APIError& error = written.error();
    if (error.status == 500) return error;
    // Only the server's refusal of the message counts as failed; any other outcome leaves
    // the row "uncertain" and a repeat answers it without sending again.
    if (error.status == 422)
        TRY(record(row, model::Delivery::failed));
    return present(std::move(row));
}

}  // namespace velkin::service

// Slash commands that send a chat line: "/me", "/slap" and "//" into the conversation on
// screen, and "/msg", which opens a private conversation and keeps a receipt so that a
// repeated request is answered from what was sent.

#include "core/model/NetworkStatus.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

// Shared by two refusals in directCommand: the repeat differs from its receipt, or the store finds
// no message to go with the receipt.
const APIError otherDirectCommand{409, "This clientId already belongs to a different private-message command."};

}  // namespace

// The message goes through the ordinary send under the caller's clientId, with no command receipt;
// the result carries the message alone, without a state.
Future<CommandResult> BouncerService::messageCommand(const CommandRequest& request, const std::string& clientId,
                                                     const std::string& text) {
    if (!request.conversationId)
        return makeReadyFuture<CommandResult>(loop, APIError{400, "Choose a conversation before sending a message."});
    model::SendRequest send{.clientId = clientId, .conversationId = *request.conversationId, .text = text};
    return this->send(send).then([](model::ChatMessage message) { return CommandResult{.message = std::move(message)}; });
}

// A clientId with a receipt is answered from the store and nothing is sent again. Without one, a
// command lacking text only opens the conversation, and one with text sends it together with a new
// receipt.
Future<CommandResult> BouncerService::directCommand(Network& network, const std::string& clientId,
                                                    const model::ClientCommand::Direct& direct) {
    auto refuse = [this](APIError error) { return makeReadyFuture<CommandResult>(loop, std::move(error)); };
    auto receipt = store.directCommandReceipt(clientId);
    if (!receipt) return refuse(receipt.error());

    // Settled before directConversation is reached, so a repeat neither opens a conversation nor
    // sends a second line.
    if (*receipt) {
        const auto& earlier = **receipt;
        // An empty recipient marks a closed conversation. It is tested first because the nickname
        // comparison below would otherwise refuse with the wrong reason.
        if (earlier.recipient.empty())
            return refuse(APIError{409, "This private conversation was closed. Start a new message to send again."});
        // The receipt keeps a services password redacted, as the stored line does; the
        // repeat is compared in that form.
        if (earlier.networkId != network.config.id || !direct.text ||
            model::NetworkStatus::redactedServicesMessage(direct.nickname, *direct.text) != earlier.text ||
            model::ircFold(direct.nickname, earlier.mapping) != model::ircFold(earlier.recipient, earlier.mapping))
            return refuse(otherDirectCommand);
        auto existing = store.existing(clientId, earlier.conversationId, earlier.text, std::nullopt);
        if (!existing) return refuse(existing.error());
        if (!*existing) return refuse(otherDirectCommand);
        // One message goes in, and front() below relies on one coming back.
        auto shown = presented({**existing}, earlier.conversationId, false);
        if (!shown) return refuse(shown.error());
        auto state = this->state(earlier.conversationId);
        if (!state) return refuse(state.error());
        return makeReadyFuture<CommandResult>(
            loop, CommandResult{.state = std::move(*state), .message = std::move(shown->front())});
    }

    // A clientId without a receipt may still belong to an ordinary message. Checking here, before
    // the conversation is opened, means a refusal opens nothing.
    if (direct.text) {
        auto message = store.hasMessage(clientId);
        if (!message) return refuse(message.error());
        if (*message)
            return refuse(
                APIError{409, "This clientId already belongs to a message sent outside this private-message command."});
    }
    auto conversation = directConversation(network, direct.nickname, Incoming::no);
    if (!conversation) return refuse(conversation.error());
    const std::string conversationId = conversation->id;
    // Opening alone leaves no receipt, so a repeat of it comes through here again.
    if (!direct.text) {
        auto state = this->state(conversationId);
        if (!state) return refuse(state.error());
        return makeReadyFuture<CommandResult>(loop, CommandResult{.state = std::move(*state)});
    }

    // A repeat folds both nicknames with the mapping kept here, not the network's current one.
    // After "/msg Bob hi", a repeat to "bob" with "hi" matches, while "hi!" is refused.
    store::DirectCommandReceipt made{
        .clientId = clientId,
        .networkId = network.config.id,
        .recipient = direct.nickname,
        .mapping = network.mapping,
        .text = model::NetworkStatus::redactedServicesMessage(direct.nickname, *direct.text),
        .conversationId = conversationId,
    };
    // The send carries the text as typed; only the receipt holds the redacted form.
    model::SendRequest send{.clientId = clientId, .conversationId = conversationId, .text = *direct.text};
    // The send may finish after the service is gone, so the continuation holds a weak anchor and
    // reads the state only once it has locked it.
    WeakAnchor service = anchor;
    return this->send(send, made).then([service, conversationId](model::ChatMessage message) -> Result<CommandResult> {
        auto alive = service.lock();
        if (!alive) return APIError::internal();
        auto state = TRY((*alive)->state(conversationId));
        return CommandResult{.state = std::move(state), .message = std::move(message)};
    });
}

}  // namespace velkin::service

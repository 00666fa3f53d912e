// Slash commands that send a chat line: "/me", "/slap" and "//" into the conversation on
// screen, and "/msg", which opens a private conversation and keeps a receipt so that a
// repeated request is answered from what was sent.

#include "core/model/NetworkStatus.h"
#include "core/model/SendRequest.h"
#include "core/service/SlashCommands.h"
#include "core/store/Store.h"

namespace velkin::service {

namespace {

// Both senders end in the context's send, whose settled message becomes the answer. A private
// message first passes checkDirectCommand, which looks for a receipt under the client id before it
// opens a conversation; a repeat, or a command without text, gets its answer there and sends
// nothing. Otherwise directCommand hands a new receipt over together with the line, so that a
// later request with the same id can be answered from it.
const APIError otherDirectCommand{409, "This clientId already belongs to a different private-message command."};

}  // namespace

Future<CommandAnswer> SlashCommands::messageCommand(const CommandRequest& request, const std::string& clientId,
                                                    const std::string& text) {
    if (!request.conversationId)
        return makeReadyFuture<CommandAnswer>(loop,
                                              APIError{400, "Choose a conversation before sending a message."});
    model::SendRequest send{.clientId = clientId, .conversationId = *request.conversationId, .text = text};
    return context.send(send, std::nullopt).then([](model::ChatMessage message) {
        return CommandAnswer{.message = std::move(message)};
    });
}

// A "/msg" that passed its checks: the conversation it opened, and its answer when it sends
// nothing (a repeat, or no text).
struct SlashCommands::CheckedDirect {
    std::string conversationId;
    std::optional<CommandAnswer> answer;
};

Result<SlashCommands::CheckedDirect> SlashCommands::checkDirectCommand(
    const NetworkRecord& network, const std::string& clientId, const model::ClientCommand::Direct& direct) {
    // The receipt is looked up before hasMessage because a repeat's id also names the message it
    // stored; in the other order every repeat would be refused as a message sent elsewhere.
    if (auto receipt = TRY(store.directCommandReceipt(clientId))) {
        // Nicknames are folded under the mapping kept in the receipt, not the network's present
        // one, so a repeat still compares as it did when sent: "Bob" and "bob" match, "Bob" and
        // "Rob" do not. A repeat without text counts as a different command.
        const auto& earlier = *receipt;
        // An empty recipient marks a closed conversation. It is tested first, since the comparison
        // below would otherwise report a different command.
        if (earlier.recipient.empty())
            return APIError{409, "This private conversation was closed. Start a new message to send again."};
        // The receipt keeps a services password redacted, as the stored line does; the
        // repeat is compared in that form.
        if (earlier.networkId != network.config.id || !direct.text ||
            model::NetworkStatus::redactedServicesMessage(direct.nickname, *direct.text) != earlier.text ||
            model::ircFold(direct.nickname, earlier.mapping) != model::ircFold(earlier.recipient, earlier.mapping))
            return otherDirectCommand;
        auto existing = TRY(store.existing(clientId, earlier.conversationId, earlier.text, std::nullopt));
        if (!existing) return otherDirectCommand;
        auto shown = TRY(context.presented(std::move(*existing), earlier.conversationId));
        return CheckedDirect{earlier.conversationId,
                             CommandAnswer{.snapshot = CommandAnswer::Snapshot{earlier.conversationId},
                                           .message = std::move(shown)}};
    }

    // Only a command with text stores a message under its id, so only that one needs the id free.
    // Checking before openDirect keeps a refused command from opening a conversation.
    if (direct.text && TRY(store.hasMessage(clientId)))
        return APIError{409, "This clientId already belongs to a message sent outside this private-message command."};
    auto conversationId = TRY(context.openDirect(network.config.id, direct.nickname));
    // An answer left empty tells directCommand that there is still a line to send.
    CheckedDirect checked{conversationId, std::nullopt};
    if (!direct.text) checked.answer = CommandAnswer{.snapshot = CommandAnswer::Snapshot{conversationId}};
    return checked;
}

Future<CommandAnswer> SlashCommands::directCommand(const NetworkRecord& network, const std::string& clientId,
                                                   const model::ClientCommand::Direct& direct) {
    auto checked = checkDirectCommand(network, clientId, direct);
    if (!checked) return makeReadyFuture<CommandAnswer>(loop, std::move(checked.error()));
    if (checked->answer) return makeReadyFuture<CommandAnswer>(loop, std::move(*checked->answer));
    const std::string conversationId = checked->conversationId;

    // Text is present here, because a command without it was already answered. The receipt takes
    // the redacted form, while the request below carries the text as typed.
    store::DirectCommandReceipt made{
        .clientId = clientId,
        .networkId = network.config.id,
        .recipient = direct.nickname,
        .mapping = network.mapping,
        .text = model::NetworkStatus::redactedServicesMessage(direct.nickname, *direct.text),
        .conversationId = conversationId,
    };
    model::SendRequest send{.clientId = clientId, .conversationId = conversationId, .text = *direct.text};
    std::weak_ptr<SlashCommands*> owner = anchor;
    return context.send(send, made).then([owner, conversationId](model::ChatMessage message) -> Result<CommandAnswer> {
        if (owner.expired()) return APIError::internal();
        return CommandAnswer{.snapshot = CommandAnswer::Snapshot{conversationId}, .message = std::move(message)};
    });
}

}  // namespace velkin::service

// Saved connect commands, run one at a time by the connection after registration. A
// private message is written straight to the connection (services bots such as NickServ
// are its usual target); everything else runs as the slash command it spells.

#include <cassert>

#include "core/irc/IRCClient.h"
#include "core/model/ConnectCommand.h"
#include "core/model/MessageReply.h"
#include "core/platform/Crypto.h"
#include "core/service/SlashCommands.h"

namespace velkin::service {

namespace {

constexpr std::string_view networkNotConnected = "The IRC network is not connected.";

}  // namespace

Future<void> SlashCommands::runConnectCommand(const std::string& text, const NetworkRecord& network,
                                              ConnectionID asking) {
    assert(loop.isOnLoop());
    if (context.connection(network.config.id) != asking)
        return makeReadyFuture<void>(loop, APIError{409, "The network connection changed."});
    auto line = connectCommandLine(text, network);
    if (!line) return makeReadyFuture<void>(loop, std::move(line.error()));
    // Not stored in history: the line may carry a password for a services bot.
    if (*line)
        return context.write(network.config.id, std::move(**line)).then([](LineWriteOutcome outcome) -> Status {
            return lineWritten(outcome, {.unconfirmed = irc::IRCClient::rawDeliveryUnconfirmedText,
                                         .unconnected = networkNotConnected});
        });

    CommandRequest request{
        .networkId = network.config.id,
        .conversationId = std::nullopt,
        // A fresh id each run: a connect command is never answered from an earlier result.
        .clientId = platform::UUID::random().lowercase(),
        .text = text.starts_with('/') ? text : "/" + text,
    };
    // Run by the connection's own timer, outside any request's turn: it takes one, as a
    // device's command does.
    auto [promise, future] = makePromise<void>(loop);
    std::weak_ptr<SlashCommands*> owner = anchor;
    context.inWriteTurn([owner, promise, request = std::move(request)] {
        auto alive = owner.lock();
        if (!alive) {
            promise.fail(APIError::internal());
            return;
        }
        (*alive)->command(request).onSettled([promise](Result<CommandAnswer> answered) {
            if (answered)
                promise.resolve();
            else
                promise.fail(std::move(answered.error()));
        });
    });
    return std::move(future);
}

Result<std::optional<std::string>> SlashCommands::connectCommandLine(const std::string& text,
                                                                     const NetworkRecord& network) const {
    // The parser's own sentence would speak of a slash command the user did not type now.
    auto parsed = model::ConnectCommand::parse(text);
    if (!parsed) return APIError{400, "The saved connect command is invalid."};
    const auto* direct = parsed->as<model::ClientCommand::Direct>();
    if (!direct || !direct->text) return std::nullopt;
    if (!context.registered(network.config.id)) return APIError{503, std::string(networkNotConnected)};
    return TRY(model::MessageReplies::line(*direct->text, direct->nickname, std::nullopt,
                                           context.replyTagsSupported(network.config.id) ? model::MessageReplies::TagSupport::yes
                                                                               : model::MessageReplies::TagSupport::no));
}

}  // namespace velkin::service

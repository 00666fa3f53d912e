// Saved connect commands, run one at a time by the connection after registration. A
// private message is written straight to the connection (services bots such as NickServ
// are its usual target); everything else runs as the slash command it spells.

#include "core/model/ConnectCommand.h"
#include "core/model/MessageReply.h"
#include "core/platform/Crypto.h"
#include "core/service/SlashCommands.h"

namespace velkin::service {

namespace {

// The line a saved private message writes, or none for a command run as the slash command it
// spells.
Result<std::optional<std::string>> connectCommandLine(const std::string& text, const irc::IRCClient& client) {
    // The parser's own sentence would speak of a slash command the user did not type now.
    auto parsed = model::ConnectCommand::parse(text);
    if (!parsed) return APIError{400, "The saved connect command is invalid."};
    const auto* direct = parsed->as<model::ClientCommand::Direct>();
    if (!direct || !direct->text) return std::nullopt;
    if (!client.enabled() || !client.registered() || !client.connected())
        return APIError{503, "The IRC network is not connected."};
    return TRY(model::MessageReplies::line(
        *direct->text, direct->nickname, std::nullopt,
        client.replyTagsSupported() ? model::MessageReplies::TagSupport::yes : model::MessageReplies::TagSupport::no));
}

}  // namespace

Future<void> BouncerService::SlashCommands::runConnectCommand(const std::string& text, Network& network,
                                                              irc::IRCClient& client) {
    service.checkLoop();
    if (network.client.get() != &client)
        return makeReadyFuture<void>(service.loop, APIError{409, "The network connection changed."});
    auto line = connectCommandLine(text, client);
    if (!line) return makeReadyFuture<void>(service.loop, std::move(line.error()));
    // Not stored in history: the line may carry a password for a services bot.
    if (*line) return client.write(std::move(**line));

    CommandRequest request{
        .networkId = network.config.id,
        .conversationId = std::nullopt,
        // A fresh id each run: a connect command is never answered from an earlier result.
        .clientId = platform::UUID::random().lowercase(),
        .text = text.starts_with('/') ? text : "/" + text,
    };
    return command(request).then([](CommandResult) {});
}

}  // namespace velkin::service

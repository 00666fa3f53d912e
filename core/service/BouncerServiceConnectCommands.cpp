// Saved connect commands, run one at a time by the connection after registration. A
// private message is written straight to the connection (services bots such as NickServ
// are its usual target); everything else runs as the slash command it spells.

#include "core/model/ConnectCommand.h"
#include "core/model/MessageReply.h"
#include "core/platform/Crypto.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"

namespace velkin::service {

Future<void> BouncerService::runConnectCommand(const std::string& text, Network& network, irc::IRCClient& client) {
    checkLoop();
    auto refuse = [this](APIError error) { return makeReadyFuture<void>(loop, std::move(error)); };
    if (network.client.get() != &client) return refuse(APIError{409, "The network connection changed."});
    // The parser's own sentence would speak of a slash command the user did not type now.
    auto parsed = model::ConnectCommand::parse(text);
    if (!parsed) return refuse(APIError{400, "The saved connect command is invalid."});

    if (const auto* direct = parsed->as<model::ClientCommand::Direct>(); direct && direct->text) {
        if (!client.enabled() || !client.registered() || !client.connected())
            return refuse(APIError{503, "The IRC network is not connected."});
        auto line = model::MessageReplies::line(
            *direct->text, direct->nickname, std::nullopt,
            client.replyTagsSupported() ? model::MessageReplies::TagSupport::yes : model::MessageReplies::TagSupport::no);
        if (!line) return refuse(line.error());
        // Not stored in history: the line may carry a password for a services bot.
        return client.write(std::move(*line));
    }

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

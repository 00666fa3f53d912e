#include "core/channels/ChannelRequests.h"
#include "core/irc/IRCClient.h"
#include "core/model/MessageReply.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/ConnectCommand.h"

namespace velkin::service {

namespace {

bool usable(const irc::IRCClient& client) { return client.enabled() && client.registered() && client.connected(); }

}  // namespace

Future<void> BouncerService::runConnectCommand(const std::string& text, Network& network, irc::IRCClient& client) {
    checkLoop();
    auto failed = [this](APIError error) { return makeReadyFuture<void>(loop, std::move(error)); };
    if (network.client.get() != &client) return failed(APIError{409, "The network connection changed."});
    // The parser's own sentence speaks of typing a command, which the user did not do here.
    auto parsed = ConnectCommand::parse(text);
    if (!parsed) return failed(APIError{400, "The saved connect command is invalid."});

    if (const auto* direct = parsed->as<ClientCommand::Direct>(); direct && direct->text) {
        if (!usable(client)) return failed(APIError{503, "The IRC network is not connected."});
        auto line = model::MessageReplies::line(*direct->text, direct->nickname, std::nullopt,
                                                client.replyTagsSupported() ? model::MessageReplies::TagSupport::yes
                                                                            : model::MessageReplies::TagSupport::no);
        if (!line) return failed(line.error());
        // Not stored: the connection drops the server's echo of it.
        return client.write(std::move(*line));
    }
    if (const auto* raw = parsed->as<ClientCommand::Raw>()) {
        if (!usable(client)) return failed(APIError{503, "Connect this network before sending an IRC command."});
        return client.write(raw->line);
    }
    if (const auto* join = parsed->as<ClientCommand::Join>(); join && join->channel) {
        auto joined = this->join(channels::JoinRequest{network.config.id, *join->channel, join->password});
        if (!joined) return failed(joined.error());
        return makeReadyFuture<void>(loop, Status{});
    }
    // Leaving, nickname changes and lookups need the slash-command road of devices, which
    // this bouncer does not run yet; the connection reports the command as not completed.
    return failed(APIError{501, "This connect command is not supported by this bouncer yet."});
}

}  // namespace velkin::service

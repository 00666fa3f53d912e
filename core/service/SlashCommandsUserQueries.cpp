// Slash commands answered by the network's connection on the user's behalf: CTCP queries,
// nickname changes (the saved nickname follows a confirmed one) and WHOIS lookups.

#include "core/irc/IRCClient.h"
#include "core/service/SlashCommands.h"

namespace velkin::service {

namespace {

const APIError connectionChangedError{409, "The network connection changed. Refresh before trying again."};

}  // namespace

Future<CommandResult> SlashCommands::ctcpCommand(NetworkRecord& network, const std::string& clientId,
                                                 const model::ClientCommand::CTCP& ctcp) {
    auto refuse = [this](APIError error) { return makeReadyFuture<CommandResult>(loop, std::move(error)); };
    if (auto free = unrecordedCommandId(clientId); !free) return refuse(free.error());
    if (!(context.connection(network) && network.state.status == ConnectionStatus::connected))
        return refuse(APIError{503, "Connect this network before sending a CTCP query."});
    return answeredOnceWritten(context.sendCTCP(network, ctcp.request, ctcp.nickname),
                               irc::IRCClient::ctcpDeliveryUnconfirmedText);
}

Future<CommandResult> SlashCommands::nickCommand(NetworkRecord& network, const CommandRequest& request,
                                                 const std::string& nickname) {
    auto connection = context.connection(network);
    if (!(connection && network.state.status == ConnectionStatus::connected))
        return makeReadyFuture<CommandResult>(loop,
                                              APIError{503, "Connect this network before changing your nickname."});
    // The saved nickname follows the change only while nobody edited it meanwhile and the
    // connection was registering with it.
    const std::string savedNick = network.config.nick;
    const std::string resolvedNick = network.config.resolvingIdentity(context.identityDefaults()).nick;
    const bool clientUsesSaved = resolvedNick == context.registeringNickname(network);
    std::weak_ptr<SlashCommands*> owner = anchor;
    return context.changeNickname(network, nickname)
        .then([owner, networkId = network.config.id, asked = *connection, savedNick, resolvedNick, clientUsesSaved,
               conversationId = request.conversationId]() -> Result<CommandResult> {
            auto alive = owner.lock();
            if (!alive) return APIError::internal();
            SlashCommands& self = **alive;
            NetworkRecord* network = self.sameConnection(networkId, asked);
            if (!network) return connectionChangedError;
            if (clientUsesSaved && network->config.nick == savedNick &&
                network->config.resolvingIdentity(self.context.identityDefaults()).nick == resolvedNick)
                TRY(self.context.saveNickname(*network, self.context.ownNickname(*network)));
            auto state = TRY(self.context.state(conversationId));
            return CommandResult{.state = std::move(state)};
        });
}

Future<CommandResult> SlashCommands::whoisCommand(NetworkRecord& network, const std::string& nickname) {
    auto connection = context.connection(network);
    if (!(connection && network.state.status == ConnectionStatus::connected))
        return makeReadyFuture<CommandResult>(loop,
                                              APIError{503, "Connect this network before looking up a nickname."});
    std::weak_ptr<SlashCommands*> owner = anchor;
    return context.whois(network, nickname)
        .then([owner, networkId = network.config.id, asked = *connection](
                  ircext::WhoisResult whois) -> Result<CommandResult> {
            auto alive = owner.lock();
            if (!alive) return APIError::internal();
            SlashCommands& self = **alive;
            NetworkRecord* network = self.sameConnection(networkId, asked);
            if (!network) return connectionChangedError;
            auto state = TRY(self.context.state(network->config.id));
            return CommandResult{.state = std::move(state), .whois = std::move(whois)};
        });
}

}  // namespace velkin::service

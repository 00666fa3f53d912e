// Slash commands answered by the network's connection on the user's behalf: CTCP queries,
// nickname changes (the saved nickname follows a confirmed one) and WHOIS lookups.

#include "core/irc/IRCClient.h"
#include "core/service/SlashCommands.h"

namespace velkin::service {

namespace {

const APIError connectionChangedError{409, "The network connection changed. Refresh before trying again."};

}  // namespace

Future<CommandResult> BouncerService::SlashCommands::ctcpCommand(Network& network, const std::string& clientId,
                                                                 const model::ClientCommand::CTCP& ctcp) {
    auto refuse = [this](APIError error) { return makeReadyFuture<CommandResult>(service.loop, std::move(error)); };
    if (auto free = unrecordedCommandId(clientId); !free) return refuse(free.error());
    if (!(network.client && network.state.status == ConnectionStatus::connected))
        return refuse(APIError{503, "Connect this network before sending a CTCP query."});
    return answeredOnceWritten(network.client->sendCTCP(ctcp.request, ctcp.nickname),
                               irc::IRCClient::ctcpDeliveryUnconfirmedText);
}

Future<CommandResult> BouncerService::SlashCommands::nickCommand(Network& network, const CommandRequest& request,
                                                                 const std::string& nickname) {
    if (!(network.client && network.state.status == ConnectionStatus::connected))
        return makeReadyFuture<CommandResult>(service.loop,
                                              APIError{503, "Connect this network before changing your nickname."});
    // The saved nickname follows the change only while nobody edited it meanwhile and the
    // connection was registering with it.
    const std::string savedNick = network.config.nick;
    const std::string resolvedNick = network.config.resolvingIdentity(service.defaultIdentity).nick;
    const bool clientUsesSaved = resolvedNick == network.client->configuration().nick;
    const irc::IRCClient* client = network.client.get();
    WeakAnchor owner = service.anchor;
    std::weak_ptr<Network> record = service.handleOf(network);
    return network.client->changeNickname(nickname).then(
        [owner, record, client, savedNick, resolvedNick, clientUsesSaved,
         conversationId = request.conversationId]() -> Result<CommandResult> {
            auto alive = owner.lock();
            if (!alive) return APIError::internal();
            BouncerService& self = **alive;
            auto network = record.lock();
            if (!network || !self.holds(*network) || network->client.get() != client) return connectionChangedError;
            if (clientUsesSaved && network->config.nick == savedNick &&
                network->config.resolvingIdentity(self.defaultIdentity).nick == resolvedNick) {
                auto config = network->config;
                config.nick = client->nick();
                TRY(self.save(std::move(config), *network));
                self.journal->append(SyncJournal::Metadata{});
            }
            auto state = TRY(self.state(conversationId));
            return CommandResult{.state = std::move(state)};
        });
}

Future<CommandResult> BouncerService::SlashCommands::whoisCommand(Network& network, const std::string& nickname) {
    if (!(network.client && network.state.status == ConnectionStatus::connected))
        return makeReadyFuture<CommandResult>(service.loop,
                                              APIError{503, "Connect this network before looking up a nickname."});
    const irc::IRCClient* client = network.client.get();
    WeakAnchor owner = service.anchor;
    std::weak_ptr<Network> record = service.handleOf(network);
    return network.client->whois(nickname).then(
        [owner, record, client](ircext::WhoisResult whois) -> Result<CommandResult> {
            auto alive = owner.lock();
            if (!alive) return APIError::internal();
            BouncerService& self = **alive;
            auto network = record.lock();
            if (!network || !self.holds(*network) || network->client.get() != client) return connectionChangedError;
            auto state = TRY(self.state(network->config.id));
            return CommandResult{.state = std::move(state), .whois = std::move(whois)};
        });
}

}  // namespace velkin::service

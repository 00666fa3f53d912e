// Slash commands answered by the network's connection on the user's behalf: CTCP queries,
// nickname changes (the saved nickname follows a confirmed one) and WHOIS lookups.

#include "core/irc/IRCClient.h"
#include "core/service/SlashCommands.h"

namespace velkin::service {

namespace {

// Each command is refused with 503 unless the network has a connection and its status is
// connected; the answer then waits for the context's future. A CTCP query is answered by how its
// line ended, while a nickname change and a lookup also require that the connection asked still
// serves the network. Their continuations carry the network's id and the ConnectionID rather than
// the record, which is valid only for the turn that asked.
const APIError connectionChangedError{409, "The network connection changed. Refresh before trying again."};

}  // namespace

Future<CommandAnswer> SlashCommands::ctcpCommand(const NetworkRecord& network, const std::string& clientId,
                                                 const model::ClientCommand::CTCP& ctcp) {
    const std::string_view unconnected = "Connect this network before sending a CTCP query.";
    auto refuse = [this](APIError error) { return makeReadyFuture<CommandAnswer>(loop, std::move(error)); };
    // The query leaves no record under its client id, so an id already in use is refused before
    // anything is written.
    if (auto free = unrecordedCommandId(clientId); !free) return refuse(free.error());
    if (!(context.connection(network.config.id) && network.state.status == ConnectionStatus::connected))
        return refuse(APIError{503, std::string(unconnected)});
    // This settles with the fate of the written line, not with the other user's reply. The
    // unconnected sentence is passed again because the connection can be missing by the time of
    // the write.
    return answeredOnceWritten(context.sendCTCP(network.config.id, ctcp.request, ctcp.nickname),
                               {.unconfirmed = irc::IRCClient::ctcpDeliveryUnconfirmedText, .unconnected = unconnected});
}

Future<CommandAnswer> SlashCommands::nickCommand(const NetworkRecord& network, const CommandRequest& request,
                                                 const std::string& nickname) {
    auto connection = context.connection(network.config.id);
    if (!(connection && network.state.status == ConnectionStatus::connected))
        return makeReadyFuture<CommandAnswer>(loop,
                                              APIError{503, "Connect this network before changing your nickname."});
    // The saved nickname follows the change only while nobody edited it meanwhile and the
    // connection was registering with it.
    const std::string savedNick = network.config.nick;
    // Kept beside the saved nickname because an edit of the identity defaults can change the
    // resolved one while the network's own field stays the same.
    const std::string resolvedNick = network.config.resolvingIdentity(context.identityDefaults()).nick;
    // Read before the change is asked for. If the network resolves to "ann" but the connection
    // registers with "ann2", this is false, and a confirmed change to "bob" is answered without
    // being saved.
    const bool clientUsesSaved = resolvedNick == context.registeringNickname(network.config.id);
    std::weak_ptr<SlashCommands*> owner = anchor;
    // Captured by itself because the continuation needs the loop to make its future even when this
    // is gone.
    auto& answerLoop = loop;
    return context.changeNickname(network.config.id, nickname)
        .then([owner, &answerLoop, networkId = network.config.id, asked = *connection, savedNick, resolvedNick,
               clientUsesSaved, conversationId = request.conversationId] {
            auto [promise, future] = makePromise<CommandAnswer>(answerLoop);
            auto alive = owner.lock();
            if (!alive) {
                promise.fail(APIError::internal());
                return std::move(future);
            }
            // The confirmation comes outside the request's turn: its save waits for one.
            (*alive)->context.inWriteTurn([=]() {
                // The inner lambda is called at once, so that TRY and the early returns leave only
                // it and each outcome reaches settle.
                promise.settle([&]() -> Result<CommandAnswer> {
                    // Locked anew, since the write turn may run later than the confirmation and
                    // the service may have gone in between.
                    auto alive = owner.lock();
                    if (!alive) return APIError::internal();
                    SlashCommands& self = **alive;
                    const NetworkRecord* network = self.sameConnection(networkId, asked);
                    if (!network) return connectionChangedError;
                    // If any of these conditions fails, the command still succeeds, as the server
                    // has already confirmed the nickname; only the save is skipped. A save that
                    // fails does fail the command, though the nickname has changed.
                    if (clientUsesSaved && network->config.nick == savedNick &&
                        network->config.resolvingIdentity(self.context.identityDefaults()).nick == resolvedNick)
                        TRY(self.context.saveOwnNickname(networkId));
                    return CommandAnswer{.snapshot = CommandAnswer::Snapshot{conversationId}};
                }());
            });
            return std::move(future);
        });
}

Future<CommandAnswer> SlashCommands::whoisCommand(const NetworkRecord& network, const std::string& nickname) {
    auto connection = context.connection(network.config.id);
    if (!(connection && network.state.status == ConnectionStatus::connected))
        return makeReadyFuture<CommandAnswer>(loop,
                                              APIError{503, "Connect this network before looking up a nickname."});
    std::weak_ptr<SlashCommands*> owner = anchor;
    return context.whois(network.config.id, nickname)
        .then([owner, networkId = network.config.id, asked = *connection](
                  ircext::WhoisResult whois) -> Result<CommandAnswer> {
            auto alive = owner.lock();
            if (!alive) return APIError::internal();
            // Only the presence of the record matters here: a result from a replaced connection is
            // dropped.
            if (!(*alive)->sameConnection(networkId, asked)) return connectionChangedError;
            // The network's own id is given as the conversation for the snapshot to select.
            return CommandAnswer{.snapshot = CommandAnswer::Snapshot{networkId}, .whois = std::move(whois)};
        });
}

}  // namespace velkin::service

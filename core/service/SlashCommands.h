#pragma once
// The slash commands of devices and the saved connect commands of networks, carried out on
// the service that owns this. Included only by the service's own implementation files.
//
// What a command leaves waiting on the connection holds the service weakly, as everything
// else of the service does: the service may be gone when the connection answers.

#include <optional>
#include <string>

#include "core/model/ClientCommand.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"

namespace velkin::service {

class BouncerService::SlashCommands {
public:
    explicit SlashCommands(BouncerService& service) : service(service) {}
    SlashCommands(const SlashCommands&) = delete;
    SlashCommands& operator=(const SlashCommands&) = delete;

    // Carries out one slash command; every refusal is a failed future (SlashCommands.cpp).
    Future<CommandResult> command(const CommandRequest& request);

    // Runs one saved connect command for `client`, which must still be the network's
    // (SlashCommandsConnect.cpp).
    Future<void> runConnectCommand(const std::string& text, Network& network, irc::IRCClient& client);

private:
    struct CheckedCommand;
    Result<CheckedCommand> checkCommand(const CommandRequest& request);
    Result<CommandResult> joinCommand(Network& network, const CommandRequest& request,
                                      const model::ClientCommand::Join& join);
    Result<CommandResult> partCommand(Network& network, const CommandRequest& request,
                                      const model::ClientCommand::Part& part);
    std::optional<std::string> namedChannelID(const Network& network, const std::string& name) const;
    Future<CommandResult> rawCommand(Network& network, const std::string& clientId, const std::string& line);
    // A command answered once its line is written. A write that neither succeeded nor failed
    // with a reason may have reached the server: it is refused with `unconfirmed` (503).
    Future<CommandResult> answeredOnceWritten(Future<void> written, std::string_view unconfirmed);
    // A command whose client id records nothing: refused when the id already names a
    // message or a private-message receipt.
    Status unrecordedCommandId(const std::string& clientId);
    Future<CommandResult> inviteCommand(Network& network, const CommandRequest& request,
                                        const model::ClientCommand::Invite& invite);
    Result<CommandResult> closeCommand(Network& network, const CommandRequest& request, const std::string& clientId,
                                       const model::ClientCommand::Close& close);

    // "/ctcp", "/nick" and "/whois" (SlashCommandsUserQueries.cpp).
    Future<CommandResult> ctcpCommand(Network& network, const std::string& clientId,
                                      const model::ClientCommand::CTCP& ctcp);
    Future<CommandResult> nickCommand(Network& network, const CommandRequest& request, const std::string& nickname);
    Future<CommandResult> whoisCommand(Network& network, const std::string& nickname);

    // Commands that send a chat line (SlashCommandsMessages.cpp).
    Future<CommandResult> messageCommand(const CommandRequest& request, const std::string& clientId,
                                         const std::string& text);
    Future<CommandResult> directCommand(Network& network, const std::string& clientId,
                                        const model::ClientCommand::Direct& direct);
    struct CheckedDirect;
    Result<CheckedDirect> checkDirectCommand(Network& network, const std::string& clientId,
                                             const model::ClientCommand::Direct& direct);

    BouncerService& service;
};

}  // namespace velkin::service

#pragma once
// The slash commands of devices and the saved connect commands of networks. Owned by the
// service, on its loop; built from what it asks of the rest of the service (a
// `SlashCommandsContext`), the store that keeps the commands' receipts and the loop.
//
// The command decides every refusal and every sentence of its answer; the context carries
// out what the command asked and reports in types (a failure it passes on keeps the sentence
// of whoever refused: the connection, the join, the send).
//
// What a command leaves waiting on a connection holds this weakly: the service, and this with
// it, may be gone when the connection answers, and the network may have a new connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/ClientCommand.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"
#include "core/service/CommandRequest.h"
#include "core/service/MessageRoutes.h"
#include "core/service/NetworkRecord.h"

namespace velkin::store {
class Store;
struct CloseCommandReceipt;
struct DirectCommandReceipt;
}  // namespace velkin::store
namespace velkin::channels {
struct JoinRequest;
}
namespace velkin::model {
struct ChannelManagementRequest;
struct IdentityDefaults;
struct SendRequest;
}  // namespace velkin::model

namespace velkin::service {

// Which connection serves a network, told apart by the address of the object that is the
// connection: equal only while that same object serves it. Compared, never followed.
class ConnectionID {
public:
    explicit ConnectionID(const void* connection) : address(connection) {}
    bool operator==(const ConnectionID&) const = default;

private:
    const void* address;
};

// What slash commands ask of the rest of the service. The records it hands out stay valid for
// the turn of the loop that asked. What uses a network's connection is asked only while the
// network has one (`connection`), except `joinedChannelID`, which finds none without it.
class SlashCommandsContext {
public:
    virtual ~SlashCommandsContext() = default;

    // ---- What it reads ----

    // The held network with this id; none for an id that names nothing.
    virtual NetworkRecord* network(std::string_view networkId) = 0;
    virtual const model::IdentityDefaults& identityDefaults() const = 0;
    // The whole state, with the conversation selected as the snapshot selects it.
    virtual Result<BouncerState> state(const std::optional<std::string>& conversationId) = 0;
    // One stored line of a conversation in its device form.
    virtual Result<model::ChatMessage> presented(model::ChatMessage message, const std::string& conversationId) = 0;
    // The connection that serves the network now; none while it has none.
    virtual std::optional<ConnectionID> connection(const NetworkRecord& network) const = 0;
    // Whether the connection is enabled, registered and open.
    virtual bool registered(const NetworkRecord& network) const = 0;
    virtual bool replyTagsSupported(const NetworkRecord& network) const = 0;
    // The connection's nickname now, and the one its configuration registers with.
    virtual std::string ownNickname(const NetworkRecord& network) const = 0;
    virtual std::string registeringNickname(const NetworkRecord& network) const = 0;
    // The id of the channel the connection has joined (or is joining) under this name as the
    // server's mapping compares it.
    virtual std::optional<std::string> joinedChannelID(const NetworkRecord& network, std::string_view name) const = 0;

    // ---- What it may change ----

    virtual Status join(const channels::JoinRequest& request) = 0;
    virtual Status leave(const std::string& channelId) = 0;
    // Removes the conversation with its history and records the command's receipt with it.
    virtual Status close(const std::string& conversationId, NetworkRecord& network,
                         const store::CloseCommandReceipt& receipt) = 0;
    virtual Future<BouncerState> manageChannel(const model::ChannelManagementRequest& request) = 0;
    virtual Status disconnect(const std::string& networkId) = 0;
    // The private conversation with a nickname, opened when none matches; an ambiguous
    // nickname is refused.
    virtual Result<store::DirectConversation> openDirect(NetworkRecord& network, const std::string& nickname) = 0;
    // Sends a chat line as a device's send does; with a receipt, records it with the line.
    virtual Future<model::ChatMessage> send(const model::SendRequest& request,
                                            const std::optional<store::DirectCommandReceipt>& receipt) = 0;
    // Saves the nickname as the network's own and tells every device.
    virtual Status saveNickname(NetworkRecord& network, const std::string& nickname) = 0;
    // Writes one line as composed; a typed line after the connection's own checks.
    virtual Future<void> write(NetworkRecord& network, std::string line) = 0;
    virtual Future<void> writeTyped(NetworkRecord& network, std::string line) = 0;
    virtual Future<void> sendCTCP(NetworkRecord& network, const model::CTCP::Request& request,
                                  const std::string& nickname) = 0;
    // Settles once the server confirmed the nickname.
    virtual Future<void> changeNickname(NetworkRecord& network, const std::string& nickname) = 0;
    virtual Future<ircext::WhoisResult> whois(NetworkRecord& network, const std::string& nickname) = 0;
};

class SlashCommands final : public CommandRoutes {
public:
    SlashCommands(platform::Loop& loop, store::Store& store, SlashCommandsContext& context)
        : loop(loop), store(store), context(context) {}
    SlashCommands(const SlashCommands&) = delete;
    SlashCommands& operator=(const SlashCommands&) = delete;

    // Carries out one slash command; every refusal is a failed future (SlashCommands.cpp).
    Future<CommandResult> command(const CommandRequest& request) override;

    // Runs one saved connect command for the connection that asked, which must still be the
    // network's (SlashCommandsConnect.cpp).
    Future<void> runConnectCommand(const std::string& text, NetworkRecord& network, ConnectionID asking);

private:
    // The line a saved private message writes, or none for a command run as the slash
    // command it spells.
    Result<std::optional<std::string>> connectCommandLine(const std::string& text, const NetworkRecord& network) const;
    struct CheckedCommand;
    Result<CheckedCommand> checkCommand(const CommandRequest& request);
    // The saved channel a command acting on the current channel refers to.
    static Result<model::ChannelConfiguration> selectedChannel(const std::optional<std::string>& conversationId,
                                                               const NetworkRecord& network,
                                                               std::string_view command);
    Result<CommandResult> joinCommand(NetworkRecord& network, const CommandRequest& request,
                                      const model::ClientCommand::Join& join);
    Result<CommandResult> partCommand(NetworkRecord& network, const CommandRequest& request,
                                      const model::ClientCommand::Part& part);
    std::optional<std::string> namedChannelID(const NetworkRecord& network, const std::string& name) const;
    Future<CommandResult> rawCommand(NetworkRecord& network, const std::string& clientId, const std::string& line);
    // A command answered once its line is written. A write that neither succeeded nor failed
    // with a reason may have reached the server: it is refused with `unconfirmed` (503).
    Future<CommandResult> answeredOnceWritten(Future<void> written, std::string_view unconfirmed);
    // A command whose client id records nothing: refused when the id already names a
    // message or a private-message receipt.
    Status unrecordedCommandId(const std::string& clientId);
    Future<CommandResult> inviteCommand(NetworkRecord& network, const CommandRequest& request,
                                        const model::ClientCommand::Invite& invite);
    Result<CommandResult> closeCommand(NetworkRecord& network, const CommandRequest& request,
                                       const std::string& clientId, const model::ClientCommand::Close& close);
    // The network again when its connection answers: none once this is gone, the network
    // left or another connection serves it.
    NetworkRecord* sameConnection(const std::string& networkId, ConnectionID asked);

    // "/ctcp", "/nick" and "/whois" (SlashCommandsUserQueries.cpp).
    Future<CommandResult> ctcpCommand(NetworkRecord& network, const std::string& clientId,
                                      const model::ClientCommand::CTCP& ctcp);
    Future<CommandResult> nickCommand(NetworkRecord& network, const CommandRequest& request,
                                      const std::string& nickname);
    Future<CommandResult> whoisCommand(NetworkRecord& network, const std::string& nickname);

    // Commands that send a chat line (SlashCommandsMessages.cpp).
    Future<CommandResult> messageCommand(const CommandRequest& request, const std::string& clientId,
                                         const std::string& text);
    Future<CommandResult> directCommand(NetworkRecord& network, const std::string& clientId,
                                        const model::ClientCommand::Direct& direct);
    struct CheckedDirect;
    Result<CheckedDirect> checkDirectCommand(NetworkRecord& network, const std::string& clientId,
                                             const model::ClientCommand::Direct& direct);

    platform::Loop& loop;
    store::Store& store;
    SlashCommandsContext& context;
    // What waits on a connection holds this weakly.
    std::shared_ptr<SlashCommands*> anchor = std::make_shared<SlashCommands*>(this);
};

}  // namespace velkin::service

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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/ClientCommand.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"
#include "core/service/CommandRequest.h"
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

// How a line the commands asked the connection to write ended, when the connection gave no
// sentence of its own for it (a refusal, or a REGISTER it could not confirm, fails the future
// with its sentence). What a device is told of it is the command's choice.
enum class LineWriteOutcome {
    written,
    noConnection,  // the network had no connection to write to: nothing went out
    unconfirmed,   // its write broke off, or the connection went away without answering:
                   // the line may have gone out
};

// A command's answer as the commands decide it. `snapshot` names the conversation the
// answer's snapshot selects (none for a snapshot that selects none); the service writes
// the snapshot where the reply is written.
struct CommandAnswer {
    struct Snapshot {
        std::optional<std::string> conversationId;
    };
    std::optional<Snapshot> snapshot;
    std::optional<model::ChatMessage> message;
    std::optional<std::string> notice;
    std::optional<ircext::WhoisResult> whois;
};

// What slash commands ask of the rest of the service. Networks are named by id; the record
// `network` hands out stays valid for the turn of the loop that asked. What uses a network's
// connection is asked only while the network has one (`connection`), in the same turn.
class SlashCommandsContext {
public:
    virtual ~SlashCommandsContext() = default;

    // ---- What it reads ----

    // The held network with this id; none for an id that names nothing.
    virtual const NetworkRecord* network(std::string_view networkId) const = 0;
    virtual const model::IdentityDefaults& identityDefaults() const = 0;
    // One stored line of a conversation in its device form.
    virtual Result<model::ChatMessage> presented(model::ChatMessage message, const std::string& conversationId) = 0;
    // The connection that serves the network now; none while it has none.
    virtual std::optional<ConnectionID> connection(const std::string& networkId) const = 0;
    // Whether the connection is enabled, registered and open.
    virtual bool registered(const std::string& networkId) const = 0;
    virtual bool replyTagsSupported(const std::string& networkId) const = 0;
    // The nickname the connection's configuration registers with.
    virtual std::string registeringNickname(const std::string& networkId) const = 0;
    // The id of the channel the connection has joined (or is joining) under this name as the
    // server's mapping compares it; none without a connection.
    virtual std::optional<std::string> joinedChannelID(const std::string& networkId, std::string_view name) const = 0;

    // ---- What it may change ----

    virtual Status join(const channels::JoinRequest& request) = 0;
    virtual Status leave(const std::string& channelId) = 0;
    // Removes the receipt's target with its history and records the receipt with it.
    virtual Status close(const store::CloseCommandReceipt& receipt) = 0;
    // Settles once the server confirmed the invitation.
    virtual Future<void> invite(const std::string& networkId, const std::string& channelId,
                                const std::string& nickname) = 0;
    virtual Status disconnect(const std::string& networkId) = 0;
    // The id of the private conversation with a nickname, opened when none matches; an
    // ambiguous nickname is refused.
    virtual Result<std::string> openDirect(const std::string& networkId, const std::string& nickname) = 0;
    // Sends a chat line as a device's send does; with a receipt, records it with the line.
    virtual Future<model::ChatMessage> send(const model::SendRequest& request,
                                            const std::optional<store::DirectCommandReceipt>& receipt) = 0;
    // Saves the nickname the connection goes by now as the network's own and tells every
    // device. In a write turn only.
    virtual Status saveOwnNickname(const std::string& networkId) = 0;
    // Runs a write of a continuation (a server's answer came) in a write turn of the store's.
    virtual void inWriteTurn(std::function<void()> write) = 0;
    // Writes one line as composed; a typed line after the connection's own checks.
    virtual Future<LineWriteOutcome> write(const std::string& networkId, std::string line) = 0;
    virtual Future<LineWriteOutcome> writeTyped(const std::string& networkId, std::string line) = 0;
    virtual Future<LineWriteOutcome> sendCTCP(const std::string& networkId, const model::CTCP::Request& request,
                                              const std::string& nickname) = 0;
    // Settles once the server confirmed the nickname.
    virtual Future<void> changeNickname(const std::string& networkId, const std::string& nickname) = 0;
    virtual Future<ircext::WhoisResult> whois(const std::string& networkId, const std::string& nickname) = 0;
};

class SlashCommands final {
public:
    SlashCommands(platform::Loop& loop, store::Store& store, SlashCommandsContext& context)
        : loop(loop), store(store), context(context) {}
    SlashCommands(const SlashCommands&) = delete;
    SlashCommands& operator=(const SlashCommands&) = delete;

    // Carries out one slash command; every refusal is a failed future (SlashCommands.cpp).
    Future<CommandAnswer> command(const CommandRequest& request);

    // Runs one saved connect command for the connection that asked, which must still be the
    // network's (SlashCommandsConnect.cpp).
    Future<void> runConnectCommand(const std::string& text, const NetworkRecord& network, ConnectionID asking);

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
    Result<CommandAnswer> joinCommand(const NetworkRecord& network, const CommandRequest& request,
                                      const model::ClientCommand::Join& join);
    Result<CommandAnswer> partCommand(const NetworkRecord& network, const CommandRequest& request,
                                      const model::ClientCommand::Part& part);
    std::optional<std::string> namedChannelID(const NetworkRecord& network, const std::string& name) const;
    Future<CommandAnswer> rawCommand(const NetworkRecord& network, const std::string& clientId,
                                     const std::string& line);
    // What a command tells of a line that did not go out as asked, both with 503.
    struct LineWriteSentences {
        std::string_view unconfirmed;  // the line may have reached the server
        std::string_view unconnected;  // there was no connection to write it to
    };
    // The one reading of how a command's line ended: success once written, the command's own
    // sentence otherwise. A refusal with a reason of its own failed the future with it.
    static Status lineWritten(LineWriteOutcome outcome, LineWriteSentences sentences);
    // A command answered once its line is written.
    Future<CommandAnswer> answeredOnceWritten(Future<LineWriteOutcome> written, LineWriteSentences sentences);
    // A command whose client id records nothing: refused when the id already names a
    // message or a private-message receipt.
    Status unrecordedCommandId(const std::string& clientId);
    Future<CommandAnswer> inviteCommand(const NetworkRecord& network, const CommandRequest& request,
                                        const model::ClientCommand::Invite& invite);
    Result<CommandAnswer> closeCommand(const NetworkRecord& network, const CommandRequest& request,
                                       const std::string& clientId, const model::ClientCommand::Close& close);
    // The network again when its connection answers: none once this is gone, the network
    // left or another connection serves it.
    const NetworkRecord* sameConnection(const std::string& networkId, ConnectionID asked);

    // "/ctcp", "/nick" and "/whois" (SlashCommandsUserQueries.cpp).
    Future<CommandAnswer> ctcpCommand(const NetworkRecord& network, const std::string& clientId,
                                      const model::ClientCommand::CTCP& ctcp);
    Future<CommandAnswer> nickCommand(const NetworkRecord& network, const CommandRequest& request,
                                      const std::string& nickname);
    Future<CommandAnswer> whoisCommand(const NetworkRecord& network, const std::string& nickname);

    // Commands that send a chat line (SlashCommandsMessages.cpp).
    Future<CommandAnswer> messageCommand(const CommandRequest& request, const std::string& clientId,
                                         const std::string& text);
    Future<CommandAnswer> directCommand(const NetworkRecord& network, const std::string& clientId,
                                        const model::ClientCommand::Direct& direct);
    struct CheckedDirect;
    Result<CheckedDirect> checkDirectCommand(const NetworkRecord& network, const std::string& clientId,
                                             const model::ClientCommand::Direct& direct);

    platform::Loop& loop;
    store::Store& store;
    SlashCommandsContext& context;
    // What waits on a connection holds this weakly.
    std::shared_ptr<SlashCommands*> anchor = std::make_shared<SlashCommands*>(this);
};

}  // namespace velkin::service

// What slash commands ask of the service, answered from the network records it finds by id
// and their connections: the one place that knows both the commands and the service. Also
// the commands' route, where the snapshot an answer shows is written.

#include <memory>

#include "core/irc/IRCClient.h"
#include "core/irc/RawWriteOutcome.h"
#include "core/model/ChannelManagementRequest.h"
#include "core/model/SendRequest.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/Sending.h"
#include "core/service/SlashCommands.h"
#include "core/store/StoreRecords.h"

namespace velkin::service {

// Keeps no network or client pointer between calls: each method looks them up again by id, because
// a restart replaces the client and a status that could not be stored retires it. Being nested in
// BouncerService, it can use the service's private members.
class BouncerService::SlashCommandsLink final : public SlashCommandsContext {
public:
    explicit SlashCommandsLink(BouncerService& service) : service(service) {}

    const NetworkRecord* network(std::string_view networkId) const override { return service.findNetwork(networkId); }
    const model::IdentityDefaults& identityDefaults() const override { return service.defaultIdentity; }
    // Sends the one message through the same presentation a snapshot uses, as a list of one.
    // Taking the front relies on that list coming back with at least one message.
    Result<model::ChatMessage> presented(model::ChatMessage message, const std::string& conversationId) override {
        auto shown = TRY(service.presented({std::move(message)}, conversationId, false));
        return std::move(shown.front());
    }
    // Made from the client object rather than the network id, so it stands for the present
    // connection. A network without a client has none.
    std::optional<ConnectionID> connection(const std::string& networkId) const override {
        if (const auto* client = clientOf(networkId)) return ConnectionID(client);
        return std::nullopt;
    }
    // A client alone proves little: start() creates it before it connects, so all three of its own
    // answers must hold as well.
    bool registered(const std::string& networkId) const override {
        const auto* client = clientOf(networkId);
        return client && client->enabled() && client->registered() && client->connected();
    }
    bool replyTagsSupported(const std::string& networkId) const override {
        const auto* client = clientOf(networkId);
        return client && client->replyTagsSupported();
    }
    // Taken from the configuration the client was started with, where identity defaults are
    // already filled in, and not from the nickname it holds now. Empty without a client.
    std::string registeringNickname(const std::string& networkId) const override {
        const auto* client = clientOf(networkId);
        return client ? client->configuration().nick : std::string();
    }
    std::optional<std::string> joinedChannelID(const std::string& networkId, std::string_view name) const override {
        const auto* client = clientOf(networkId);
        if (!client) return std::nullopt;
        // Retired memberships are skipped even when the name fits. The client compares the names,
        // so its rule for equal names counts, not plain string equality.
        for (const auto& membership : client->memberships())
            if (!membership->retired && client->sameName(membership->name, name)) return membership->id;
        return std::nullopt;
    }

    Status join(const channels::JoinRequest& request) override {
        TRY(service.join(request));
        return {};
    }
    Status leave(const std::string& channelId) override {
        TRY(service.leave(channelId));
        return {};
    }
    // The receipt goes along into the close, and its own network id picks the record; a network
    // that no longer exists is an internal error.
    Status close(const store::CloseCommandReceipt& receipt) override {
        auto* network = service.findNetwork(receipt.networkId);
        if (!network) return APIError::internal();
        return service.close(receipt.targetId, *network, receipt);
    }
    Future<void> invite(const std::string& networkId, const std::string& channelId,
                        const std::string& nickname) override {
        model::ChannelManagementRequest request{
            .networkId = networkId, .conversationId = channelId, .action = "invite", .nickname = nickname};
        // The channel request answers with a whole state, which the command has no use for; the
        // empty step drops it and leaves only the ending.
        return service.manageChannel(request).then([](BouncerState) {});
    }
    Status disconnect(const std::string& networkId) override {
        TRY(service.disconnect(networkId));
        return {};
    }
    Result<std::string> openDirect(const std::string& networkId, const std::string& nickname) override {
        auto* network = service.findNetwork(networkId);
        if (!network) return APIError::internal();
        return TRY(service.directConversation(*network, nickname, Incoming::no)).id;
    }
    Future<model::ChatMessage> send(const model::SendRequest& request,
                                    const std::optional<store::DirectCommandReceipt>& receipt) override {
        return service.sending->send(request, receipt, std::nullopt);
    }
    Status saveOwnNickname(const std::string& networkId) override {
        auto* network = service.findNetwork(networkId);
        if (!network || !network->client) return APIError::internal();
        // Starts from the saved configuration, not the client's: that one has the identity
        // defaults resolved into it, and saving it would fix them in this network.
        auto config = network->config;
        config.nick = network->client->nick();
        TRY(service.save(std::move(config), *network));
        // Reached only when the save succeeded; a failure returns above, and no change is
        // announced to devices.
        service.journal->metadataChanged();
        return {};
    }
    void inWriteTurn(std::function<void()> write) override { service.inWriteTurn(std::move(write)); }
    Future<LineWriteOutcome> write(const std::string& networkId, std::string line) override {
        // Capturing by reference holds because written() calls the lambda before it returns. A
        // deferred call would find the line gone.
        return written(networkId, [&](irc::IRCClient& client) { return client.writeComposed(std::move(line)); });
    }
    Future<LineWriteOutcome> writeTyped(const std::string& networkId, std::string line) override {
        return written(networkId, [&](irc::IRCClient& client) { return client.sendRaw(std::move(line)); });
    }
    Future<LineWriteOutcome> sendCTCP(const std::string& networkId, const model::CTCP::Request& request,
                                      const std::string& nickname) override {
        return written(networkId, [&](irc::IRCClient& client) { return client.sendCTCP(request, nickname); });
    }
    Future<void> changeNickname(const std::string& networkId, const std::string& nickname) override {
        auto* client = clientOf(networkId);
        // Without a client this fails, unlike the line writes, which resolve with noConnection.
        return client ? client->changeNickname(nickname) : makeReadyFuture<void>(service.loop, APIError::internal());
    }
    Future<ircext::WhoisResult> whois(const std::string& networkId, const std::string& nickname) override {
        auto* client = clientOf(networkId);
        return client ? client->whois(nickname)
                      : makeReadyFuture<ircext::WhoisResult>(service.loop, APIError::internal());
    }

private:
    // Null for an unknown network as well as for one without a client, so callers treat both
    // alike. The client is not const even from this const method, since the smart pointer does not
    // pass constness on.
    irc::IRCClient* clientOf(std::string_view networkId) const {
        const auto* network = service.findNetwork(networkId);
        return network ? network->client.get() : nullptr;
    }

    // How a line the connection was asked to write ended. The connection answers with its
    // outcome, a refusal, and an unconfirmed line its command has a sentence for, keeping
    // their own sentence; a future it left unanswered (it went away meanwhile) leaves the line
    // unconfirmed, as a write that broke off does.
    template <class Write>
    Future<LineWriteOutcome> written(const std::string& networkId, Write write) {
        auto* client = clientOf(networkId);
        // A value and not a failure, so the command can tell a missing connection from a refused
        // line.
        if (!client) return makeReadyFuture<LineWriteOutcome>(service.loop, LineWriteOutcome::noConnection);
        auto [promise, future] = makePromise<LineWriteOutcome>(service.loop);
        // Two results are nested: the outer one says whether the future was answered, the inner
        // one whether the line was accepted. The outer must be checked first, as the inner exists
        // only then. An accepted line that ended other than written fails with its reason if it
        // has one, and is unconfirmed if not.
        write(*client).onSettled([promise](Result<irc::RawWriteOutcome> done) {
            if (!done) return promise.resolve(LineWriteOutcome::unconfirmed), void();
            if (!*done) return promise.fail(std::move(done->error().reason)), void();
            if (**done == irc::RawWriteEnding::written) return promise.resolve(LineWriteOutcome::written), void();
            if ((*done)->reason) return promise.fail(std::move(*(*done)->reason)), void();
            promise.resolve(LineWriteOutcome::unconfirmed);
        });
        // A structured binding is not moved by a plain return, so the move is spelled out.
        return std::move(future);
    }

    // Not owned: the service must outlive this object.
    BouncerService& service;
};

// Made here because the class is defined only in this file; the caller owns it and sees just the
// interface.
std::unique_ptr<SlashCommandsContext> BouncerService::slashCommandsContext() {
    return std::make_unique<SlashCommandsLink>(*this);
}

namespace {

// The reply to a command: its answer, with the snapshot it shows taken now.
Result<CommandResult> commandReply(BouncerService& service, CommandAnswer answer) {
    CommandResult reply{.message = std::move(answer.message),
                        .notice = std::move(answer.notice),
                        .whois = std::move(answer.whois)};
    // Read after the command has done its work, so the state includes its effects. If the read
    // fails, the whole reply fails, though the command itself has run. Without a requested
    // snapshot nothing is read.
    if (answer.snapshot) reply.state = TRY(service.state(answer.snapshot->conversationId));
    return reply;
}

}  // namespace

// Answers by one of two ways: a settled answer is turned into a reply in this call, a pending one
// when it settles, with the snapshot of that later moment.
Future<CommandResult> BouncerService::command(const CommandRequest& request) {
    auto answer = slashCommands->command(request);
    // An answer the command gave at once shows the snapshot of this turn.
    if (auto ready = answer.takeSettled()) {
        if (!*ready) return makeReadyFuture<CommandResult>(loop, std::move(ready->error()));
        return makeReadyFuture<CommandResult>(loop, commandReply(*this, std::move(**ready)));
    }
    auto [promise, future] = makePromise<CommandResult>(loop);
    // Holds the service weakly, since it may be gone when the answer comes. A failed answer is
    // passed on without it; a good one needs it for the snapshot and otherwise ends as an internal
    // error.
    answer.onSettled([promise, owner = WeakAnchor(anchor)](Result<CommandAnswer> settled) {
        if (!settled) return promise.fail(std::move(settled.error())), void();
        auto alive = owner.lock();
        promise.settle(alive ? commandReply(**alive, std::move(*settled)) : Result<CommandResult>(APIError::internal()));
    });
    return std::move(future);
}

// The service is itself the route, so callers get it through that narrower interface.
CommandRoutes& BouncerService::commandRoutes() { return *this; }

}  // namespace velkin::service

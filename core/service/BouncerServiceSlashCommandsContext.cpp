// What slash commands ask of the service, answered from its network records and their
// connections: the one place that knows both the commands and the service.

#include <memory>

#include "core/irc/IRCClient.h"
#include "core/model/ChannelManagementRequest.h"
#include "core/model/SendRequest.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/Sending.h"
#include "core/service/SlashCommands.h"
#include "core/store/StoreRecords.h"

namespace velkin::service {

class BouncerService::SlashCommandsLink final : public SlashCommandsContext {
public:
    explicit SlashCommandsLink(BouncerService& service) : service(service) {}

    NetworkRecord* network(std::string_view networkId) override { return service.findNetwork(networkId); }
    const model::IdentityDefaults& identityDefaults() const override { return service.defaultIdentity; }
    Result<BouncerState> state(const std::optional<std::string>& conversationId) override {
        return service.state(conversationId);
    }
    Result<model::ChatMessage> presented(model::ChatMessage message, const std::string& conversationId) override {
        auto shown = TRY(service.presented({std::move(message)}, conversationId, false));
        return std::move(shown.front());
    }
    std::optional<ConnectionID> connection(const NetworkRecord& network) const override {
        if (const auto* client = clientOf(network)) return ConnectionID(client);
        return std::nullopt;
    }
    bool registered(const NetworkRecord& network) const override {
        const auto* client = clientOf(network);
        return client && client->enabled() && client->registered() && client->connected();
    }
    bool replyTagsSupported(const NetworkRecord& network) const override {
        const auto* client = clientOf(network);
        return client && client->replyTagsSupported();
    }
    std::string ownNickname(const NetworkRecord& network) const override {
        const auto* client = clientOf(network);
        return client ? client->nick() : std::string();
    }
    std::string registeringNickname(const NetworkRecord& network) const override {
        const auto* client = clientOf(network);
        return client ? client->configuration().nick : std::string();
    }
    std::optional<std::string> joinedChannelID(const NetworkRecord& network, std::string_view name) const override {
        const auto* client = clientOf(network);
        if (!client) return std::nullopt;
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
    Status close(const std::string& conversationId, NetworkRecord& network,
                 const store::CloseCommandReceipt& receipt) override {
        return service.close(conversationId, recordOf(network), receipt);
    }
    Future<BouncerState> manageChannel(const model::ChannelManagementRequest& request) override {
        return service.manageChannel(request);
    }
    Status disconnect(const std::string& networkId) override {
        TRY(service.disconnect(networkId));
        return {};
    }
    Result<store::DirectConversation> openDirect(NetworkRecord& network, const std::string& nickname) override {
        return service.directConversation(recordOf(network), nickname, Incoming::no);
    }
    Future<model::ChatMessage> send(const model::SendRequest& request,
                                    const std::optional<store::DirectCommandReceipt>& receipt) override {
        return service.sending->send(request, receipt, std::nullopt);
    }
    Status saveNickname(NetworkRecord& network, const std::string& nickname) override {
        auto config = network.config;
        config.nick = nickname;
        TRY(service.save(std::move(config), recordOf(network)));
        service.journal->append(SyncJournal::Metadata{});
        return {};
    }
    Future<void> write(NetworkRecord& network, std::string line) override {
        auto* client = clientOf(network);
        return client ? client->write(std::move(line)) : noConnection();
    }
    Future<void> writeTyped(NetworkRecord& network, std::string line) override {
        auto* client = clientOf(network);
        return client ? client->sendRaw(std::move(line)) : noConnection();
    }
    Future<void> sendCTCP(NetworkRecord& network, const model::CTCP::Request& request,
                          const std::string& nickname) override {
        auto* client = clientOf(network);
        return client ? client->sendCTCP(request, nickname) : noConnection();
    }
    Future<void> changeNickname(NetworkRecord& network, const std::string& nickname) override {
        auto* client = clientOf(network);
        return client ? client->changeNickname(nickname) : noConnection();
    }
    Future<ircext::WhoisResult> whois(NetworkRecord& network, const std::string& nickname) override {
        auto* client = clientOf(network);
        return client ? client->whois(nickname)
                      : makeReadyFuture<ircext::WhoisResult>(service.loop, APIError::internal());
    }

private:
    // The records the commands see are the service's own.
    static Network& recordOf(NetworkRecord& network) { return static_cast<Network&>(network); }
    static irc::IRCClient* clientOf(const NetworkRecord& network) {
        return static_cast<const Network&>(network).client.get();
    }
    // The commands ask the connection only while there is one.
    Future<void> noConnection() const { return makeReadyFuture<void>(service.loop, APIError::internal()); }

    BouncerService& service;
};

std::unique_ptr<SlashCommandsContext> BouncerService::slashCommandsContext() {
    return std::make_unique<SlashCommandsLink>(*this);
}

CommandRoutes& BouncerService::commandRoutes() { return *slashCommands; }

}  // namespace velkin::service

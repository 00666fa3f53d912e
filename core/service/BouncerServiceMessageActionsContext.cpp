// The service as message actions see it: the connections of its network records, the device
// form of stored lines, and the background work that an applied action asks for.

#include "core/irc/IRCClient.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/FormattingRebuild.h"
#include "core/service/MessageActions.h"

namespace velkin::service {

class BouncerService::MessageActionsLink final : public MessageActionsContext {
public:
    explicit MessageActionsLink(BouncerService& service) : service(service) {}

    std::optional<model::MessageInteractionContext> connectionInteractions(
        const NetworkRecord& network) const override {
        const auto* client = clientOf(network);
        if (!client) return std::nullopt;
        return client->interactionContext();
    }

    std::optional<std::string> membershipName(const NetworkRecord& network, std::string_view channel) const override {
        auto* client = clientOf(network);
        if (!client) return std::nullopt;
        if (const auto* membership = client->membership(channel)) return membership->name;
        return std::nullopt;
    }

    std::string withoutStatusPrefixes(const NetworkRecord& network, std::string_view target) const override {
        const auto* client = clientOf(network);
        return client ? client->statusMessageTarget(target) : std::string(target);
    }

    Result<std::vector<model::ChatMessage>> presented(std::vector<model::ChatMessage> messages,
                                                      const std::string& conversationId) override {
        return service.presented(std::move(messages), conversationId, false);
    }

    std::optional<store::ReadState> journalReadState(const std::string& conversationId) override {
        return service.journalReadState(conversationId);
    }

    Future<model::ChatMessage> sendInteraction(NetworkRecord& network, const model::IRCMessageInteraction& action,
                                               const std::string& target, std::int64_t messageId) override {
        // The concern checked the connection before it reserved the action, on this turn.
        return clientOf(network)->sendInteraction(action, target, messageId);
    }

    void inWriteTurn(std::function<void()> write) override { service.inWriteTurn(std::move(write)); }

    void requestHistoryPurge() override { service.requestHistoryPurge(); }

    Status requestFormattingRebuild() override { return service.formattingRebuild->request(); }

private:
    // Every record the concern is handed is one of the service's own.
    static irc::IRCClient* clientOf(const NetworkRecord& network) {
        return static_cast<const Network&>(network).client.get();
    }

    BouncerService& service;
};

std::unique_ptr<MessageActionsContext> BouncerService::messageActionsContext() {
    return std::make_unique<MessageActionsLink>(*this);
}

MessageActionRoutes& BouncerService::messageActionRoutes() { return *messageActions; }

}  // namespace velkin::service

// The service as typing sees it: the network's connection, which writes the tags. Also where
// the service hands typing what a network's connection reports, and its routes.

#include <memory>

#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/NetworkEvents.h"
#include "core/service/Typing.h"

namespace velkin::service {

// Gives typing a narrow way to send through a connection, without access to the rest of the
// service.
class BouncerService::TypingLink final : public TypingContext {
public:
    explicit TypingLink(BouncerService& service) : service(service) {}

    void sendTyping(const std::string& networkId, const std::string& target, ircext::TypingStatus state) override {
        // The network is looked up by id on each call, not kept, so one that has been removed or
        // has no client drops the notification.
        auto* network = service.findNetwork(networkId);
        if (network && network->client) network->client->sendTyping(state, target);
    }

private:
    // A plain reference, so the service has to outlive the link.
    BouncerService& service;
};

// The caller owns the link, which still points back to this service.
std::unique_ptr<TypingContext> BouncerService::typingContext() { return std::make_unique<TypingLink>(*this); }

// Dereferences `typing` unchecked, so it must be set before routes are asked for.
TypingRoutes& BouncerService::typingRoutes() { return *typing; }

void BouncerService::clearActiveConversation(const std::string& principal) {
    typing->clearActiveConversation(principal);
}

void BouncerService::NetworkEvents::typing(const irc::PeerTyping& event) {
    // `guarded` supplies the service and the network; the decisions about the event are left to
    // the typing object, as in the two handlers below.
    guarded([] {}, [&](BouncerService& self, Network& network) { self.typing->received(network, event); });
}

void BouncerService::NetworkEvents::typingCleared(const irc::TypingCleared& event) {
    guarded([] {}, [&](BouncerService& self, Network& network) { self.typing->cleared(network, event); });
}

void BouncerService::NetworkEvents::typingSupportChanged(bool allowed) {
    guarded([] {}, [&](BouncerService& self, Network& network) { self.typing->supportChanged(network, allowed); });
}

}  // namespace velkin::service

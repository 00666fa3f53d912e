#pragma once
// Typing in both directions, and the channel each device shows. The per-network engine
// holds the state; this class decides which conversation and IRC target a report
// concerns, whether typing is possible there, and which devices look where. Owned by the
// service, built with it; included only by the service's own implementation files.

#include <optional>
#include <string>

#include "core/ircext/TypingNotifications.h"
#include "core/service/BouncerService.h"

namespace velkin::irc {
struct PeerTyping;
struct TypingCleared;
}  // namespace velkin::irc

namespace velkin::service {

class BouncerService::Typing {
public:
    explicit Typing(BouncerService& service) : service(service) {}

    // A device's typing report for a channel or private conversation; `supported` false
    // when typing is impossible there now, and nothing is recorded.
    Result<TypingResponse> setTyping(const TypingRequest& request, const std::string& principal);
    // The channel a device shows (or none): renews its entry and ends its typing elsewhere.
    Status setActiveConversation(const ActiveConversationRequest& request, const std::string& principal,
                                 platform::MonoTime now);
    // Forgets the device's entry and ends its typing on every network; also for a revoked device.
    void clearActiveConversation(const std::string& principal);

    // What the network's connection reports of other users' typing and of its support.
    void received(Network& network, const irc::PeerTyping& event);
    void cleared(Network& network, const irc::TypingCleared& event);
    void supportChanged(Network& network, bool allowed);

    // Absent when no network holds the id as a saved channel or private conversation.
    std::optional<ircext::ConversationTyping> selectedTyping(const std::string& conversationId) const;

private:
    // The network's engine, made on first use.
    ircext::TypingNotifications& typingEngine(Network& network);
    // The conversation a typing tag belongs to: a saved channel, or the sender's one
    // eligible private conversation when the target is our nickname.
    std::optional<std::string> typingScope(const Network& network, const std::string& target,
                                           const std::string& nickname) const;

    BouncerService& service;
};

}  // namespace velkin::service

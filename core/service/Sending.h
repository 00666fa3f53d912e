#pragma once
// The send road of the service: a device's message checked, stored "uncertain" before
// anything reaches the server, written once, and then marked "submitted" (written) or
// "failed" (refused by the server). Owned by the service, built with it; included only by
// the service's own implementation files.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/irc/MessageWriteOutcome.h"
#include "core/service/BouncerService.h"

namespace velkin::service {

class BouncerService::Sending {
public:
    explicit Sending(BouncerService& service) : service(service) {}

    // Sends one device message into a channel or private conversation: stored "uncertain"
    // first, written once, then "submitted" (or "failed" when the server refused it). A
    // repeated clientId answers the stored line and writes nothing. `directCommand` comes
    // only from the direct-message command and is stored with the line; `principal` names
    // the sending device.
    Future<model::ChatMessage> send(const model::SendRequest& request,
                                    const std::optional<store::DirectCommandReceipt>& directCommand,
                                    const std::optional<std::string>& principal);

    struct MessageDestination {
        std::string target;                     // channel name or the peer's nickname
        std::optional<std::size_t> directIndex;  // for a private conversation
    };
    Result<MessageDestination> messageDestination(const Network& network, const std::string& conversationId) const;

private:
    struct CheckedSend;
    Result<CheckedSend> checkSend(const model::SendRequest& request);
    struct PendingSend;
    void completeSend(std::shared_ptr<PendingSend> pending, Result<irc::MessageWriteOutcome> written);
    Result<model::ChatMessage> finishSend(const PendingSend& pending, Result<irc::MessageWriteOutcome> written);
    Result<model::ChatMessage> storedSend(const PendingSend& pending);

    BouncerService& service;
};

}  // namespace velkin::service

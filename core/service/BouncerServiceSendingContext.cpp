// The service as the send road sees it: the network's connection, the road of a new line into
// history, its presentation, typing and the private conversations' device view. Every record
// the index hands the road is one of the service's own network records.

#include <memory>

#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/Sending.h"
#include "core/service/Typing.h"
#include "core/store/Store.h"

namespace velkin::service {

// Adapter that lets the send road reach the service through SendingContext. Calls arrive with the
// general NetworkRecord, are narrowed to the service's Network where its client or private state
// is needed, and are passed on.
class BouncerService::SendingLink final : public SendingContext {
public:
    explicit SendingLink(BouncerService& service) : service(service) {}

    // Ask this first: ownNickname, checkMessage and writeMessage dereference the client without a
    // test of their own.
    bool hasConnection(const NetworkRecord& network) const override { return own(network).client != nullptr; }

    std::string ownNickname(const NetworkRecord& network) const override { return own(network).client->nick(); }

    Status checkMessage(const NetworkRecord& network, std::string_view text, std::string_view target,
                        const std::optional<model::MessageReplyTarget>& reply, bool multiline) const override {
        return own(network).client->validateMessage(text, target, reply, multiline);
    }

    // The service presents lists, so one message is wrapped as a list of one and the first entry
    // is taken back out.
    Result<model::ChatMessage> presented(model::ChatMessage message, const std::string& conversationId) override {
        auto shown = TRY(service.presented({std::move(message)}, conversationId, false));
        return std::move(shown.front());
    }

    Result<model::ChatMessage> storeLine(const store::MessageAppend& line,
                                         const std::function<void(model::ChatMessage&)>& stored) override {
        return service.storeLine(line, stored);
    }

    void inWriteTurn(std::function<void()> write) override { service.inWriteTurn(std::move(write)); }

    // When whenChangesOnDisk returns false, the callback runs at once with success, before this
    // call returns. It is passed without a move because it may still be needed for that. Callers
    // must cope with both timings.
    void whenOnDisk(std::function<void(const Status& synced)> then) override {
        if (!service.whenChangesOnDisk(then)) then(Status{});
    }

    void endTyping(NetworkRecord& network, const std::string& principal, const std::string& conversationId) override {
        service.typing->lineStored(network.config.id, principal, conversationId);
    }

    void refreshDirectStates(NetworkRecord& network, std::vector<std::string> keys) override {
        service.refreshDirectStates(own(network), std::move(keys));
    }

    Future<irc::MessageWriteOutcome> writeMessage(NetworkRecord& network, const MessageWrite& message) override {
        return own(network).client->sendMessage(message.text, message.conversationId, message.nickname, message.reply,
                                                message.messageId, message.multiline, message.paced);
    }

private:
    // The cast has no runtime check. It holds because the records are the service's own; a
    // NetworkRecord of another kind would be undefined behaviour.
    static Network& own(NetworkRecord& network) { return static_cast<Network&>(network); }
    static const Network& own(const NetworkRecord& network) { return static_cast<const Network&>(network); }

    // A plain reference, so this object must not outlive the service that made it.
    BouncerService& service;
};

std::unique_ptr<SendingContext> BouncerService::sendingContext() { return std::make_unique<SendingLink>(*this); }

// Dereferences without a test, so `sending` must be set before the first call.
SendRoutes& BouncerService::sendRoutes() { return *sending; }

}  // namespace velkin::service

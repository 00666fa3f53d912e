// Message preparation: the checks of a multiline send, answered with how the text would be
// cut into multiline messages. Nothing is stored, journalled or written.

#include "core/ircext/IRCMultilinePlan.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/store/Store.h"

namespace velkin::service {

Result<PreparedMessage> BouncerService::prepareMessage(const PrepareMessageRequest& request) {
    checkLoop();
    auto owner = conversationNetwork(request.conversationId);
    if (!owner) return owner.error();
    Network& network = **owner;
    if (auto valid = ircext::IRCMultilinePlan::validateText(request.text); !valid) return valid.error();

    std::optional<model::MessageReplyTarget> reply;
    if (request.replyToMessageId) {
        if (*request.replyToMessageId < 1) return APIError{400, "Reply message IDs must be positive."};
        auto target = store.replyTarget(request.conversationId, *request.replyToMessageId);
        if (!target) return target.error();
        reply = std::move(*target);
    }
    auto destination = messageDestination(network, request.conversationId);
    if (!destination) return destination.error();
    if (network.state.status != ConnectionStatus::connected || !network.client)
        return APIError{503, "Connect this network before sending a message."};

    auto chunks = network.client->prepareMultiline(request.text, destination->target, reply);
    if (!chunks) return chunks.error();
    PreparedMessage prepared;
    for (auto& chunk : *chunks) prepared.chunks.push_back({std::move(chunk.text), chunk.end});
    return prepared;
}

}  // namespace velkin::service

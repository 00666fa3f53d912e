// Message preparation: the checks of a multiline send, answered with how the text would be
// cut into multiline messages. Nothing is stored, journalled or written.

#include "core/ircext/IRCMultilinePlan.h"
#include "core/service/BouncerService.h"
#include "core/service/BouncerServiceNetwork.h"
#include "core/service/Sending.h"
#include "core/store/Store.h"

namespace velkin::service {

Result<PreparedMessage> BouncerService::prepareMessage(const PrepareMessageRequest& request) {
    checkLoop();
    auto owner = TRY(conversationNetwork(request.conversationId));
    Network& network = *owner;
    TRY(ircext::IRCMultilinePlan::validateText(request.text));

    std::optional<model::MessageReplyTarget> reply;
    if (request.replyToMessageId) {
        if (*request.replyToMessageId < 1) return APIError{400, "Reply message IDs must be positive."};
        auto target = TRY(store.replyTarget(request.conversationId, *request.replyToMessageId));
        reply = std::move(target);
    }
    auto destination = TRY(Sending::destination(network, request.conversationId));
    if (network.state.status != ConnectionStatus::connected || !network.client)
        return APIError{503, "Connect this network before sending a message."};

    auto chunks = TRY(network.client->prepareMultiline(request.text, destination.wireTarget, reply));
    PreparedMessage prepared;
    for (auto& chunk : chunks) prepared.chunks.push_back({std::move(chunk.text), chunk.end});
    return prepared;
}

}  // namespace velkin::service

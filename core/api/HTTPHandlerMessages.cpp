// The routes through which a client takes part in its networks: joining and leaving
// channels, preparing and sending messages.

#include <memory>
#include <optional>

#include "core/api/HTTPHandler.h"
#include "core/api/HTTPHandlerBodies.h"
#include "core/channels/ChannelRequests.h"
#include "core/model/ChatMessage.h"
#include "core/model/SendRequest.h"
#include "core/service/BouncerState.h"
#include "core/service/PreparedMessage.h"
#include "core/service/ServiceRoutes.h"
#include "core/store/StoreRecords.h"

namespace velkin::api {

void HTTPHandler::respondCompleted(const Result<boost::json::value>& reply) {
    if (!reply) return respondError(reply.error());
    if (auto written = respond(*reply); !written) respondError(written.error());
}

Status HTTPHandler::joinChannel(const RequestURL&) {
    auto request = decodeBody<channels::JoinRequest>();
    if (!request) return request.error();
    auto bouncer = bouncerService();
    if (!bouncer) return bouncer.error();
    auto snapshot = (*bouncer)->join(*request);
    if (!snapshot) return snapshot.error();
    return respondText(std::move(*snapshot).serialized(platform::json::Slash::escaped));
}

Status HTTPHandler::leaveChannel(const RequestURL&) {
    auto request = decodeBody<channels::LeaveRequest>();
    if (!request) return request.error();
    auto bouncer = bouncerService();
    if (!bouncer) return bouncer.error();
    auto snapshot = (*bouncer)->leave(request->conversationId);
    if (!snapshot) return snapshot.error();
    return respondText(std::move(*snapshot).serialized(platform::json::Slash::escaped));
}

Status HTTPHandler::prepareMessage(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Message preparation does not accept query parameters."};
    auto request = decodeBody<service::PrepareMessageRequest>();
    if (!request) return request.error();
    auto bouncer = bouncerService();
    if (!bouncer) return bouncer.error();
    auto prepared = (*bouncer)->prepareMessage(*request);
    if (!prepared) return prepared.error();
    return respond(prepared->toJSON());
}

Status HTTPHandler::sendMessage(const RequestURL&) {
    auto request = decodeBody<model::SendRequest>();
    if (!request) return request.error();
    auto principal = authenticatedPrincipal();
    if (!principal) return principal.error();
    auto bouncer = bouncerService();
    if (!bouncer) return bouncer.error();
    auto sent = (*bouncer)->send(*request, std::nullopt, *principal);
    // The send is not cancelled when the client goes away: the line is stored and written
    // all the same, and only the reply is lost.
    std::weak_ptr<HTTPHandler*> weak = alive;
    sent.onSettled([weak](Result<model::ChatMessage> message) {
        auto handler = weak.lock();
        if (!handler) return;
        if (!message) return (*handler)->respondCompleted(message.error());
        (*handler)->respondCompleted(message->toJSON());
    });
    return {};
}

}  // namespace velkin::api

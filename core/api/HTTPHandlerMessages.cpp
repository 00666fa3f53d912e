// The routes through which a client takes part in its networks: joining and leaving
// channels, preparing and sending messages.

#include <memory>
#include <optional>

#include "core/api/HTTPHandler.h"
#include "core/api/HTTPHandlerBodies.h"
#include "core/api/WrittenReply.h"
#include "core/channels/ChannelRequests.h"
#include "core/model/ChatMessage.h"
#include "core/model/SendRequest.h"
#include "core/service/PreparedMessage.h"
#include "core/service/ServiceRoutes.h"
#include "core/store/StoreRecords.h"

namespace velkin::api {

void HTTPHandler::respondCompleted(const Result<boost::json::value>& reply) {
    if (!reply) return respondError(reply.error());
    if (auto written = respond(*reply); !written) respondError(written.error());
}

Status HTTPHandler::joinChannel(const RequestURL&) {
    auto request = TRY(decodeBody<channels::JoinRequest>());
    auto bouncer = TRY(bouncerService());
    auto snapshot = TRY(bouncer->joinReply(request));
    return respondText(std::move(snapshot.text));
}

Status HTTPHandler::leaveChannel(const RequestURL&) {
    auto request = TRY(decodeBody<channels::LeaveRequest>());
    auto bouncer = TRY(bouncerService());
    auto snapshot = TRY(bouncer->leaveReply(request.conversationId));
    return respondText(std::move(snapshot.text));
}

Status HTTPHandler::prepareMessage(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Message preparation does not accept query parameters."};
    auto request = TRY(decodeBody<service::PrepareMessageRequest>());
    auto bouncer = TRY(bouncerService());
    auto prepared = TRY(bouncer->prepareMessage(request));
    return respondText(writtenReply(prepared));
}

Status HTTPHandler::sendMessage(const RequestURL&) {
    auto request = TRY(decodeBody<model::SendRequest>());
    auto principal = TRY(authenticatedPrincipal());
    auto bouncer = TRY(bouncerService());
    respondWithMessage(bouncer->sendRoutes().send(request, std::nullopt, principal));
    return {};
}

void HTTPHandler::respondWithMessage(platform::Future<model::ChatMessage> message) {
    // Neither a send nor an action is cancelled when the client goes away: the line is stored
    // and written all the same, only the reply is lost, and a retry with the same clientId is
    // answered from the stored line or the action's receipt.
    std::weak_ptr<HTTPHandler*> weak = alive;
    message.onSettled([weak](Result<model::ChatMessage> result) {
        auto handler = weak.lock();
        if (!handler) return;
        if (!result) return (*handler)->respondCompleted(result.error());
        if (auto written = (*handler)->respondText(writtenReply(*result)); !written)
            (*handler)->respondError(written.error());
    });
}

}  // namespace velkin::api

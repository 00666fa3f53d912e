// The routes of message actions: editing, reacting to and deleting stored messages.

#include <memory>

#include "core/api/HTTPHandler.h"
#include "core/api/HTTPHandlerBodies.h"
#include "core/model/ChatMessage.h"
#include "core/model/MessageActionRecords.h"
#include "core/platform/Future.h"
#include "core/service/ServiceRoutes.h"

namespace velkin::api {

void HTTPHandler::respondWithActionMessage(platform::Future<model::ChatMessage> message) {
    // The action is not cancelled when the client goes away: only the reply is lost, and a
    // retry with the same clientId is answered from its receipt.
    std::weak_ptr<HTTPHandler*> weak = alive;
    message.onSettled([weak](Result<model::ChatMessage> result) {
        auto handler = weak.lock();
        if (!handler) return;
        if (!result) return (*handler)->respondCompleted(result.error());
        (*handler)->respondCompleted(result->toJSON());
    });
}

Status HTTPHandler::editMessage(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Message edits do not accept query parameters."};
    auto request = TRY(decodeBody<model::MessageEditRequest>());
    auto bouncer = TRY(bouncerService());
    respondWithActionMessage(bouncer->editMessage(request));
    return {};
}

Status HTTPHandler::redactMessage(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Message deletion does not accept query parameters."};
    auto request = TRY(decodeBody<model::MessageRedactRequest>());
    auto bouncer = TRY(bouncerService());
    respondWithActionMessage(bouncer->redactMessage(request));
    return {};
}

Status HTTPHandler::reactToMessage(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Message reactions do not accept query parameters."};
    auto request = TRY(decodeBody<model::MessageReactionRequest>());
    auto bouncer = TRY(bouncerService());
    respondWithActionMessage(bouncer->reactToMessage(request));
    return {};
}

}  // namespace velkin::api

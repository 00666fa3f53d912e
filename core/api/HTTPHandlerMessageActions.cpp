// The routes of message actions: editing, reacting to and deleting stored messages.

#include "core/api/HTTPHandler.h"
#include "core/api/HTTPHandlerBodies.h"
#include "core/model/ChatMessage.h"
#include "core/model/MessageActionRecords.h"
#include "core/service/ServiceRoutes.h"

namespace velkin::api {

// Editing, deleting and reacting follow one sequence: refuse a query, decode the body, obtain the
// service, then give the pending message to respondWithMessage, which writes the reply once it
// settles.
Status HTTPHandler::editMessage(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Message edits do not accept query parameters."};
    auto request = TRY(decodeBody<model::MessageEditRequest>());
    auto bouncer = TRY(bouncerService());
    respondWithMessage(bouncer->messageActionRoutes().editMessage(request));
    // Success here means only that the edit was handed over. If it fails later, the client learns
    // so through respondWithMessage and not through this Status.
    return {};
}

Status HTTPHandler::redactMessage(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Message deletion does not accept query parameters."};
    // An undecodable body returns here, before redactMessage is called.
    auto request = TRY(decodeBody<model::MessageRedactRequest>());
    auto bouncer = TRY(bouncerService());
    respondWithMessage(bouncer->messageActionRoutes().redactMessage(request));
    return {};
}

Status HTTPHandler::reactToMessage(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Message reactions do not accept query parameters."};
    auto request = TRY(decodeBody<model::MessageReactionRequest>());
    auto bouncer = TRY(bouncerService());
    respondWithMessage(bouncer->messageActionRoutes().reactToMessage(request));
    return {};
}

}  // namespace velkin::api

// HTTPHandler: typing reports and the channel a device shows.

#include <boost/json.hpp>

#include "core/api/HTTPHandlerBodies.h"
#include "core/api/WrittenReply.h"
#include "core/service/ServiceRoutes.h"
#include "core/service/TypingRequests.h"

namespace velkin::api {

// An item after "?" gets a 400 before the body is decoded, and a bad body is reported before the
// caller is identified. A bare "?" yields no items and passes.
Status HTTPHandler::setTyping(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Typing does not accept query parameters."};
    auto request = TRY(decodeBody<service::TypingRequest>());
    auto principal = TRY(authenticatedPrincipal());
    auto bouncer = TRY(bouncerService());
    auto response = TRY(bouncer->typingRoutes().setTyping(request, principal));
    return respondText(writtenReply(response));
}

Status HTTPHandler::setActiveConversation(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Active conversation does not accept query parameters."};
    auto request = TRY(decodeBody<service::ActiveConversationRequest>());
    auto principal = TRY(authenticatedPrincipal());
    auto bouncer = TRY(bouncerService());
    // The loop's time is passed in here, unlike for typing. TRY hands back a failure at once, so
    // the fixed reply below is sent only after the service accepted the change.
    TRY(bouncer->typingRoutes().setActiveConversation(request, principal, loop.now()));
    return respond(boost::json::object{{"supported", true}});
}

}  // namespace velkin::api

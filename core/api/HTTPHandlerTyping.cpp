// HTTPHandler: typing reports and the channel a device shows.

#include <boost/json.hpp>

#include "core/api/HTTPHandlerBodies.h"
#include "core/service/ServiceRoutes.h"
#include "core/service/TypingRequests.h"

namespace velkin::api {

Status HTTPHandler::setTyping(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Typing does not accept query parameters."};
    auto request = decodeBody<service::TypingRequest>();
    if (!request) return request.error();
    auto principal = authenticatedPrincipal();
    if (!principal) return principal.error();
    auto bouncer = bouncerService();
    if (!bouncer) return bouncer.error();
    auto response = (*bouncer)->setTyping(*request, *principal);
    if (!response) return response.error();
    return respond(response->toJSON());
}

Status HTTPHandler::setActiveConversation(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Active conversation does not accept query parameters."};
    auto request = decodeBody<service::ActiveConversationRequest>();
    if (!request) return request.error();
    auto principal = authenticatedPrincipal();
    if (!principal) return principal.error();
    auto bouncer = bouncerService();
    if (!bouncer) return bouncer.error();
    if (auto set = (*bouncer)->setActiveConversation(*request, *principal, loop.now()); !set) return set.error();
    return respond(boost::json::object{{"supported", true}});
}

}  // namespace velkin::api

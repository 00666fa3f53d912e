/*
 * Answers the connection administration routes and the question of where the bouncer can be
 * reached, and holds the respondLater that ties a pending value to this handler's reply. The
 * administration routes obtain their access object before they decode a body. connectionRoutes
 * goes to localNetwork itself and is the only one here that reads the query.
 */
#include "core/api/HTTPHandler.h"
#include "core/api/HTTPHandlerBodies.h"

namespace velkin::api {

namespace bj = boost::json;

namespace {

constexpr std::string_view connectionAdministrationSentence = "Connection administration requires the local app.";

}  // namespace

void HTTPHandler::respondLater(Future<bj::value> reply) {
    // The future may settle after the handler is gone. The callback therefore holds a weak handle,
    // and when lock() gives null the settled value is dropped.
    std::weak_ptr<HTTPHandler*> weak = alive;
    reply.onSettled([weak](Result<bj::value> settled) {
        if (auto handler = weak.lock()) (*handler)->respondLater(settled);
    });
}

Status HTTPHandler::connectionsStatus(const RequestURL&) {
    auto access = TRY(administeredAccess(connectionAdministrationSentence));
    return respond(access->connectionsStatus());
}

Status HTTPHandler::configureAway(const RequestURL&) {
    auto access = TRY(administeredAccess(connectionAdministrationSentence));
    auto request = TRY(decodeBody<ConnectionsAwayRequest>());
    respondLater(access->configureAway(request));
    return {};
}

Status HTTPHandler::connectionInvitation(const RequestURL&) {
    auto access = TRY(administeredAccess(connectionAdministrationSentence));
    auto request = TRY(decodeBody<ConnectionsInvitationRequest>());
    respondLater(access->connectionInvitation(request));
    return {};
}

Status HTTPHandler::connectionRoutes(const RequestURL& url) {
    // The administrator and paired devices alike may ask where the bouncer can be reached.
    if (!localNetwork) return APIError{503, "Paired device access is unavailable."};
    // No query means version 2. The whole item list is compared, so only a lone version=3 selects
    // 3; version=2 written out, or any additional item, answers 400.
    int version = 2;
    if (!url.queryItems.empty()) {
        if (url.queryItems != std::vector<QueryItem>{QueryItem{"version", "3"}})
            return APIError{400, "Unsupported connection route version."};
        version = 3;
    }
    auto routes = TRY(localNetwork->connectionRoutes(version));
    return respond(routes);
}

}  // namespace velkin::api

// The routes that open and close conversations, keep a network's ignore rules and answer
// channel invitations. Each answers the whole snapshot.

#include "core/api/HTTPHandler.h"
#include "core/api/HTTPHandlerBodies.h"
#include "core/channels/ChannelInvitationInbox.h"
#include "core/service/ConversationRequests.h"
#include "core/service/ServiceRoutes.h"
#include "core/store/DirectConversation.h"

namespace velkin::api {

namespace {

// The body of opening a private conversation with a nickname.
struct DirectOpenBody {
    // decodeBody calls T::fromJSON, so this wrapper supplies that decoder and carries the store's
    // request as its one field.
    store::DirectOpenRequest request;

    static Result<DirectOpenBody> fromJSON(const boost::json::value& value) {
        // The first step that fails returns its error, which decodeBody then replaces with its own
        // invalid body answer.
        auto reader = TRY(platform::json::Reader::of(value));
        auto networkId = TRY(reader.string("networkId"));
        auto nickname = TRY(reader.string("nickname"));
        // The inner braces fill DirectOpenRequest by position, networkId first and nickname
        // second, so this order must follow the order of its fields.
        return DirectOpenBody{{std::move(networkId), std::move(nickname)}};
    }
};

}  // namespace

// Decodes the body and answers the snapshot the operation returns.
template <class Body, class Operation>
Status HTTPHandler::snapshotRoute(Operation operation) {
    // Callers name Body, which no argument reveals, and let Operation be deduced from the lambda.
    // Decoding comes first, so a bad body is answered before the service is asked for.
    auto request = TRY(decodeBody<Body>());
    auto bouncer = TRY(bouncerService());
    // The operation runs to its end inside this call, so its lambda can take the service and the
    // decoded body by reference.
    auto snapshot = TRY(operation(*bouncer, request));
    return respondText(std::move(snapshot.text));
}

Status HTTPHandler::closeConversation(const RequestURL&) {
    return snapshotRoute<service::CloseConversationRequest>(
        [](service::ServiceRoutes& bouncer, const auto& request) { return bouncer.closeConversationReply(request); });
}

Status HTTPHandler::openDirectMessage(const RequestURL&) {
    // The lambda unwraps body.request here; the other routes pass the decoded body on as it is.
    return snapshotRoute<DirectOpenBody>(
        [](service::ServiceRoutes& bouncer, const auto& body) { return bouncer.openDirectMessageReply(body.request); });
}

Status HTTPHandler::addIgnoreRule(const RequestURL&) {
    return snapshotRoute<service::IgnoreRuleRequest>(
        [](service::ServiceRoutes& bouncer, const auto& request) { return bouncer.addIgnoreRuleReply(request); });
}

Status HTTPHandler::setIgnoreAction(const RequestURL&) {
    return snapshotRoute<service::IgnoreActionRequest>(
        [](service::ServiceRoutes& bouncer, const auto& request) { return bouncer.setIgnoreActionReply(request); });
}

Status HTTPHandler::removeIgnoreRule(const RequestURL&) {
    return snapshotRoute<service::IgnoreRemoveRequest>(
        [](service::ServiceRoutes& bouncer, const auto& request) { return bouncer.removeIgnoreRuleReply(request); });
}

Status HTTPHandler::respondChannelInvitation(const RequestURL& url) {
    // The raw query is tested besides the parsed items, so that query text which yields no items
    // is refused too.
    if (!url.queryItems.empty() || !url.query.empty())
        return APIError{400, "Invitation actions do not accept query parameters."};
    return snapshotRoute<channels::ChannelInvitationResponseRequest>(
        [](service::ServiceRoutes& bouncer, const auto& request) { return bouncer.respondChannelInvitationReply(request); });
}

}  // namespace velkin::api

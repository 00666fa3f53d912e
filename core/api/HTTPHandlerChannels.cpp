// The routes that change a joined channel, preview its topic and order the saved channels.

#include <memory>

#include "core/api/HTTPHandler.h"
#include "core/api/HTTPHandlerBodies.h"
#include "core/channels/ChannelRequests.h"
#include "core/model/ChannelManagementRequest.h"
#include "core/service/BouncerState.h"
#include "core/service/ServiceRoutes.h"

namespace velkin::api {

Status HTTPHandler::manageChannel(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Channel actions do not accept query parameters."};
    auto request = decodeBody<model::ChannelManagementRequest>();
    if (!request) return request.error();
    auto bouncer = bouncerService();
    if (!bouncer) return bouncer.error();
    // The action is not taken back when the client goes away; only the reply is lost. The
    // server may take seconds to answer: a device revoked meanwhile learns neither the
    // snapshot nor the server's refusal.
    std::weak_ptr<HTTPHandler*> weak = alive;
    (*bouncer)->manageChannel(*request).onSettled([weak](Result<service::BouncerState> snapshot) {
        auto handler = weak.lock();
        if (!handler) return;
        if (!snapshot) return (*handler)->respondLater(snapshot.error());
        (*handler)->respondLaterText(std::move(*snapshot).serialized(platform::json::Slash::escaped));
    });
    return {};
}

Status HTTPHandler::previewChannel(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Channel preview does not accept query parameters."};
    auto request = decodeBody<channels::ChannelPreviewRequest>();
    if (!request) return request.error();
    auto bouncer = bouncerService();
    if (!bouncer) return bouncer.error();
    auto preview = (*bouncer)->previewChannelTopic(*request);
    if (!preview) return preview.error();
    return respond(preview->toJSON());
}

Status HTTPHandler::reorderChannel(const RequestURL&) {
    auto request = decodeBody<channels::ChannelReorderRequest>();
    if (!request) return request.error();
    auto bouncer = bouncerService();
    if (!bouncer) return bouncer.error();
    auto snapshot = (*bouncer)->reorderChannel(request->networkId, request->channelId, request->beforeChannelId);
    if (!snapshot) return snapshot.error();
    return respondText(std::move(*snapshot).serialized(platform::json::Slash::escaped));
}

}  // namespace velkin::api

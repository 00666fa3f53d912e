// The routes that change a joined channel, preview its topic and order the saved channels.

#include <memory>

#include "core/api/HTTPHandler.h"
#include "core/api/HTTPHandlerBodies.h"
#include "core/api/WrittenReply.h"
#include "core/channels/ChannelRequests.h"
#include "core/model/ChannelManagementRequest.h"
#include "core/service/ServiceRoutes.h"

namespace velkin::api {

Status HTTPHandler::manageChannel(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Channel actions do not accept query parameters."};
    auto request = TRY(decodeBody<model::ChannelManagementRequest>());
    auto bouncer = TRY(bouncerService());
    // The action is not taken back when the client goes away; only the reply is lost. The
    // server may take seconds to answer: a device revoked meanwhile learns neither the
    // snapshot nor the server's refusal.
    std::weak_ptr<HTTPHandler*> weak = alive;
    bouncer->manageChannelReply(request).onSettled([weak](Result<service::JSONReply> snapshot) {
        auto handler = weak.lock();
        if (!handler) return;
        if (!snapshot) return (*handler)->respondLater(snapshot.error());
        (*handler)->respondLaterText(std::move(snapshot->text));
    });
    return {};
}

Status HTTPHandler::previewChannel(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Channel preview does not accept query parameters."};
    auto request = TRY(decodeBody<channels::ChannelPreviewRequest>());
    auto bouncer = TRY(bouncerService());
    auto preview = TRY(bouncer->previewChannelTopic(request));
    return respondText(writtenReply(preview));
}

Status HTTPHandler::reorderChannel(const RequestURL&) {
    auto request = TRY(decodeBody<channels::ChannelReorderRequest>());
    auto bouncer = TRY(bouncerService());
    auto snapshot = TRY(bouncer->reorderChannelReply(request.networkId, request.channelId, request.beforeChannelId));
    return respondText(std::move(snapshot.text));
}

}  // namespace velkin::api

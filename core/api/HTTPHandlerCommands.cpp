// The route through which a device runs a slash command on a network.

#include <memory>

#include "core/api/HTTPHandler.h"
#include "core/api/HTTPHandlerBodies.h"
#include "core/service/ServiceRoutes.h"
#include "core/service/CommandRequest.h"

namespace velkin::api {

Status HTTPHandler::runCommand(const RequestURL&) {
    auto request = TRY(decodeBody<service::CommandRequest>());
    auto bouncer = TRY(bouncerService());
    auto result = bouncer->commandRoutes().command(request);
    // Like a send, a command is not cancelled when the client goes away; only the reply is lost.
    std::weak_ptr<HTTPHandler*> weak = alive;
    result.onSettled([weak](Result<service::CommandResult> answer) {
        auto handler = weak.lock();
        if (!handler) return;
        if (!answer) return (*handler)->respondError(answer.error());
        auto text = std::move(*answer).serialized(platform::json::Slash::escaped);
        if (auto written = (*handler)->respondText(std::move(text)); !written) (*handler)->respondError(written.error());
    });
    return {};
}

}  // namespace velkin::api

// The routes of network discovery: finding a network from a typed domain, and the icon
// saved with a discovered network.

#include <algorithm>
#include <memory>
#include <utility>

#include "core/api/HTTPHandler.h"
#include "core/api/HTTPHandlerBodies.h"
#include "core/api/WrittenReply.h"
#include "core/discovery/NetworkProfile.h"
#include "core/platform/Crypto.h"
#include "core/service/NetworkDiscovery.h"
#include "core/service/ServiceRoutes.h"

namespace velkin::api {

Status HTTPHandler::discoverNetwork(const RequestURL&) {
    auto request = TRY(decodeBody<discovery::NetworkDiscoveryRequest>());
    auto bouncer = TRY(bouncerService());
    auto started = bouncer->networkDiscovery().discover(request.domain);
    // Kept so that cancelDiscovery can name this discovery. It is stored before the callback is
    // attached: if the callback ran at once, its reset() would otherwise come first and leave the
    // id of a finished discovery behind.
    discoveryRequest = started.id;
    std::weak_ptr<HTTPHandler*> weak = alive;
    started.future.onSettled([weak](Result<discovery::NetworkDiscoveryResult> result) {
        auto handler = weak.lock();
        if (!handler) return;
        (*handler)->discoveryRequest.reset();
        if (!result) return (*handler)->respondCompleted(result.error());
        if (auto written = (*handler)->respondText(writtenReply(*result)); !written)
            (*handler)->respondError(written.error());
    });
    return {};
}

// std::exchange empties discoveryRequest before cancel() runs, so a repeated call finds nothing to
// cancel. Without a service the id is left in place.
void HTTPHandler::cancelDiscovery() {
    // The discovery's failure reaches its completion, which writes nothing now.
    if (discoveryRequest && service) service->networkDiscovery().cancel(*std::exchange(discoveryRequest, std::nullopt));
}

Status HTTPHandler::networkIcon(const RequestURL& url) {
    const auto& items = url.queryItems;
    std::optional<platform::UUID> id;
    // The tests run in this order so that items[0] and its value exist before they are read. The
    // length of 36 is the hyphenated UUID form, 32 digits and 4 hyphens.
    if (items.size() == 1 && items[0].name == "networkId" && items[0].value && items[0].value->size() == 36)
        id = platform::UUID::parse(*items[0].value);
    if (!id) return APIError{400, "Specify one networkId UUID for its saved icon."};
    auto bouncer = TRY(bouncerService());
    // The lowercase form is looked up, so ids that differ only in case ask for the same icon.
    auto icon = TRY(bouncer->networkIcon(id->lowercase()));
    return respondText(writtenReply(icon));
}

}  // namespace velkin::api

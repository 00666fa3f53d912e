// A paired device's push settings: read them, or replace them and answer once the device's
// registration with the account service has been brought up to date.

#include "core/api/HTTPHandler.h"
#include "core/api/HTTPHandlerBodies.h"
#include "core/push/PushSettingsRecords.h"

namespace velkin::api {

Status HTTPHandler::devicePush(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Push settings do not accept a query."};
    if (head->method == "GET") {
        auto settings = TRY(localNetwork->pushSettings(channel));
        return respond(settings);
    }
    auto request = TRY(decodeBody<push::PushSettingsRequest>());
    respondLater(localNetwork->configurePush(request, channel));
    return {};
}

}  // namespace velkin::api

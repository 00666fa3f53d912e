// The history storage routes: the report of what the bouncer keeps.

#include "core/api/HTTPHandler.h"
#include "core/service/BouncerService.h"

namespace velkin::api {

Status HTTPHandler::storageStatus(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Storage does not accept query parameters."};
    auto bouncer = bouncerService();
    if (!bouncer) return bouncer.error();
    // Only the administrator connection may change what the report shows.
    auto status = (*bouncer)->storageStatus(isAdministrator());
    if (!status) return status.error();
    return respond(status->toJSON());
}

}  // namespace velkin::api

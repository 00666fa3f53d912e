// The history storage routes: the report of what the bouncer keeps, and the clean-up's
// preview and apply.

#include <boost/json.hpp>

#include "core/api/HTTPHandlerBodies.h"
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

Status HTTPHandler::previewStorage(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "History previews do not accept query parameters."};
    auto request = decodeBody<service::HistoryStoragePreviewRequest>();
    if (!request) return request.error();
    auto principal = authenticatedPrincipal();
    if (!principal) return principal.error();
    auto bouncer = bouncerService();
    if (!bouncer) return bouncer.error();
    auto preview = (*bouncer)->previewHistoryStorage(*request, *principal, isAdministrator(), loop.wallNow());
    if (!preview) return preview.error();
    return respond(preview->toJSON());
}

Status HTTPHandler::applyStorage(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "History changes do not accept query parameters."};
    auto request = decodeBody<service::HistoryStorageApplyRequest>();
    if (!request) return request.error();
    auto principal = authenticatedPrincipal();
    if (!principal) return principal.error();
    auto bouncer = bouncerService();
    if (!bouncer) return bouncer.error();
    // Checked again before every batch, so that a revoked device's clean-up stops. Once
    // the connection is gone a device can no longer be checked, and its clean-up stops
    // too; the administrator's, whose token lives beside the daemon, goes on.
    std::weak_ptr<HTTPHandler*> weak = alive;
    auto reauthorize = [weak, administrator = isAdministrator()]() -> Status {
        if (auto handler = weak.lock()) return (*handler)->authorize(Admitting::no);
        if (administrator) return {};
        return APIError{401, "A paired device token is required."};
    };
    auto cleanup = (*bouncer)->applyHistoryStorage(*request, *principal, isAdministrator(), loop.wallNow(),
                                                   std::move(reauthorize));
    if (!cleanup) return cleanup.error();
    respondLater(cleanup->then([](service::HistoryStorageStatus status) { return status.toJSON(); }));
    return {};
}

}  // namespace velkin::api

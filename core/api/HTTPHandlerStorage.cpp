// The history storage routes: the report of what the bouncer keeps, and the clean-up's
// preview and apply.

#include <boost/json.hpp>

#include "core/api/HTTPHandlerBodies.h"
#include "core/api/WrittenReply.h"
#include "core/service/HistoryStorage.h"
#include "core/service/ServiceRoutes.h"

namespace velkin::api {

Status HTTPHandler::storageStatus(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "Storage does not accept query parameters."};
    auto bouncer = TRY(bouncerService());
    // Only the administrator connection may change what the report shows.
    auto status = TRY(bouncer->storageStatus(isAdministrator()));
    return respondText(writtenReply(status));
}

Status HTTPHandler::previewStorage(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "History previews do not accept query parameters."};
    auto request = TRY(decodeBody<service::HistoryStoragePreviewRequest>());
    auto principal = TRY(authenticatedPrincipal());
    auto bouncer = TRY(bouncerService());
    // The count may take many turns of the loop on a long history.
    auto preview = bouncer->previewHistoryStorage(request, principal, isAdministrator(), loop.wallNow());
    if (auto ready = preview.peek()) {
        if (!*ready) return ready->error();
        return respondText(writtenReply(**ready));
    }
    respondLaterText(preview.then([](service::HistoryStoragePreview counted) { return writtenReply(counted); }));
    return {};
}

Status HTTPHandler::applyStorage(const RequestURL& url) {
    if (!url.queryItems.empty()) return APIError{400, "History changes do not accept query parameters."};
    auto request = TRY(decodeBody<service::HistoryStorageApplyRequest>());
    auto principal = TRY(authenticatedPrincipal());
    auto bouncer = TRY(bouncerService());
    // Checked again before every batch, so that a revoked device's clean-up stops. It is
    // not tied to this connection: a phone that drops its connection must not leave a
    // clean-up half done, so a device is checked from the request it sent for as long as
    // the clean-up runs, and only its reply goes nowhere. The administrator's token lives
    // beside the daemon and stays valid.
    std::function<Status()> reauthorize = [] { return Status{}; };
    if (!isAdministrator()) {
        auto values = head->values("Authorization");
        reauthorize = localNetwork->reauthorizer(std::vector<std::string>(values.begin(), values.end()), channel);
    }
    auto cleanup = TRY(bouncer->applyHistoryStorage(request, principal, isAdministrator(), loop.wallNow(),
                                                    std::move(reauthorize)));
    respondLaterText(cleanup.then([](service::HistoryStorageStatus status) { return writtenReply(status); }));
    return {};
}

}  // namespace velkin::api

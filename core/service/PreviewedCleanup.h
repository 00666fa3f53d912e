#pragma once
// History clean-up in two steps: a preview that counts what would go and holds the bounds
// for 600 seconds, then the apply of that preview by the same caller, which removes in
// batches and answers with the fresh storage report. Owned by the service, on its loop;
// included only by the service's own implementation files.

#include <functional>
#include <memory>
#include <string>

#include "core/platform/Future.h"
#include "core/service/BouncerService.h"
#include "core/service/HistoryStorage.h"
#include "core/service/HistoryStoragePreviews.h"

namespace velkin::service {

class BouncerService::PreviewedCleanup {
public:
    explicit PreviewedCleanup(BouncerService& service) : service(service) {}

    // Counts what a clean-up would remove and holds its bounds for `principal`; only
    // `canManage` callers may change the retention period. The count is a bounded step of
    // the store per turn of the loop: refusals and small counts settle at once.
    Future<HistoryStoragePreview> preview(const HistoryStoragePreviewRequest& request, const std::string& principal,
                                          bool canManage, platform::WallTime now);
    // Applies the caller's held preview: the retention first, then the removal in batches,
    // `reauthorize` before each; answers with the storage report once it ends. One
    // clean-up (or retention pass) at a time; applying a preview again waits for its one
    // clean-up.
    Result<Future<HistoryStorageStatus>> apply(const HistoryStorageApplyRequest& request, const std::string& principal,
                                               bool canManage, platform::WallTime now,
                                               std::function<Status()> reauthorize);

private:
    // The bounds of an admitted preview, not yet held.
    Result<HistoryStoragePreview> check(const HistoryStoragePreviewRequest& request, bool canManage,
                                        platform::WallTime now);
    // Ends the clean-up, the removal let go, and answers every apply of it.
    void finish(HistoryStoragePreviewSession& session, Status outcome);
    void conclude(HistoryStoragePreviewSession& session, Status outcome);
    // A removal whose batches all committed is answered once they are on disk: through a
    // failed sync, with the store's recovery (the purge tries the erasure of the log's copies
    // again meanwhile); with its error only once the disk lost lines.
    void concludeOnDisk(const std::shared_ptr<HistoryStoragePreviewSession>& session);
    void settleWaiters(HistoryStoragePreviewSession& session);

    BouncerService& service;
    HistoryStoragePreviews previews;
};

}  // namespace velkin::service

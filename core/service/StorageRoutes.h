#pragma once
// What the routes over stored history and files need of the service: search, the storage
// report and its clean-up, exports and DCC downloads. Implemented by `BouncerService`; a
// route holds it for the one request it answers.

#include <functional>
#include <string>

#include "core/platform/APIError.h"
#include "core/platform/Loop.h"

namespace velkin::platform {
template <class T>
class Future;
}
namespace velkin::store {
struct HistorySearchPage;
struct HistorySearchQuery;
}  // namespace velkin::store
namespace velkin::dcc {
class DCCDownloads;
}

namespace velkin::service {

struct HistoryExportDescriptor;
struct HistoryExportPage;
struct HistoryExportQuery;
struct HistoryExportRequest;
struct HistoryStorageApplyRequest;
struct HistoryStoragePreview;
struct HistoryStoragePreviewRequest;
struct HistoryStorageStatus;

class StorageRoutes {
public:
    virtual Result<store::HistorySearchPage> search(const store::HistorySearchQuery& query) = 0;

    virtual Result<HistoryStorageStatus> storageStatus(bool canManage) = 0;
    virtual platform::Future<HistoryStoragePreview> previewHistoryStorage(const HistoryStoragePreviewRequest& request,
                                                                          const std::string& principal, bool canManage,
                                                                          platform::WallTime now) = 0;
    virtual Result<platform::Future<HistoryStorageStatus>> applyHistoryStorage(
        const HistoryStorageApplyRequest& request, const std::string& principal, bool canManage,
        platform::WallTime now, std::function<Status()> reauthorize) = 0;

    virtual Result<HistoryExportDescriptor> startHistoryExport(const HistoryExportRequest& request,
                                                               const std::string& principal,
                                                               platform::WallTime now) = 0;
    virtual Result<HistoryExportPage> historyExport(const HistoryExportQuery& query, const std::string& principal,
                                                    platform::WallTime now) = 0;

    virtual dcc::DCCDownloads& dccDownloads() = 0;

    // Runs `then` once every change stored so far would survive a power cut, and gives true;
    // false, with `then` not run, when they all already would. The answer to a request that
    // changed something waits for it.
    virtual bool whenChangesOnDisk(std::function<void(const Status& synced)> then) = 0;
    // Runs `write` now, or, while the store's thread starts its log over, once it ended: a
    // request that changes something waits there, the loop serving the rest meanwhile.
    virtual void inWriteTurn(std::function<void()> write) = 0;

protected:
    ~StorageRoutes() = default;
};

}  // namespace velkin::service

#pragma once
// The held history clean-up previews: each one's counted bounds, the principal that asked
// for it and, once applied, its one clean-up with every apply that waits for its answer.
//
// One per service, on the service's loop, never persisted. A preview stays held until it
// expires, and beyond that while it counts or its clean-up runs. At most `maximum` are held,
// counts under way included, so a caller cannot grow the map.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/platform/APIError.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"
#include "core/service/HistoryStorage.h"

namespace velkin::service {

struct HistoryStoragePreviewSession {
    struct Waiter {
        Promise<HistoryStorageStatus> promise;
        bool canManage = false;
    };
    HistoryStoragePreview preview;
    std::string principal;
    bool counting = false;  // its count runs; not answered yet
    bool started = false;
    bool finished = false;
    Status outcome;
    std::vector<Waiter> waiters;
};

class HistoryStoragePreviews {
public:
    using Session = HistoryStoragePreviewSession;
    static constexpr platform::Duration lifetime = std::chrono::seconds(600);
    static constexpr std::size_t maximum = 32;

    // Drops the previews that may go; refused (429) while `maximum` are still held.
    Status admit(platform::WallTime now);
    // Holds the session under its preview id.
    void hold(std::shared_ptr<Session> session);
    void drop(const std::string& previewId) { sessions.erase(previewId); }
    // The counted, unexpired preview `principal` asked for; none otherwise.
    std::shared_ptr<Session> find(const std::string& previewId, const std::string& principal,
                                  platform::WallTime now) const;

private:
    std::map<std::string, std::shared_ptr<Session>> sessions;  // by preview id
};

}  // namespace velkin::service

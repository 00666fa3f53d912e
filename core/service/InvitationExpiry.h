#pragma once
// Prunes the networks' channel invitation inboxes every `interval`, so that an invitation
// leaves devices' view once it expires even while nothing else touches its network.
//
// Owned by the service, on its loop, which gives the pruning pass. A pass that failed to
// save an inbox is tried again on the next run; the inbox in memory stays as it was.

#include <chrono>
#include <functional>

#include "core/platform/APIError.h"
#include "core/platform/Loop.h"

namespace velkin::service {

class InvitationExpiry {
public:
    static constexpr platform::Duration interval = std::chrono::seconds(30);

    InvitationExpiry(platform::Loop& loop, std::function<Status()> prune);

    // Arms the runs, the first `interval` from now.
    void start();
    void shutdown() { task.cancel(); }

private:
    platform::Loop& loop;
    std::function<Status()> prune;
    platform::TaskHandle task;
};

}  // namespace velkin::service

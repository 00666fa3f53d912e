#pragma once
// Prunes the networks' channel invitation inboxes every `interval`, so that an invitation
// leaves devices' view once it expires even while nothing else touches its network.
//
// Owned by the service, on its loop, which gives the pruning pass. A pass that failed to
// save an inbox is tried again on the next run; the inbox in memory stays as it was. A run
// takes a write turn (WriteTurns): while the store's thread starts its log over, it waits.

#include <chrono>
#include <functional>

#include "core/platform/APIError.h"
#include "core/platform/Loop.h"
#include "core/service/WriteTurns.h"

namespace velkin::service {

class InvitationExpiry {
public:
    static constexpr platform::Duration interval = std::chrono::seconds(30);

    InvitationExpiry(platform::Loop& loop, WriteTurns& turns, std::function<Status()> prune);

    // Arms the runs, the first `interval` from now.
    void start();
    void shutdown() {
        task.cancel();
        turn = {};
    }

private:
    void run();

    platform::Loop& loop;
    WriteTurns& turns;
    std::function<Status()> prune;
    platform::TaskHandle task;
    WriteTurns::Pending turn;  // a run that waits for its turn
};

}  // namespace velkin::service

#pragma once
// What waits for the store's commits to reach the disk: the answer to a request that changed
// something is sent once the change would survive a power cut. The store syncs its commits on
// a thread of its own behind the loop (store::Store::syncInBackground), so the loop does not
// wait for them; what it tells a device does.
//
// Owned by the service, on its loop. One waiter per request being answered, so the
// connections' own limits bound them.

#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

#include "core/platform/APIError.h"

namespace velkin::service {

class DiskWaiters {
public:
    // The sync's outcome: an error when it failed, and whether the change survives a power
    // cut is unknown.
    using Then = std::function<void(const Status& synced)>;

    // `then` runs once commit `commit` and every one before it is on disk. Commits are
    // numbered in order, so waiters come in order of their commits.
    void wait(std::uint64_t commit, Then then);
    // The store's report: the waiters through `through` run, oldest first.
    void onDisk(std::uint64_t through, const Status& synced);
    std::size_t size() const { return waiters.size(); }

private:
    std::deque<std::pair<std::uint64_t, Then>> waiters;
};

}  // namespace velkin::service

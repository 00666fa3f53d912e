/*
 * Holds each answer in a queue until a sync report reaches its commit, then hands it the outcome,
 * a failure included.
 */
#include "core/service/DiskWaiters.h"

#include <vector>

namespace velkin::service {

void DiskWaiters::wait(std::uint64_t commit, Then then) { waiters.emplace_back(commit, std::move(then)); }

void DiskWaiters::onDisk(std::uint64_t through, const Status& synced) {
    // Taken first: a waiter's answer may add another.
    std::vector<Then> ready;
    // With commits 3, 5 and 8 waiting, a `through` of 5 takes two and stops at 8.
    while (!waiters.empty() && waiters.front().first <= through) {
        ready.push_back(std::move(waiters.front().second));
        waiters.pop_front();
    }
    for (auto& then : ready) then(synced);
}

}  // namespace velkin::service

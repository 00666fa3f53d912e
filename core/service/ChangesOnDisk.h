#pragma once
// What follows the store's commits to the disk, in order of the commits: the journal's changes
// of each line group, the group's push candidates, and the answers to requests that changed
// something (DiskWaiters). The store syncs its commits on a thread of its own behind the loop
// (store::Store::syncInBackground); a device is told of a line, or notified of it, only once it
// would survive a power cut, and of none whose sync failed.
//
// Owned by the service, on its loop, which tells it of each group's commit and of the store's
// reports; it offers the candidates through the service's push source.

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "core/platform/APIError.h"
#include "core/push/PushCandidate.h"
#include "core/service/DiskWaiters.h"

namespace velkin::service {

class SyncJournal;

class ChangesOnDisk {
public:
    using Offer = std::function<void(const push::PushCandidate& candidate)>;

    ChangesOnDisk(SyncJournal& journal, Offer offer) : journal(journal), offer(std::move(offer)) {}

    // A line group committed as `commit`, with the store's commits through `durable` on disk:
    // its held journal changes are released to wait for it, and its candidates too. While the
    // disk does not answer, only the newest groups' candidates are kept (as many as the
    // journal keeps changes).
    void committed(std::uint64_t commit, std::uint64_t durable, std::vector<push::PushCandidate> candidates);
    // Candidates of lines that commit `commit` stored outside a group: offered once it is on
    // disk (at once where `durable` holds it), behind those that wait already.
    void offerOnDisk(std::uint64_t commit, std::uint64_t durable, std::vector<push::PushCandidate> candidates);
    // The store's report that its commits through `through` are on disk (`durable` is how far
    // they are now), or that their sync failed: what waited for them follows, in order. A
    // failed sync leaves unknown whether they would survive a power cut: the answers waiting
    // for them fail, no notification goes out for them, and the journal's changes wait on
    // for the store's report that its recovery put them on disk (no device reloads meanwhile:
    // it would read them from the store).
    void onDisk(std::uint64_t through, const Status& synced, std::uint64_t durable);
    // `then` runs once commit `written` is on disk; false, with `then` not kept, when the
    // commits through `durable` hold it already.
    bool wait(std::uint64_t written, std::uint64_t durable, DiskWaiters::Then then);

    std::size_t candidatesWaiting() const { return candidates.size(); }

private:
    void offerThrough(std::uint64_t durable);

    struct Candidates {
        std::uint64_t commit = 0;
        std::vector<push::PushCandidate> candidates;
    };
    SyncJournal& journal;
    Offer offer;
    DiskWaiters answers;
    std::deque<Candidates> candidates;  // oldest first
};

}  // namespace velkin::service

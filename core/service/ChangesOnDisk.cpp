#include "core/service/ChangesOnDisk.h"

#include <utility>

#include "core/service/SyncJournal.h"

namespace velkin::service {

void ChangesOnDisk::committed(std::uint64_t commit, std::uint64_t durable,
                              std::vector<push::PushCandidate> held) {
    journal.onDisk(durable);
    journal.release(commit);
    offerOnDisk(commit, durable, std::move(held));
}

void ChangesOnDisk::offerOnDisk(std::uint64_t commit, std::uint64_t durable,
                                std::vector<push::PushCandidate> held) {
    if (!held.empty()) {
        while (candidates.size() == SyncJournal::capacity) candidates.pop_front();
        candidates.push_back(Candidates{commit, std::move(held)});
    }
    offerThrough(durable);
}

void ChangesOnDisk::onDisk(std::uint64_t through, const Status& synced, std::uint64_t durable) {
    answers.onDisk(through, synced);
    if (!synced) {
        while (!candidates.empty() && candidates.front().commit <= through) candidates.pop_front();
        // The journal's changes wait on, polls stay parked: the store reports them on disk
        // once it has copied its log back into a synced file. A reset now would have every
        // device reload from the store, commits not on disk included.
        return;
    }
    journal.onDisk(through);
    offerThrough(durable);
}

bool ChangesOnDisk::wait(std::uint64_t written, std::uint64_t durable, DiskWaiters::Then then) {
    if (durable >= written) return false;
    answers.wait(written, std::move(then));
    return true;
}

void ChangesOnDisk::offerThrough(std::uint64_t durable) {
    while (!candidates.empty() && candidates.front().commit <= durable) {
        auto waiting = std::move(candidates.front());
        candidates.pop_front();
        for (const auto& candidate : waiting.candidates) offer(candidate);
    }
}

}  // namespace velkin::service

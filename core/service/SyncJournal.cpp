#include "core/service/SyncJournal.h"

#include <cassert>

#include "core/platform/Crypto.h"

namespace velkin::service {

SyncJournal::SyncJournal(platform::Loop& loop) : loop(loop), currentEpoch(platform::UUID::random().uppercase()) {}

void SyncJournal::append(Change change) {
    assert(loop.isOnLoop());
    ++currentRevision;
    journal.push_back(Entry{currentRevision, std::move(change)});
    while (journal.size() > capacity) journal.pop_front();
}

void SyncJournal::invalidate() {
    assert(loop.isOnLoop());
    currentEpoch = platform::UUID::random().uppercase();
    currentRevision = 0;
    journal.clear();
}

}  // namespace velkin::service

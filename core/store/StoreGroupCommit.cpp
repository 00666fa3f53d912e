// Group commit: many appends, one transaction, one sync to disk.

#include <utility>

#include "core/store/LogSyncer.h"
#include "core/store/Store.h"

namespace velkin::store {

Status Store::commitGroup() {
    if (db.groupOpen()) {
        // The group's lines wait in the search queue (see insertMessage), and only they are
        // indexed here, so that the commit's work follows the group and a failure stays
        // with its group. A failure loses no line: the group is stored without their index
        // entries, they stay queued, and the catch-up indexes them (or the next opening).
        if (auto first = std::exchange(groupFirstLine, std::nullopt)) {
            if (!inTransaction(db, [&] { return searchIndex.indexPending(*first); })) searchIndex.fellBehind();
        }
    }
    groupCommitting = true;
    auto committed = db.endGroup();
    groupCommitting = false;
    if (logSyncer && writeTurns == 0) logSyncer->endWriteTurn();
    if (!committed) {
        // The cache moved with each append of the group, and a count under way may have
        // counted its lines; none of those lines exists now, and their ids come again.
        readStateCache.clear();
        return committed;
    }
    return {};
}

}  // namespace velkin::store

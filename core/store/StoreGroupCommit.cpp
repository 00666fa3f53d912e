// Group commit: many appends, one transaction, one sync to disk.

#include "core/store/Store.h"

namespace velkin::store {

Status Store::beginGroup() {
    return db.beginGroup();
}

Status Store::commitGroup() {
    if (db.groupOpen()) {
        // The group's lines wait in the search queue (see insertMessage). A failure here
        // loses no line: they stay queued, and the next group or the next opening indexes
        // them.
        (void)inTransaction(db, [&] { return indexPendingSearchMessages(); });
    }
    if (auto committed = db.endGroup(); !committed) {
        // The cache moved with each append of the group; none of those lines exists now.
        readStateCache.clear();
        return committed;
    }
    return {};
}

}  // namespace velkin::store

#include "core/store/Store.h"

#include <utility>

// The constructor destroys what it built if a member throws, the log syncer among them.
#include "core/store/LogSyncer.h"

namespace velkin::store {

Store::Store(Database database, std::string path) : path(std::move(path)), db(std::move(database)) {}

Result<std::int64_t> Store::schemaVersion() {
    auto statement = TRY(db.prepareOnce("PRAGMA user_version"));
    auto row = TRY(statement.step());
    if (!row) return databaseError();
    return statement.columnInt64(0);
}

Status Store::execute(std::string_view sql, std::string_view text) {
    auto statement = TRY(db.prepare(sql));
    statement.bindText(1, text);
    return statement.run();
}

}  // namespace velkin::store

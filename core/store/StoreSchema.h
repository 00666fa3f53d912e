#pragma once
// The opening's upgrade of a file to the current layout, apart from the store's interface:
// only `Store::open` uses it, once per connection. Each installer detects its feature and,
// when it is missing, backs an existing file up once and adds it; a new file goes through
// the same installers, so a new file and an upgraded one end in the same layout.
//
// Included by the store's own files only (StoreOpen.cpp, StoreSchema.cpp).

#include <cstdint>
#include <string>
#include <string_view>

#include "core/store/Store.h"

namespace velkin::store {

class Store::Schema {
public:
    explicit Schema(Store& store) : store(store), db(store.db) {}

    // Brings the file from schema version `version` to the current layout, then reads what
    // it records for the search index. `existingDatabase`: the file existed before this
    // opening, so each change is backed up first.
    Status upgrade(bool existingDatabase, std::int64_t version);

private:
    // A copy of the whole file at `target`, made once: an existing copy stays unchanged.
    Status backup(const std::string& target);
    // Backs the file up once under `path` + suffix before an existing file changes.
    Status backupBeforeChange(bool existingDatabase, std::string_view suffix);
    Result<bool> hasColumn(std::string_view tableInfoSQL, std::string_view column);
    // Runs a constant script between "BEGIN IMMEDIATE" and "COMMIT".
    Status executeInTransaction(const char* script);

    Status installActivity(bool existingDatabase);
    Status installMessageKind(bool existingDatabase);
    Status installMessageReferences(bool existingDatabase);
    Status installMessageInteractions(bool existingDatabase);
    Status installMessageAccounts(bool existingDatabase);
    Status installMessageRedactions(bool existingDatabase);
    Status installReadState(bool existingDatabase);
    Status installNotificationState(bool existingDatabase);
    Status installDirectMessages(bool existingDatabase);
    Status installCloseReceipts(bool existingDatabase);
    Status installSearch(bool existingDatabase);
    Status installCodeFormatting(bool existingDatabase);
    Status installHistoryStorage(bool existingDatabase);
    Status installHistoryErasures();
    // Objects of the connection, never stored: the search scope table and the sender
    // comparison function.
    Status installConnectionObjects();
    // Reads what the file records for the search index, and switches the index's automatic
    // merges on again when a stop left them off with nothing to resume that would.
    Status loadSearchIndex();

    Store& store;
    Database& db;
};

}  // namespace velkin::store

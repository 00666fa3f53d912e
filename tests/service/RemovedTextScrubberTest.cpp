#include "core/service/RemovedTextScrubber.h"

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/platform/Loop.h"
#include "core/store/Store.h"
#include "store/StoreTestSupport.h"

namespace velkin::service {
namespace {

using namespace std::chrono_literals;

// A file indexed before the index dropped deleted lines' words at once owes the index written
// afresh, which on a large history takes many steps; a later deletion's text must not wait
// in the write-ahead log for all of them.
TEST(RemovedTextScrubberTest, ADeletionsPagesLeaveTheLogBeforeAnOlderFilesRebuildIsThrough) {
    store::testing::TemporaryFolder folder;
    const auto path = folder.file("history.sqlite3");
    auto opened = store::Store::open(path);
    ASSERT_TRUE(opened) << opened.error().description;
    auto store = std::move(*opened);
    auto raw = std::make_unique<store::testing::RawDatabase>(path);
    // As an older program left it: each line committed alone, a segment each, and deleted
    // lines' words only marked.
    raw->execute("INSERT INTO message_search(message_search, rank) VALUES('secure-delete', 0)");
    for (int i = 0; i < 400; ++i) {
        raw->execute("INSERT INTO messages(scope, sender, text, time, outgoing, delivery) VALUES('chan', 'alice', "
                     "'line " + store::testing::uniqueWord(i) + "', '2026-01-01T00:00:00.000Z', 0, 'received')");
        raw->execute("INSERT INTO message_search(rowid, plain_text) SELECT id, text FROM messages WHERE id = "
                     "last_insert_rowid()");
    }
    raw->execute("DELETE FROM messages WHERE id % 2 = 0");
    raw.reset();
    store.reset();
    opened = store::Store::open(path);
    ASSERT_TRUE(opened) << opened.error().description;
    store = std::move(*opened);
    raw = std::make_unique<store::testing::RawDatabase>(path);
    ASSERT_TRUE(store->searchRebuildOwing());

    // A line stored since, then deleted: the log holds its pages from before the deletion.
    raw->execute("INSERT INTO messages(scope, sender, text, time, outgoing, delivery) VALUES('chan', 'alice', "
                 "'the vault code is plumbagoquixotic', '2026-01-01T00:00:00.000Z', 0, 'received')");
    raw->execute("INSERT INTO message_search(rowid, plain_text) SELECT id, text FROM messages WHERE id = "
                 "last_insert_rowid()");
    raw->execute("DELETE FROM messages WHERE text LIKE '%plumbagoquixotic%'");
    ASSERT_TRUE(store::testing::databaseFilesHold(path, "plumbagoquixotic"));

    platform::Loop loop{platform::Loop::Time::manual};
    WriteTurns turns{[&] { return store->tryWriteTurn(); }, [&] { store->endWriteTurn(); }};
    RemovedTextScrubber purge(loop, *store, turns);
    purge.request();
    loop.advance(1ms);
    EXPECT_TRUE(store->searchRebuildOwing());
    EXPECT_FALSE(store::testing::databaseFilesHold(path, "plumbagoquixotic"));

    for (int step = 0; step < 1000 && purge.running(); ++step) loop.advance(1ms);
    EXPECT_FALSE(purge.running());
    EXPECT_FALSE(store->searchRebuildOwing());
    EXPECT_EQ(raw->value("SELECT count(*) FROM message_search WHERE message_search MATCH 'line'"), "200");
    purge.shutdown();
}

}  // namespace
}  // namespace velkin::service

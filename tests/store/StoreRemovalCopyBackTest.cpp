// A bulk removal and its purge on a store whose thread syncs the log: every copy of the log
// back into the file, and its emptying, is the store's thread's. The loop's thread makes no
// sync, runs other work while the thread copies, and a kill while the thread copies leaves
// no removed word once the next start's purge and the removal again are through.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/platform/AsioLoop.h"
#include "core/platform/Loop.h"
#include "core/store/LogSyncer.h"
#include "core/store/Store.h"
#include "store/StoreRemovalRoads.h"
#include "store/StoreTestSupport.h"
#include "support/SlowDisk.h"

namespace velkin::store {
namespace {

using testing::RemovalRoads;
using CopyDisk = velkin::testing::SlowDisk;

// Two bulk batches' worth and more, each line with a word of its own: enough log between two
// batches for the removal to ask the store's thread for copies.
constexpr int seededLines = 2400;

std::string scopeOf(int i) { return i % 3 == 0 ? "#copy-a" : "#copy-b"; }

std::set<std::string> allWords(const std::map<std::string, std::set<std::string>>& byScope) {
    std::set<std::string> words;
    for (const auto& [scope, some] : byScope) words.insert(some.begin(), some.end());
    return words;
}

// A store opened on `path` whose thread syncs and copies, reporting on `loop`.
std::unique_ptr<Store> openSyncing(const std::string& path, platform::Loop& loop) {
    auto opened = Store::open(path);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().description);
    if (!opened) return nullptr;
    EXPECT_TRUE((*opened)->syncInBackground(loop));
    return std::move(*opened);
}

// Runs turns of the roads, without waiting for a copy they ask for, until one is asked of the
// store's thread and the thread is held at the file's sync (file syncs held): false when the
// removal and its purge end first.
bool heldInACopy(Store& store, platform::Loop& loop, RemovalRoads& roads, const Future<void>& removed) {
    for (int turn = 0; turn < RemovalRoads::turnLimit; ++turn) {
        if (!store.logCopyAwaited()) {
            if (removed.peek() && !roads.purging()) return false;
            roads.resumeTurns();
            if (platform::asioContext(loop).poll_one() == 0) loop.advance(std::chrono::milliseconds(1));
            continue;
        }
        // A copy that finds nothing to copy syncs nothing and is told at once.
        loop.runUntil([&] { return !store.logCopyAwaited() || CopyDisk::waitingSyncs() > 0; });
        if (CopyDisk::waitingSyncs() > 0) return true;
    }
    return false;
}

// A store on a slow disk made on this thread, the loop's, with its lines seeded; the disk
// counts syncs from when the seeding is through.
class StoreRemovalCopyBackTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = openSyncing(path, loop);
        ASSERT_TRUE(store);
        words = allWords(testing::storeWordLines(*store, seededLines, scopeOf));
        through = store->historyHighWatermark(std::nullopt).value();
        // The seeding's groups waited for their turns on this thread.
        disk.slowDown(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    }
    // A test that failed holding the store's thread lets it close.
    void TearDown() override { disk.letSyncsGo(); }

    testing::TemporaryFolder folder;
    const std::string path = folder.file("history.sqlite3");
    CopyDisk disk{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    platform::Loop loop{platform::Loop::Time::manual};
    std::unique_ptr<Store> store;
    std::set<std::string> words;
    std::int64_t through = 0;
};

TEST_F(StoreRemovalCopyBackTest, TheLoopsThreadMakesNoSyncThroughABulkRemovalAndItsPurge) {
    RemovalRoads roads(*store, loop);
    auto removed = roads.remove({std::nullopt, through, std::nullopt});
    // Counted as the turn that asks for a copy ends: the turn waits for it.
    bool asked = false;
    for (int turn = 0; turn < RemovalRoads::turnLimit && !(removed.peek() && !roads.purging()); ++turn) {
        roads.resumeTurns();
        if (platform::asioContext(loop).poll_one() == 0 && !store->logCopyAwaited())
            loop.advance(std::chrono::milliseconds(1));
        if (store->logCopyAwaited()) {
            asked = true;
            loop.runUntil([&] { return !store->logCopyAwaited(); });
        }
    }
    ASSERT_TRUE(removed.peek() && !roads.purging()) << "the removal or its purge never ended";
    ASSERT_TRUE(*removed.peek());
    EXPECT_TRUE(asked) << "the removal and its purge asked the store's thread for no copy";
    EXPECT_EQ(CopyDisk::syncsOnMakersThread(), 0) << "a sync ran on the loop's thread";
    EXPECT_GT(CopyDisk::syncs(), 0);
    EXPECT_EQ(testing::wordTailsInDatabaseFiles(path, words), std::set<std::string>{});
    EXPECT_EQ(testing::integrityFailures(path), "");
}

TEST_F(StoreRemovalCopyBackTest, TheLoopReadsAndWritesWhileTheStoresThreadCopiesForARemoval) {
    RemovalRoads roads(*store, loop);
    disk.holdFileSyncs();
    auto removed = roads.remove({"#copy-a", through, std::nullopt});
    ASSERT_TRUE(heldInACopy(*store, loop, roads, removed)) << "no copy of the store's thread was held";

    // The loop's own work between the removal's batches, the store's thread held mid-copy.
    const auto waitsBefore = store->busyWaits();
    auto page = store->history("#copy-b", std::nullopt, 50);
    ASSERT_TRUE(page) << page.error().description;
    EXPECT_FALSE(page->messages.empty());
    ASSERT_TRUE(store->tryWriteTurn()) << "a write of the loop was refused its turn during a copy";
    auto stored = store->appendMessage(testing::numberedLine("#copy-b", 1));
    store->endWriteTurn();
    ASSERT_TRUE(stored) << stored.error().description;
    EXPECT_EQ(store->busyWaits(), waitsBefore) << "the loop waited for the store's thread";
    EXPECT_EQ(CopyDisk::syncsOnMakersThread(), 0) << "a sync ran on the loop's thread";

    disk.letSyncsGo();
    ASSERT_TRUE(roads.finish(removed)) << "the removal or its purge never ended";
    ASSERT_TRUE(*removed.peek());
}

// The history file's sync fails in a copy between two of a removal's batches: the batches
// before it are committed, so the removal goes on to its end, applied whole, and the recovery
// copies the log again; stopping there would answer a removal it had half applied as failed.
TEST_F(StoreRemovalCopyBackTest, ARemovalWhoseCopyBetweenBatchesFailsItsFileSyncGoesOnToItsEnd) {
    RemovalRoads roads(*store, loop);
    disk.holdFileSyncs();
    auto removed = roads.remove({std::nullopt, through, std::nullopt});
    ASSERT_TRUE(heldInACopy(*store, loop, roads, removed)) << "no copy between the removal's batches was held";
    ASSERT_FALSE(removed.peek()) << "the removal ended before its last batch";
    CopyDisk::failFileSyncs(1);
    disk.letSyncsGo();
    ASSERT_TRUE(roads.finish(removed)) << "the removal or its purge never ended";
    ASSERT_TRUE(*removed.peek()) << removed.peek()->error().description;
    for (const char* scope : {"#copy-a", "#copy-b"}) EXPECT_EQ(store->historyUsage(scope).value().count, 0) << scope;
    EXPECT_EQ(testing::integrityFailures(path), "");
}

TEST_F(StoreRemovalCopyBackTest, AnEmptyingFailsAfterAFailedSyncUntilTheRecoveryCopiedTheWholeLog) {
    const auto empty = [&] {
        std::optional<Status> told;
        store->emptyWriteAheadLog([&](const Status& emptied) { told = emptied; });
        EXPECT_TRUE(loop.runUntil([&] { return told.has_value(); })) << "the emptying was never told";
        return told.value_or(Status{});
    };
    // The history file's syncs fail: the emptying's own, or the recovery's after it.
    CopyDisk::failFileSyncs(1'000'000);
    EXPECT_FALSE(empty()) << "an emptying whose copy was not on disk was told done";
    EXPECT_FALSE(empty()) << "an emptying was told done before the recovery succeeded";
    const auto logBytes = [&] { return std::filesystem::file_size(path + "-wal"); };
    const auto pageBytes = std::stoull(testing::RawDatabase(path).value("PRAGMA page_size"));
    // The log's header and its first frame: what a start-over leaves.
    const auto startedOver = 32 + 24 + pageBytes;
    EXPECT_GT(logBytes(), startedOver);
    CopyDisk::failFileSyncs(0);
    // The recovery is tried again once its interval is over, on the loop's clock.
    loop.advance(std::chrono::milliseconds(LogSyncer::recoveryRetryMilliseconds));
    EXPECT_TRUE(empty());
    EXPECT_LE(logBytes(), startedOver);
    EXPECT_EQ(CopyDisk::syncsOnMakersThread(), 0) << "a sync ran on the loop's thread";
    EXPECT_EQ(testing::integrityFailures(path), "");
}

// A copy of the store's thread took the whole log (nothing wrote during it) and is held as it
// ends, before the thread decides what follows: a write the loop makes then, a removal's next
// batch once told its copy is done or any other, is not the new log's first, whose header
// SQLite syncs. It appends to the log, and the thread starts the log over afterwards.
TEST_F(StoreRemovalCopyBackTest, NoWriteOfTheLoopRestartsTheLogAfterACopyThatTookItWhole) {
    const auto write = [&](int number) {
        ASSERT_TRUE(loop.runUntil([&] { return store->tryWriteTurn(); })) << "the loop's writes were never resumed";
        auto stored = store->appendMessage(testing::numberedLine("#copy-b", number));
        store->endWriteTurn();
        ASSERT_TRUE(stored) << stored.error().description;
    };
    // A log just started over by the thread: the next copy comes at its threshold.
    std::optional<Status> emptied;
    store->emptyWriteAheadLog([&](const Status& told) { emptied = told; });
    ASSERT_TRUE(loop.runUntil([&] { return emptied.has_value(); }));
    ASSERT_TRUE(*emptied);
    const auto pageBytes = std::stoull(testing::RawDatabase(path).value("PRAGMA page_size"));
    const auto threshold = 32 + LogSyncer::copyBackPages * (24 + pageBytes);
    disk.holdAfterNextCheckpoint();
    // Lines until the one whose commit makes the log long enough for a copy; none after it.
    int number = 0;
    while (std::filesystem::file_size(path + "-wal") < threshold) {
        ASSERT_LT(number, seededLines) << "the log never reached the copy's threshold";
        write(number++);
        if (HasFatalFailure()) return;
    }
    ASSERT_TRUE(loop.runUntil([] { return CopyDisk::waitingAfterCheckpoint() == 1; }))
        << "the store's thread never copied the log back";
    write(number++);
    if (HasFatalFailure()) return;
    EXPECT_EQ(CopyDisk::syncsOnMakersThread(), 0) << "the loop's write started the log over and synced its header";
    disk.letCheckpointGo();
    for (int line = 0; line < 3; ++line) write(number++);
    if (HasFatalFailure()) return;
    EXPECT_EQ(CopyDisk::syncsOnMakersThread(), 0) << "a sync ran on the loop's thread";
    // The index's check writes: closed first, so that it never meets the thread's next start-over.
    store.reset();
    EXPECT_EQ(testing::integrityFailures(path), "");
}

TEST(StoreRemovalCopyBackKillTest, AKillWhileTheStoresThreadCopiesLeavesNoRemovedWordOnceTheRemovalIsThrough) {
    testing::TemporaryFolder folder;
    const auto path = folder.file("history.sqlite3");
    std::map<std::string, std::set<std::string>> words;
    std::int64_t through = 0;
    {
        platform::Loop loop{platform::Loop::Time::manual};
        auto store = openSyncing(path, loop);
        ASSERT_TRUE(store);
        words = testing::storeWordLines(*store, seededLines, scopeOf);
        through = store->historyHighWatermark(std::nullopt).value();
    }
    const Store::HistoryRemovalFilter filter{"#copy-a", through, std::nullopt};
    // The file's sync of a copy the removal asked for never comes: pages of the removal's
    // batches are in the file, the log not started over.
    testing::runKilledChild([&] {
        CopyDisk disk{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
        platform::Loop loop{platform::Loop::Time::manual};
        auto store = openSyncing(path, loop);
        if (!store) return false;
        RemovalRoads roads(*store, loop);
        disk.holdFileSyncs();
        auto removed = roads.remove(filter);
        if (!heldInACopy(*store, loop, roads, removed)) return false;
        ::kill(::getpid(), SIGKILL);
        return true;
    });

    platform::Loop loop{platform::Loop::Time::manual};
    auto store = openSyncing(path, loop);
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->purgeOwing());
    RemovalRoads roads(*store, loop);
    ASSERT_TRUE(roads.finishPurge()) << "the purge at the start never ended";
    auto removed = roads.remove(filter);
    ASSERT_TRUE(roads.finish(removed)) << "the removal or its purge never ended";
    ASSERT_TRUE(*removed.peek());
    auto left = store->historyUsage("#copy-a");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->count, 0);
    EXPECT_EQ(testing::wordTailsInDatabaseFiles(path, words["#copy-a"]), std::set<std::string>{});
    auto kept = store->historyUsage("#copy-b");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->count, static_cast<std::int64_t>(words["#copy-b"].size()));
    EXPECT_EQ(testing::integrityFailures(path), "");
}

}  // namespace
}  // namespace velkin::store

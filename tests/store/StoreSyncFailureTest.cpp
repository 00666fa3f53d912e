// A failed sync of the write-ahead log is final for what it covered: Linux reports a failed
// writeback once, and the next sync succeeds without the pages it dropped. Told by the order
// of the disk's syncs and the store's reports, not by their times.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/Loop.h"
#include "core/store/LogSyncer.h"
#include "store/StoreTestSupport.h"
#include "support/SlowDisk.h"

namespace velkin::store {
namespace {

using Disk = velkin::testing::SlowDisk;

// The log's checkpoint sequence, in its header: one more each time it started over.
std::uint32_t logStartOvers(const std::string& path) {
    std::ifstream log(path + "-wal", std::ios::binary);
    unsigned char header[16] = {};
    if (!log.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
    return std::uint32_t(header[12]) << 24 | std::uint32_t(header[13]) << 16 | std::uint32_t(header[14]) << 8 |
           header[15];
}

std::ptrdiff_t firstFrom(const std::vector<std::string>& notes, std::ptrdiff_t from, const std::string& prefix) {
    for (auto at = from; at < std::ptrdiff_t(notes.size()); ++at)
        if (notes[at].starts_with(prefix)) return at;
    return -1;
}

std::string joined(const std::vector<std::string>& notes) {
    std::string text;
    for (const auto& note : notes) text += note + "; ";
    return text;
}

// One sync fails and the next succeeds: the commit after the failure is not counted on disk
// with that next sync, but only once the log was copied back into the file, the file synced
// and the log started over; then every commit up to it, and those after with the new log's
// syncs.
TEST(StoreSyncFailureTest, AfterAFailedSyncNothingCountsOnDiskUntilTheLogIsCopiedBackAndStartedOver) {
    Disk disk{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    testing::TemporaryFolder folder;
    const std::string path = folder.file("history.sqlite3");
    platform::Loop loop;
    auto opened = Store::open(path);
    ASSERT_TRUE(opened) << opened.error().description;
    Store& store = **opened;
    ASSERT_TRUE(store.syncInBackground(loop));
    std::vector<std::pair<std::uint64_t, bool>> reports;
    std::uint64_t highestReported = 0;
    store.observeDurability([&](std::uint64_t through, const Status& synced) {
        reports.emplace_back(through, bool(synced));
        if (synced) highestReported = std::max(highestReported, through);
        Disk::note((synced ? "on disk " : "failed ") + std::to_string(through));
    });
    ASSERT_TRUE(store.appendMessage(testing::numberedLine("#failing", 0)));
    const std::uint64_t first = store.commitsWritten();
    ASSERT_TRUE(loop.runUntil([&] { return store.commitsDurable() >= first; }));
    const std::uint32_t startOversBefore = logStartOvers(path);

    // Each sync a little slow, so that the commits below meet the failure's recovery under way.
    disk.slowDown(std::chrono::milliseconds(0), std::chrono::milliseconds(20));
    Disk::recordSyncs();
    Disk::failLogSyncs(1);
    ASSERT_TRUE(store.appendMessage(testing::numberedLine("#failing", 1)));
    const std::uint64_t failed = store.commitsWritten();
    ASSERT_TRUE(loop.runUntil([&] { return !reports.empty() && !reports.back().second; }));
    EXPECT_EQ(reports.back().first, failed);
    EXPECT_EQ(store.commitsDurable(), first);
    std::uint64_t after = 0;
    for (int number = 2; number < 6; ++number) {
        ASSERT_TRUE(store.appendMessage(testing::numberedLine("#failing", number)));
        after = store.commitsWritten();
        loop.runReady();
    }
    ASSERT_TRUE(loop.runUntil([&] { return store.commitsDurable() >= after; }));

    const auto notes = Disk::noted();
    SCOPED_TRACE(joined(notes));
    const auto failure = firstFrom(notes, 0, "log sync failed");
    ASSERT_GE(failure, 0);
    // The next sync of the log succeeds, and is not taken for the commits it covered.
    EXPECT_GE(firstFrom(notes, failure + 1, "log synced"), 0);
    const auto fileSynced = firstFrom(notes, failure + 1, "file synced");
    ASSERT_GE(fileSynced, 0) << "the log was never copied back into a synced file";
    // The new log's header, synced by the start-over's own write.
    const auto newLog = firstFrom(notes, fileSynced + 1, "log synced");
    ASSERT_GE(newLog, 0);
    const auto onDisk = firstFrom(notes, failure + 1, "on disk");
    ASSERT_GE(onDisk, 0);
    EXPECT_GT(onDisk, newLog) << "a commit counted on disk before the log was copied back and started over";
    EXPECT_GT(logStartOvers(path), startOversBefore);
    // Nothing reported on disk moved backwards, and nothing past what was written.
    for (const auto& [through, synced] : reports) EXPECT_LE(through, store.commitsWritten());
    EXPECT_GE(highestReported, after);
    EXPECT_FALSE(store.writeAheadLogFault());
}

// The disk refuses the copy back that would recover from a failed sync: the refusal is told,
// nothing counts on disk meanwhile, and once a later try succeeds the refusal is told to be
// over and the commits count again.
TEST(StoreSyncFailureTest, ARefusedCopyBackIsToldAndTheRecoveryTriesAgain) {
    Disk disk{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    testing::TemporaryFolder folder;
    const std::string path = folder.file("history.sqlite3");
    platform::Loop loop;
    auto opened = Store::open(path);
    ASSERT_TRUE(opened) << opened.error().description;
    Store& store = **opened;
    ASSERT_TRUE(store.syncInBackground(loop));
    std::vector<std::string> faults;
    store.observeLogFaults([&](const Status& fault) {
        faults.push_back(fault ? "over" : fault.error().description);
        Disk::note(fault ? "fault over" : "fault");
    });
    ASSERT_TRUE(store.appendMessage(testing::numberedLine("#failing", 0)));
    ASSERT_TRUE(loop.runUntil([&] { return store.commitsDurable() == store.commitsWritten(); }));
    const std::uint64_t before = store.commitsDurable();

    Disk::recordSyncs();
    Disk::failFileSyncs(1);
    Disk::failLogSyncs(1);
    ASSERT_TRUE(store.appendMessage(testing::numberedLine("#failing", 1)));
    ASSERT_TRUE(loop.runUntil([&] { return !faults.empty(); }));
    EXPECT_TRUE(faults.front().starts_with("History storage failed: the write-ahead log could not be "))
        << faults.front();
    EXPECT_TRUE(store.writeAheadLogFault());
    EXPECT_EQ(store.commitsDurable(), before);
    ASSERT_TRUE(loop.runUntil([&] { return store.commitsDurable() == store.commitsWritten(); }));
    ASSERT_TRUE(loop.runUntil([&] { return faults.size() == 2; }));
    EXPECT_EQ(faults.back(), "over");
    EXPECT_FALSE(store.writeAheadLogFault());
    const auto notes = Disk::noted();
    SCOPED_TRACE(joined(notes));
    const auto refused = firstFrom(notes, 0, "file sync failed");
    ASSERT_GE(refused, 0);
    const auto fileSynced = firstFrom(notes, refused + 1, "file synced");
    ASSERT_GE(fileSynced, 0);
    EXPECT_GT(firstFrom(notes, 0, "fault over"), fileSynced);
}

}  // namespace
}  // namespace velkin::store

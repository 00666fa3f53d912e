// The log syncer on its own, with the test as the loop: a connection of the test's commits and
// tells the syncer, and the disk holds or fails the store's threads at the moments where a
// report could claim more than the disk has.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/Loop.h"
#include "core/store/LogSyncer.h"
#include "core/store/SQLite.h"
#include "store/StoreTestSupport.h"
#include "support/SlowDisk.h"

namespace velkin::store {
namespace {

using SyncerDisk = velkin::testing::SlowDisk;

struct SyncerReport {
    std::uint64_t through = 0;
    bool synced = false;
};

std::string describedReports(const std::vector<SyncerReport>& reports) {
    std::string text;
    for (const auto& report : reports)
        text += std::to_string(report.through) + (report.synced ? " on disk; " : " failed; ");
    return text;
}

class LogSyncerTest : public ::testing::Test {
protected:
    SyncerDisk disk{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    testing::TemporaryFolder folder;
    const std::string path = folder.file("history.sqlite3");
    platform::Loop loop;
    std::unique_ptr<Database> db;
    std::unique_ptr<LogSyncer> syncer;
    std::vector<SyncerReport> reports;
    std::uint64_t commits = 0;
    int logPages = 0;

    void SetUp() override {
        // What a power cut leaves, for every file opened from here.
        SyncerDisk::keepDiskImage();
        auto opened = Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
        ASSERT_TRUE(opened) << opened.error().description;
        db = std::make_unique<Database>(std::move(*opened));
        ASSERT_TRUE(db->execute("PRAGMA journal_mode = WAL"));
        ASSERT_TRUE(db->execute("PRAGMA synchronous = NORMAL"));
        // The loop copies nothing back: that is the syncer's.
        sqlite3_wal_hook(
            db->handle(),
            [](void* pages, sqlite3*, const char*, int logged) {
                *static_cast<int*>(pages) = logged;
                return SQLITE_OK;
            },
            &logPages);
        ASSERT_TRUE(db->execute("CREATE TABLE lines(text TEXT)"));
        auto started = LogSyncer::start(loop, path, [this](std::uint64_t through, const Status& synced) {
            reports.push_back({through, bool(synced)});
        });
        ASSERT_TRUE(started) << started.error().description;
        syncer = std::move(*started);
    }

    void TearDown() override {
        disk.letSyncsGo();
        disk.letCheckpointGo();
        syncer.reset();
        db.reset();
    }

    // A commit of the loop's, told to the syncer as the store tells it.
    std::uint64_t commit(const std::string& text, int toldPages = -1) {
        const std::string insert = "INSERT INTO lines VALUES('" + text + "')";
        EXPECT_TRUE(db->execute(insert.c_str())) << "the loop's commit of " << text << " failed";
        syncer->committed(++commits, toldPages < 0 ? logPages : toldPages);
        return commits;
    }

    // Runs the loop until `done`, or fails with what it waited for.
    ::testing::AssertionResult runUntil(const std::function<bool()>& done, const std::string& what) {
        if (loop.runUntil(done, std::chrono::seconds(30))) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "waited 30 s for " << what
                                             << "; reports: " << describedReports(reports);
    }

    bool reported(std::uint64_t through, bool synced) const {
        for (const auto& report : reports)
            if (report.through >= through && report.synced == synced) return true;
        return false;
    }

    // Whether the lines a power cut leaves on the disk now hold `text`.
    bool survivesAPowerCut(const std::string& text) {
        testing::TemporaryFolder cut;
        SyncerDisk::cutPower(cut.path().string());
        sqlite3* image = nullptr;
        bool found = false;
        if (sqlite3_open_v2(cut.file("history.sqlite3").c_str(), &image, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            sqlite3_stmt* count = nullptr;
            const std::string query = "SELECT COUNT(*) FROM lines WHERE text = '" + text + "'";
            if (sqlite3_prepare_v2(image, query.c_str(), -1, &count, nullptr) == SQLITE_OK &&
                sqlite3_step(count) == SQLITE_ROW)
                found = sqlite3_column_int64(count, 0) == 1;
            sqlite3_finalize(count);
        }
        sqlite3_close_v2(image);
        return found;
    }
};

// A sync that began before a failure and the recovery after it covers what the recovery put on
// disk already: whatever it says, nothing is told of it. Were it told, a line shown on disk
// would be said lost, and the log copied back once more for nothing.
TEST_F(LogSyncerTest, ASyncThatBeganBeforeARecoveryIsToldNothing) {
    commit("first");
    ASSERT_TRUE(runUntil([&] { return reported(1, true); }, "the first commit's sync"));

    // The syncing thread takes the next commit and is held at its sync.
    disk.holdNextSync();
    commit("held");
    ASSERT_TRUE(runUntil([] { return SyncerDisk::waitingSyncs() == 1; }, "the syncing thread to reach its sync"));
    // Meanwhile a copy back's sync of the file fails, and the recovery puts every commit so far
    // on disk.
    SyncerDisk::failFileSyncs(1);
    // A log as long as the copy back's threshold, written for real: the recovery checks the
    // frames it rebuilds against the lengths the commits told.
    const std::string filler = "INSERT INTO lines VALUES(zeroblob(" + std::to_string(LogSyncer::copyBackPages * 4096) + "))";
    ASSERT_TRUE(db->execute(filler.c_str()));
    const auto copied = commit("copied");
    ASSERT_GE(logPages, LogSyncer::copyBackPages);
    ASSERT_TRUE(runUntil([&] { return reported(copied, false); }, "the failed copy's report"));
    ASSERT_TRUE(runUntil([&] { return reported(copied, true); }, "the recovery's report"));
    ASSERT_TRUE(survivesAPowerCut("held"));
    const auto recovered = reports.size();

    // The held sync ends in a failure now: it began before all of that.
    SyncerDisk::failLogSyncs(1);
    disk.letSyncsGo();
    const auto after = commit("after");
    ASSERT_TRUE(runUntil([&] { return reported(after, true); }, "the next commit's sync"));
    for (auto report = recovered; report < reports.size(); ++report)
        EXPECT_TRUE(reports[report].synced)
            << "a sync that began before the recovery told commit " << reports[report].through
            << " failed after the recovery told it on disk; reports: " << describedReports(reports);
}

// The recovery reports on disk what the file holds once its copy ends. A commit of the loop's
// that comes between that copy and the new log's first write is in the new log alone, where a
// failed sync may drop it while the recovery's own write goes to disk after it: so the recovery
// counts only when its own write was the new log's first, and copies the log again otherwise.
TEST_F(LogSyncerTest, ACommitBetweenARecoverysCopyAndItsFirstWriteIsToldOnlyOnDisk) {
    commit("first");
    ASSERT_TRUE(runUntil([&] { return reported(1, true); }, "the first commit's sync"));

    // A failed sync sets off the recovery; its copy back is held as it ends.
    disk.holdAfterNextCheckpoint();
    SyncerDisk::failLogSyncs(1);
    commit("lost sync");
    ASSERT_TRUE(runUntil([&] { return reported(2, false); }, "the failed sync's report"));
    ASSERT_TRUE(
        runUntil([] { return SyncerDisk::waitingAfterCheckpoint() == 1; }, "the recovery's copy back to end"));
    // The loop commits then, and the syncing thread's sync of it fails, dropping it.
    disk.holdNextSync();
    const auto between = commit("between");
    ASSERT_TRUE(runUntil([] { return SyncerDisk::waitingSyncs() == 1; }, "the syncing thread to reach its sync"));
    SyncerDisk::failLogSyncs(1);
    disk.letSyncsGo();
    ASSERT_TRUE(runUntil([&] { return reported(between, false); }, "the second failed sync's report"));
    disk.letCheckpointGo();
    ASSERT_TRUE(runUntil([&] { return reported(between, true); }, "the recovery's report"));
    EXPECT_TRUE(survivesAPowerCut("between"))
        << "the recovery told a commit on disk that a power cut loses; reports: " << describedReports(reports);
}

}  // namespace
}  // namespace velkin::store

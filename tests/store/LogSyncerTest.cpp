// The log syncer on its own, with the test as the loop: a connection of the test's commits and
// tells the syncer, and the disk holds or fails the store's threads at the moments where a
// report could claim more than the disk has.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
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
    // The loop the syncer reports on: `loop`, or a test's own on the manual clock.
    platform::Loop* reportLoop = &loop;
    std::unique_ptr<Database> db;
    std::unique_ptr<LogSyncer> syncer;
    std::vector<SyncerReport> reports;
    std::vector<std::string> faults;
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
        startSyncer(loop);
    }

    void startSyncer(platform::Loop& on) {
        syncer.reset();
        reportLoop = &on;
        auto started = LogSyncer::start(on, path, [this](std::uint64_t through, const Status& synced) {
            reports.push_back({through, bool(synced)});
        });
        ASSERT_TRUE(started) << started.error().description;
        syncer = std::move(*started);
        syncer->onFault([this](const Status& fault, LogFault) {
            if (!fault) faults.push_back(fault.error().description);
        });
    }

    // A copy back the loop asks for, told done or not once the copying thread answered it.
    ::testing::AssertionResult askCopy(LogSyncer::Copy kind) {
        std::optional<bool> told;
        syncer->copyForLoop(kind, [&](const Status& copied) { told = bool(copied); });
        return runUntil([&] { return told.has_value(); }, "a copy's answer");
    }

    // Commits until the log is as long as the copying thread's threshold, written for real.
    std::uint64_t fillLog(const std::string& text) {
        const std::string filler =
            "INSERT INTO lines VALUES(zeroblob(" + std::to_string(LogSyncer::copyBackPages * 4096) + "))";
        EXPECT_TRUE(db->execute(filler.c_str()));
        const auto filled = commit(text);
        EXPECT_GE(logPages, LogSyncer::copyBackPages);
        return filled;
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
        if (reportLoop->runUntil(done, std::chrono::seconds(30))) return ::testing::AssertionSuccess();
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

// Every sync of the history file fails, the log is long and the loop keeps asking for copies
// and growing the log: the recovery is tried once, and again only each time its interval on
// the loop's clock is over. What the copying thread did meanwhile is known by order: each copy
// asked is answered after whatever the thread did before it.
TEST_F(LogSyncerTest, ARecoveryOnAFailingDiskIsTriedOncePerIntervalWhateverAsksForACopy) {
    platform::Loop manual{platform::Loop::Time::manual};
    startSyncer(manual);
    if (HasFatalFailure()) return;
    commit("first");
    ASSERT_TRUE(runUntil([&] { return reported(1, true); }, "the first commit's sync"));

    SyncerDisk::recordSyncs();
    SyncerDisk::failFileSyncs(1'000'000);
    // Each try of the recovery copies the whole log and fails at the file's sync, once.
    const auto tries = [] {
        const auto notes = SyncerDisk::noted();
        return std::count(notes.begin(), notes.end(), "file sync failed");
    };
    const auto filled = fillLog("long");
    ASSERT_TRUE(runUntil([&] { return reported(filled, false); }, "the failed copy's report"));
    // Answered once the first try is over, or while the thread waits for the next.
    ASSERT_TRUE(askCopy(LogSyncer::Copy::step));
    ASSERT_EQ(tries(), 2) << "the copy back's and the first recovery's";

    // Whatever asks for a copy while the clock stands still: no try.
    for (int ask = 0; ask < 5; ++ask) {
        commit("growing " + std::to_string(ask), LogSyncer::copyBackPages + ask);
        ASSERT_TRUE(askCopy(ask % 2 == 0 ? LogSyncer::Copy::step : LogSyncer::Copy::empty));
    }
    manual.advance(std::chrono::milliseconds(LogSyncer::recoveryRetryMilliseconds - 1));
    ASSERT_TRUE(askCopy(LogSyncer::Copy::step));
    EXPECT_EQ(tries(), 2) << "the recovery was tried again before its interval was over";

    // The interval is over: one more try, answered after it.
    manual.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(askCopy(LogSyncer::Copy::step));
    ASSERT_TRUE(askCopy(LogSyncer::Copy::empty));
    EXPECT_EQ(tries(), 3) << "not one try once the interval was over";

    // Once the disk takes the file's syncs again, the next interval's try recovers.
    SyncerDisk::failFileSyncs(0);
    const auto last = commit("last", LogSyncer::copyBackPages + 10);
    manual.advance(std::chrono::milliseconds(LogSyncer::recoveryRetryMilliseconds));
    ASSERT_TRUE(runUntil([&] { return reported(last, true); }, "the recovery's report"));
    EXPECT_EQ(tries(), 3);
    EXPECT_TRUE(faults.empty() || faults.back().find("lost lines") == std::string::npos);
}

// A failed sync of the log's, told after a copy took the whole log and before the start-over
// that follows it restarts the log, dropped nothing of a counted commit (its pages are on disk
// again with the copy's own sync): the recovery judges the old log's frames, finds them whole,
// and says nothing of lost lines. Were the start-over to restart the log first, the recovery
// would find a log of one frame where the commits had written a thousand.
TEST_F(LogSyncerTest, ASyncFailedBeforeAStartOverRestartsTheLogLosesNoLine) {
    commit("first");
    ASSERT_TRUE(runUntil([&] { return reported(1, true); }, "the first commit's sync"));
    // The syncing thread takes the next commit and is held at its sync.
    disk.holdNextSync();
    const auto held = commit("held");
    ASSERT_TRUE(runUntil([] { return SyncerDisk::waitingSyncs() == 1; }, "the syncing thread to reach its sync"));
    // The log reaches the threshold: the copy takes all of it, and is held as it ends.
    disk.holdAfterNextCheckpoint();
    const auto filled = fillLog("long");
    ASSERT_TRUE(runUntil([] { return SyncerDisk::waitingAfterCheckpoint() == 1; }, "the copy back to end"));
    // The held sync fails now, after the copy, before the start-over.
    SyncerDisk::failLogSyncs(1);
    disk.letSyncsGo();
    ASSERT_TRUE(runUntil([&] { return reported(held, false); }, "the failed sync's report"));
    disk.letCheckpointGo();
    ASSERT_TRUE(runUntil([&] { return reported(filled, true) || !faults.empty(); }, "the recovery's report"));
    EXPECT_TRUE(faults.empty()) << "told: " << (faults.empty() ? "" : faults.front());
    EXPECT_TRUE(reported(filled, true)) << describedReports(reports);
    EXPECT_TRUE(survivesAPowerCut("long"));
}

// SQLite's index of the log as `LogSyncer::rebuildLogIndex` reads and writes it by hand: an
// update of the vendored SQLite that moves any of it fails here, naming what moved.
TEST(LogIndexLayoutTest, TheIndexIsLaidOutAsTheRecoveryReadsIt) {
    testing::TemporaryFolder folder;
    const std::string path = folder.file("history.sqlite3");
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    auto opened = Database::open(path, flags);
    ASSERT_TRUE(opened) << opened.error().description;
    Database writer = std::move(*opened);
    ASSERT_TRUE(writer.execute("PRAGMA journal_mode = WAL"));
    ASSERT_TRUE(writer.execute("CREATE TABLE lines(text TEXT)"));
    for (int line = 0; line < 5; ++line) ASSERT_TRUE(writer.execute("INSERT INTO lines VALUES('before')"));
    // A reader of every frame so far: the copy takes them all, and the write after it appends
    // instead of starting the log over, so that the frames and the copied ones differ.
    auto reading = Database::open(path, flags);
    ASSERT_TRUE(reading) << reading.error().description;
    Database reader = std::move(*reading);
    ASSERT_TRUE(reader.execute("BEGIN"));
    ASSERT_TRUE(reader.execute("SELECT count(*) FROM lines"));
    int logged = 0;
    int copied = 0;
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(writer.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &logged, &copied),
              SQLITE_OK);
    for (int line = 0; line < 3; ++line) ASSERT_TRUE(writer.execute("INSERT INTO lines VALUES('after')"));
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(writer.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &logged, &copied),
              SQLITE_OK);
    ASSERT_GT(copied, 0);
    ASSERT_GT(logged, copied);

    sqlite3_file* file = nullptr;
    ASSERT_EQ(sqlite3_file_control(writer.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file), SQLITE_OK);
    ASSERT_TRUE(file && file->pMethods && file->pMethods->iVersion >= 2);
    volatile void* region = nullptr;
    ASSERT_EQ(file->pMethods->xShmMap(file, 0, 32 * 1024, 0, &region), SQLITE_OK);
    ASSERT_NE(region, nullptr);
    const auto* index = static_cast<const volatile unsigned char*>(region);
    const auto word = [&](int offset) {
        std::uint32_t value = 0;
        std::memcpy(&value, const_cast<const unsigned char*>(index) + offset, sizeof value);
        return value;
    };
    using Index = LogSyncer::LogIndex;
    EXPECT_EQ(word(Index::version), Index::knownVersion) << "the index's version (SQLite " << sqlite3_libversion() << ")";
    EXPECT_EQ(index[Index::headerInit], 1) << "the header's isInit byte";
    EXPECT_EQ(word(Index::frames), static_cast<std::uint32_t>(logged)) << "the count of frames up to the last commit";
    EXPECT_EQ(word(Index::copiedFrames), static_cast<std::uint32_t>(copied)) << "the count of frames copied back";

    // The writer's lock: held by hand, it keeps another connection's write from beginning (at
    // once, without waiting), and let go, lets it begin.
    ASSERT_TRUE(reader.execute("COMMIT"));
    sqlite3_busy_timeout(reader.handle(), 0);
    ASSERT_EQ(file->pMethods->xShmLock(file, Index::writerLock, 1, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE), SQLITE_OK);
    const int begun = sqlite3_exec(reader.handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (begun == SQLITE_OK) (void)reader.execute("ROLLBACK");
    file->pMethods->xShmLock(file, Index::writerLock, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
    EXPECT_EQ(begun & 0xff, SQLITE_BUSY) << "the writer's lock";
    EXPECT_EQ(sqlite3_exec(reader.handle(), "BEGIN IMMEDIATE; ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
}

}  // namespace
}  // namespace velkin::store

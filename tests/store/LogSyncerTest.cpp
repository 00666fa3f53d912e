// The log syncer on its own, with the test as the loop: a connection of the test's commits and
// tells the syncer, and the disk holds or fails the store's threads at the moments where a
// report could claim more than the disk has.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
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
        auto started = LogSyncer::start(on, path, LogSyncer::LeftLog::none,
                                        [this](std::uint64_t through, const Status& synced) {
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
    // The loop commits then, and the syncing thread's sync of it fails, dropping it. Its commit
    // is the new log's first, whose header it syncs: its descriptor of the log takes the failure
    // the syncing thread was told first (Linux tells every descriptor), as the recovery's does.
    sqlite3_file* loopsLog = nullptr;
    ASSERT_EQ(sqlite3_file_control(db->handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &loopsLog), SQLITE_OK);
    (void)loopsLog->pMethods->xSync(loopsLog, SQLITE_SYNC_NORMAL);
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

// Linux tells a failed sync to every descriptor open on the log. The commit's sync fails, and
// so does the first try of the recovery, at its own sync; the next try succeeds. The syncing
// thread's descriptor was told the failures the recovery met and outlived: the next commit's
// sync is told on disk all the same, not failed for them (which would refuse devices' reads
// and copy the whole log again for nothing).
TEST_F(LogSyncerTest, TheFailuresARecoveryOutlivedAreNotToldAgainByTheNextCommitsSync) {
    platform::Loop manual{platform::Loop::Time::manual};
    startSyncer(manual);
    if (HasFatalFailure()) return;
    commit("first");
    ASSERT_TRUE(runUntil([&] { return reported(1, true); }, "the first commit's sync"));

    SyncerDisk::failLogSyncs(3);
    const auto failed = commit("failed");
    // The next try waits for its interval on the loop's clock.
    ASSERT_TRUE(runUntil(
        [&] {
            manual.advance(std::chrono::milliseconds(LogSyncer::recoveryRetryMilliseconds));
            return reported(failed, true);
        },
        "the recovery's report"));
    const auto told = reports.size();
    const auto next = commit("next");
    ASSERT_TRUE(runUntil([&] { return reported(next, true) || reported(next, false); }, "the next commit's sync"));
    for (auto report = told; report < reports.size(); ++report)
        EXPECT_TRUE(reports[report].synced) << "a failure the recovery outlived was told again; reports: "
                                            << describedReports(reports);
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

// The recovery after a failed sync checks the log's frames on the store's thread, and the loop
// reads meanwhile as it always does: should the recovery leave SQLite's index of the log
// invalid for a moment, the loop's next read would rebuild it from the whole log itself (SQLite's
// own recovery, on the loop), or wait for the store's thread doing so.
TEST_F(LogSyncerTest, TheLoopReadsDuringARecoveryWithoutRecoveringTheLogOrWaiting) {
    commit("first");
    ASSERT_TRUE(runUntil([&] { return reported(1, true); }, "the first commit's sync"));
    // The recovery lets the log's writer lock go once it has judged the log's frames under it.
    disk.holdAfterNextWriterUnlock();
    SyncerDisk::failLogSyncs(1);
    const auto failed = commit("failed");
    ASSERT_TRUE(runUntil([&] { return reported(failed, false); }, "the failed sync's report"));
    ASSERT_TRUE(runUntil([] { return SyncerDisk::waitingAfterWriterUnlock() == 1; },
                         "the recovery to let the log's writer lock go"));

    const int recoveries = SyncerDisk::recoveriesOnMakersThread();
    sqlite3_busy_timeout(db->handle(), 0);
    {
        auto count = db->prepareOnce("SELECT count(*) FROM lines");
        ASSERT_TRUE(count);
        const auto row = count->step();
        ASSERT_TRUE(row) << "the loop's read failed (it waited for a lock): " << row.error().description;
        ASSERT_TRUE(*row);
        EXPECT_EQ(count->columnInt64(0), 2);
    }
    EXPECT_EQ(SyncerDisk::recoveriesOnMakersThread(), recoveries)
        << "the loop's read rebuilt the log's index from the whole log";

    disk.letWriterGo();
    ASSERT_TRUE(runUntil([&] { return reported(failed, true); }, "the recovery's report"));
    EXPECT_TRUE(faults.empty()) << "told: " << (faults.empty() ? "" : faults.front());
}

// A failed sync dropped the frames of a commit, which read back as the disk's old content: the
// recovery ends the log at the commit before them, as a recovery after a crash would. The
// database the loop reads then is that commit's, sound, and goes on taking commits, the power
// cut's image too; and the lines lost are told, for good, with no commit from the break on
// told on disk.
TEST_F(LogSyncerTest, ARecoveryEndsTheLogBeforeAFrameAFailedSyncDroppedAndTellsTheLinesLost) {
    SyncerDisk::evictOnFailedSync();
    const auto first = commit("first");
    ASSERT_TRUE(runUntil([&] { return reported(first, true); }, "the first commit's sync"));
    const int recoveries = SyncerDisk::recoveriesOnMakersThread();
    SyncerDisk::failLogSyncs(1);
    const auto dropped = commit("dropped");
    ASSERT_TRUE(runUntil([&] { return reported(dropped, false); }, "the failed sync's report"));
    ASSERT_GT(SyncerDisk::evictedWrites(), 0);
    ASSERT_TRUE(runUntil([&] { return !faults.empty(); }, "the lost lines' fault"));
    EXPECT_NE(faults.back().find("the disk lost lines"), std::string::npos) << "told: " << faults.back();
    // Answered once the recovery is through: the loop's next write meets none of its locks.
    ASSERT_TRUE(askCopy(LogSyncer::Copy::step));

    const auto lines = [&] {
        std::vector<std::string> texts;
        auto read = db->prepareOnce("SELECT text FROM lines ORDER BY rowid");
        EXPECT_TRUE(read);
        if (!read) return texts;
        for (auto row = read->step(); row && *row; row = read->step()) texts.push_back(read->columnText(0));
        return texts;
    };
    const auto integrity = [&] {
        auto check = db->prepareOnce("PRAGMA integrity_check");
        if (!check) return check.error().description;
        const auto row = check->step();
        return row && *row ? check->columnText(0) : std::string("no answer");
    };
    EXPECT_EQ(lines(), std::vector<std::string>{"first"});
    EXPECT_EQ(integrity(), "ok");
    commit("later");
    EXPECT_EQ(lines(), (std::vector<std::string>{"first", "later"}));
    EXPECT_EQ(integrity(), "ok");
    EXPECT_EQ(SyncerDisk::recoveriesOnMakersThread(), recoveries) << "the loop rebuilt the log's index";
    EXPECT_TRUE(survivesAPowerCut("first"));
    for (const auto& report : reports)
        EXPECT_FALSE(report.synced && report.through >= dropped)
            << "commit " << report.through << " told on disk; reports: " << describedReports(reports);
}

// A copy that a reader kept from the newer frames wrote the older into the file without
// syncing it, and counted them copied; the next copy's sync of the file failed and dropped
// them, and the loop read one of those pages as the disk's old content meanwhile. The
// recovery counts no frame copied, and the loop forgets what it read before: from then on it
// reads the page from the log again, while the recovery's copy is still to come.
TEST_F(LogSyncerTest, APageTheLoopReadAfterAFailedSyncDroppedItIsReadAgainOnceTheRecoveryCheckedTheLog) {
    SyncerDisk::evictOnFailedSync();
    // The lines' table keeps its page from here on: the long log below is another table's.
    ASSERT_TRUE(db->execute("CREATE TABLE filler(b BLOB)"));
    const auto first = commit("first");
    ASSERT_TRUE(runUntil([&] { return reported(first, true); }, "the first commit's sync"));
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM lines;", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string filler = "INSERT INTO filler VALUES(zeroblob(" + std::to_string(LogSyncer::copyBackPages * 4096) + "))";
    ASSERT_TRUE(db->execute(filler.c_str()));
    syncer->committed(++commits, logPages);
    ASSERT_TRUE(askCopy(LogSyncer::Copy::step)) << "the copy up to the reader's frames";
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);

    // The next copy takes the rest, and its sync of the file fails.
    disk.holdAfterNextCheckpoint();
    SyncerDisk::failFileSyncs(1);
    syncer->copyForLoop(LogSyncer::Copy::step, [](const Status&) {});
    ASSERT_TRUE(runUntil([] { return SyncerDisk::waitingAfterCheckpoint() == 1; }, "the failed copy to end"));
    const auto lines = [&] {
        std::vector<std::string> texts;
        auto read = db->prepareOnce("SELECT text FROM lines ORDER BY rowid");
        if (!read) return std::vector<std::string>{read.error().description};
        for (auto row = read->step();; row = read->step()) {
            if (!row) return std::vector<std::string>{row.error().description};
            if (!*row) return texts;
            texts.push_back(read->columnText(0));
        }
    };
    ASSERT_NE(lines(), std::vector<std::string>{"first"}) << "the loop read the lines' page before the failed sync dropped it";

    // Once the recovery has checked the log, before its copy.
    disk.holdAfterNextWriterUnlock();
    disk.letCheckpointGo();
    ASSERT_TRUE(runUntil([] { return SyncerDisk::waitingAfterWriterUnlock() == 1; },
                         "the recovery to let the log's writer lock go"));
    EXPECT_EQ(lines(), std::vector<std::string>{"first"});
    disk.letWriterGo();
    ASSERT_TRUE(runUntil([&] { return reported(commits, true); }, "the recovery's report"));
    EXPECT_EQ(lines(), std::vector<std::string>{"first"});
    for (const auto& fault : faults) EXPECT_EQ(fault.find("lost lines"), std::string::npos) << "told: " << fault;
}

// SQLite's index of the log as `LogSyncer::checkLogChain` reads and writes it by hand: an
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
    EXPECT_EQ(word(Index::copiesAttempted), static_cast<std::uint32_t>(copied))
        << "the count of frames a copy began to copy";
    auto pageCount = writer.prepareOnce("PRAGMA page_count");
    ASSERT_TRUE(pageCount);
    const auto counted = pageCount->step();
    ASSERT_TRUE(counted && *counted);
    EXPECT_EQ(word(Index::pages), static_cast<std::uint32_t>(pageCount->columnInt64(0)))
        << "the database's pages after the last commit";
    // The log's own header and its last frame's, as the file holds them (big-endian).
    auto pageSize = writer.prepareOnce("PRAGMA page_size");
    ASSERT_TRUE(pageSize);
    const auto sized = pageSize->step();
    ASSERT_TRUE(sized && *sized);
    std::ifstream logFile(path + "-wal", std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(logFile)), {});
    const auto logWord = [&](std::size_t offset) {
        std::uint32_t value = 0;
        for (std::size_t at = offset; at < offset + 4 && at < log.size(); ++at)
            value = value << 8 | static_cast<unsigned char>(log[at]);
        return value;
    };
    const std::size_t lastFrame = 32 + std::size_t(logged - 1) * std::size_t(pageSize->columnInt64(0) + 24);
    EXPECT_EQ(word(Index::frameChecksum), logWord(lastFrame + 16)) << "the checksum of the last commit's frame";
    EXPECT_EQ(word(Index::frameChecksum + 4), logWord(lastFrame + 20)) << "the checksum of the last commit's frame";
    EXPECT_EQ(std::memcmp(const_cast<const unsigned char*>(index) + Index::salts, log.data() + 16, 8), 0)
        << "the log's salts";
    // The header's checksum, SQLite's sums of pairs of words over what comes before it.
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    for (int at = 0; at < Index::headerChecksum; at += 8) {
        first += word(at) + second;
        second += word(at + 4) + first;
    }
    EXPECT_EQ(word(Index::headerChecksum), first) << "the header's checksum";
    EXPECT_EQ(word(Index::headerChecksum + 4), second) << "the header's checksum";
    EXPECT_EQ(std::memcmp(const_cast<const unsigned char*>(index),
                          const_cast<const unsigned char*>(index) + Index::headerSize, Index::headerSize),
              0)
        << "the header's second copy";
    // Each commit counts a change.
    const std::uint32_t changes = word(Index::changes);
    ASSERT_TRUE(writer.execute("INSERT INTO lines VALUES('counted')"));
    EXPECT_EQ(word(Index::changes), changes + 1) << "the count of the header's changes";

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
    // The checkpointer's, the same for another connection's copy back.
    ASSERT_EQ(file->pMethods->xShmLock(file, Index::checkpointerLock, 1, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE),
              SQLITE_OK);
    const int held = sqlite3_wal_checkpoint_v2(reader.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    file->pMethods->xShmLock(file, Index::checkpointerLock, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
    EXPECT_EQ(held & 0xff, SQLITE_BUSY) << "the checkpointer's lock";
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(reader.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr),
              SQLITE_OK);
}

}  // namespace
}  // namespace velkin::store

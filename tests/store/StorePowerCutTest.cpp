// Power cuts around the store's failed and slow syncs, on a disk that keeps, file by file,
// what a power cut would leave (a failed sync drops what it covered, as Linux does): the image
// is sound and holds every commit the store counted on disk, whichever sync failed, however
// often, and wherever the power went; and no sync ran on the loop's thread.
// Each case's moments are made by holding the store's syncs, never by waiting.
// Should the disk also evict what a failed sync dropped, the recovery finds the log's chain
// broken: no commit from the break on is counted on disk then or later, and the store says
// that the disk lost lines. A store closed before its recovery leaves the log's frames to the
// next opening, which opens the file sound.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/Loop.h"
#include "core/store/LogSyncer.h"
#include "store/StoreTestSupport.h"
#include "support/SlowDisk.h"

namespace velkin::store {
namespace {

using CutDisk = velkin::testing::SlowDisk;

enum class Failing {
    commitsLog,         // the log's sync after the loop's commits
    commitsLogEvicted,  // the same, the pages it dropped evicted: the break's lines are lost
    fileAfterPartial,   // the file's, in a whole copy after one that left a reader's part
    fileInWholeCopy,    // the file's, in a copy back that takes the whole log
    newLogsFirst,       // the new log's header, after a whole copy
    recoverysLog,       // after a failed sync of the log, the recovery's syncs of it
    recoverysFile,      // after a failed sync of the log, the recovery's of the file
};

enum class Cut {
    whileFailing,    // at the first failure told
    whileRecovering, // with the store's next sync held
    afterRecovery,   // once every commit counted on disk again
};

struct PowerCutCase {
    const char* name;
    Failing failing;
    int failures;  // 1: once; more: a spell
    Cut cut;
    bool slow = false;  // and every sync slow: held until the cut
};

void PrintTo(const PowerCutCase& powerCut, std::ostream* out) { *out << powerCut.name; }

// What the image of a power cut holds: sound or not, and the numbers of its lines.
struct Image {
    std::string integrity;
    std::set<int> lines;
};

Image readImage(const std::string& path) {
    Image image;
    sqlite3* db = nullptr;
    // Past the slow disk, which would keep an image of the image too and write it, by its
    // name, into the folder of a later cut.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, "unix-excl") != SQLITE_OK) {
        image.integrity = sqlite3_errmsg(db);
        sqlite3_close(db);
        return image;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW)
            image.integrity += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    } else {
        image.integrity = sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
    if (sqlite3_prepare_v2(db, "SELECT text FROM messages", -1, &statement, nullptr) == SQLITE_OK)
        while (sqlite3_step(statement) == SQLITE_ROW)
            image.lines.insert(std::stoi(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)) + 5));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return image;
}

class StorePowerCutTest : public ::testing::TestWithParam<PowerCutCase> {
protected:
    void SetUp() override {
        CutDisk::keepDiskImage();
        opened = Store::open(path);
        ASSERT_TRUE(opened) << opened.error().description;
        ASSERT_TRUE(store().syncInBackground(loop));
        store().observeDurability([this](std::uint64_t through, const Status& synced) {
            if (synced) return;
            ++failuresTold;
            failedThrough = std::max(failedThrough, through);
        });
        // Counted from here: the opening's own syncs are no commit's.
        disk.slowDown(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
    }
    void TearDown() override {
        disk.letSyncsGo();
        CutDisk::failLogSyncs(0);
        CutDisk::failFileSyncs(0);
        CutDisk::failNewLogsFirstSyncs(0);
    }

    Store& store() { return **opened; }

    // One line in a commit of its own, in a write turn as the loop's writes take them.
    void append() {
        ASSERT_TRUE(loop.runUntil([&] { return store().tryWriteTurn(); }));
        const int number = next++;
        auto stored = store().appendMessage(testing::numberedLine("#cut", number));
        store().endWriteTurn();
        ASSERT_TRUE(stored) << stored.error().description;
        lineCommits.emplace_back(number, store().commitsWritten());
        loop.runReady();
    }

    // Lines until `done`, each a commit (a copy back comes once the log is long).
    void appendUntil(const std::function<bool()>& done) {
        while (!done()) {
            ASSERT_LT(next, lineLimit) << "the store never came to the moment the case needs";
            append();
            if (HasFatalFailure()) return;
        }
    }

    // Runs the loop until `done`, a line stored each time it finds the store taking writes.
    bool appendWhileWaiting(const std::function<bool()>& done) {
        return loop.runUntil([&] {
            if (done() || next >= lineLimit) return true;
            if (store().tryWriteTurn()) {
                const int number = next++;
                EXPECT_TRUE(store().appendMessage(testing::numberedLine("#cut", number)));
                store().endWriteTurn();
                lineCommits.emplace_back(number, store().commitsWritten());
            }
            return false;
        }) && done();
    }

    // The disk's image now, read back, with every line counted on disk in it.
    void cutPower(const std::string& when) {
        SCOPED_TRACE(when);
        const std::uint64_t durable = store().commitsDurable();
        const auto image = folder.path() / ("cut" + std::to_string(++cuts));
        std::filesystem::create_directory(image);
        CutDisk::cutPower(image.string());
        // Reading the image syncs it, on this thread: not the store's sync.
        const int syncsBefore = CutDisk::syncsOnMakersThread();
        const auto read = readImage((image / "history.sqlite3").string());
        readersSyncs += CutDisk::syncsOnMakersThread() - syncsBefore;
        EXPECT_EQ(read.integrity, "ok");
        int missing = 0;
        for (const auto& [number, commit] : lineCommits)
            if (commit <= durable && !read.lines.contains(number)) ++missing;
        EXPECT_EQ(missing, 0) << "of the lines whose commits the store counted on disk (" << durable << ")";
    }

    bool fileGrew() { return std::filesystem::file_size(path) > fileSize; }

    CutDisk disk{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    testing::TemporaryFolder folder;
    const std::string path = folder.file("history.sqlite3");
    platform::Loop loop;
    Result<std::unique_ptr<Store>> opened = APIError{500, "not opened"};
    std::vector<std::pair<int, std::uint64_t>> lineCommits;
    int next = 0;
    // Far more than a case needs: several copies back of a long log.
    static constexpr int lineLimit = 3000;
    int failuresTold = 0;
    std::uint64_t failedThrough = 0;
    int cuts = 0;
    int readersSyncs = 0;
    std::uintmax_t fileSize = 0;
};

TEST_P(StorePowerCutTest, TheImageIsSoundAndHoldsEveryCommitCountedOnDisk) {
    const PowerCutCase& powerCut = GetParam();
    CutDisk::recordSyncs();
    for (int line = 0; line < 10; ++line) append();
    ASSERT_TRUE(loop.runUntil([&] { return store().commitsDurable() == store().commitsWritten(); }));
    fileSize = std::filesystem::file_size(path);
    const std::uint64_t beforeBreak = store().commitsDurable();

    switch (powerCut.failing) {
    case Failing::commitsLog:
        CutDisk::failLogSyncs(powerCut.failures);
        break;
    case Failing::commitsLogEvicted:
        CutDisk::evictOnFailedSync();
        CutDisk::failLogSyncs(powerCut.failures);
        break;
    case Failing::fileAfterPartial: {
        // A reader keeps the log's newer part from the copy: the copy writes the older into
        // the file, unsynced, and counts it copied.
        sqlite3* reader = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM messages;", nullptr, nullptr, nullptr), SQLITE_OK);
        appendUntil([&] { return fileGrew(); });
        sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(reader);
        CutDisk::failFileSyncs(powerCut.failures);
        break;
    }
    case Failing::fileInWholeCopy:
        CutDisk::failFileSyncs(powerCut.failures);
        break;
    case Failing::newLogsFirst:
        // Only the header's syncs: those of the commits before and after it go through, so
        // the disk drops no frame of a counted commit.
        CutDisk::failNewLogsFirstSyncs(powerCut.failures);
        break;
    case Failing::recoverysLog:
        CutDisk::failLogSyncs(1 + powerCut.failures);
        break;
    case Failing::recoverysFile:
        CutDisk::failLogSyncs(1);
        CutDisk::failFileSyncs(powerCut.failures);
        break;
    }
    if (HasFatalFailure()) return;
    if (powerCut.slow) disk.holdSyncs();
    // Lines until a sync failed: a commit's, or those of the copy the long log brings.
    appendUntil([&] {
        const auto notes = CutDisk::noted();
        return std::find(notes.begin(), notes.end(), "log sync failed") != notes.end() ||
               std::find(notes.begin(), notes.end(), "file sync failed") != notes.end() ||
               (powerCut.slow && CutDisk::waitingSyncs() > 0);
    });
    if (HasFatalFailure()) return;
    if (powerCut.cut == Cut::whileFailing) cutPower("while the syncs fail");
    if (powerCut.cut == Cut::whileRecovering) {
        // The recovery's next sync, or, should it be over, the next commit's.
        disk.holdSyncs();
        ASSERT_TRUE(appendWhileWaiting([&] { return CutDisk::waitingSyncs() > 0; }));
        cutPower("with a sync of the recovery held");
    }
    disk.letSyncsGo();
    CutDisk::failLogSyncs(0);
    CutDisk::failFileSyncs(0);
    CutDisk::failNewLogsFirstSyncs(0);
    // Lines go on arriving, and with them the copies back of a long log.
    for (int line = 0; line < 3; ++line) append();
    if (HasFatalFailure()) return;
    if (powerCut.failing == Failing::commitsLogEvicted) {
        EXPECT_TRUE(appendWhileWaiting([&] { return store().writeAheadLogFault().has_value(); }))
            << "the store never told that the disk lost lines";
        EXPECT_EQ(store().writeAheadLogFault().value_or(APIError{}).description,
                  "History storage failed: the disk lost lines it had accepted, so velkin should be restarted to "
                  "reload what the disk holds.");
        // Lines go on being stored and synced; a failed sync's report comes after those of
        // the syncs before it.
        const std::uint64_t written = store().commitsWritten();
        CutDisk::failLogSyncs(1);
        EXPECT_TRUE(appendWhileWaiting([&] { return failedThrough >= written; }))
            << "no later sync of the log was told";
        EXPECT_EQ(store().commitsDurable(), beforeBreak) << "commits from the break on were counted on disk";
        EXPECT_TRUE(store().writeAheadLogFault().has_value()) << "the lost lines' fault was cleared";
        cutPower("after the lines were lost");
        EXPECT_EQ(CutDisk::syncsOnMakersThread() - readersSyncs, 0) << "a sync ran on the loop's thread";
        return;
    }
    ASSERT_TRUE(appendWhileWaiting([&] {
        return store().commitsDurable() == store().commitsWritten() && !store().writeAheadLogFault();
    })) << "the store never counted its commits on disk again";
    cutPower("after the recovery");
    EXPECT_EQ(CutDisk::syncsOnMakersThread() - readersSyncs, 0) << "a sync ran on the loop's thread";
}

INSTANTIATE_TEST_SUITE_P(
    Syncs, StorePowerCutTest,
    ::testing::Values(PowerCutCase{"CommitsLogOnce", Failing::commitsLog, 1, Cut::whileFailing},
                      PowerCutCase{"CommitsLogSpell", Failing::commitsLog, 6, Cut::whileRecovering},
                      PowerCutCase{"CommitsLogSlow", Failing::commitsLog, 0, Cut::whileFailing, true},
                      PowerCutCase{"CommitsLogEvicted", Failing::commitsLogEvicted, 1, Cut::whileFailing},
                      PowerCutCase{"FileAfterPartialOnce", Failing::fileAfterPartial, 1, Cut::afterRecovery},
                      PowerCutCase{"FileAfterPartialSpell", Failing::fileAfterPartial, 3, Cut::whileRecovering},
                      PowerCutCase{"FileInWholeCopyOnce", Failing::fileInWholeCopy, 1, Cut::whileFailing},
                      PowerCutCase{"FileInWholeCopySlow", Failing::fileInWholeCopy, 0, Cut::whileRecovering, true},
                      PowerCutCase{"NewLogsFirstOnce", Failing::newLogsFirst, 1, Cut::afterRecovery},
                      PowerCutCase{"NewLogsFirstSpell", Failing::newLogsFirst, 4, Cut::whileRecovering},
                      PowerCutCase{"RecoverysLogSpell", Failing::recoverysLog, 4, Cut::whileRecovering},
                      PowerCutCase{"RecoverysFileOnce", Failing::recoverysFile, 1, Cut::afterRecovery}),
    [](const auto& info) { return std::string(info.param.name); });

// A recovery copies into the file the frames the page cache still shows, and a failed sync
// dropped them from the disk, whose log still holds the frames before them under the same
// header until the new log's header is synced. A power cut between the file's sync and that
// header's must not leave SQLite's recovery to lay those older frames over the newer file:
// here the log on disk holds its first frame alone (the page that tells the file's size), the
// dropped commits grew the file, and the new log's header is refused.
TEST(StoreRecoveryPowerCutTest, TheLogOnDiskHoldsEveryFrameTheRecoveryCopiedIntoTheFile) {
    CutDisk disk{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    CutDisk::keepDiskImage();
    testing::TemporaryFolder folder;
    const std::string path = folder.file("history.sqlite3");
    {
        // Closed, it takes its log with it: the next opening begins one with its own frame.
        auto first = Store::open(path);
        ASSERT_TRUE(first) << first.error().description;
    }
    platform::Loop loop;
    auto opened = Store::open(path);
    ASSERT_TRUE(opened) << opened.error().description;
    Store& store = **opened;
    ASSERT_TRUE(store.syncInBackground(loop));
    CutDisk::recordSyncs();
    disk.holdSyncs();
    // Lines that grow the file, a commit each, their sync held.
    constexpr int lines = 40;
    for (int number = 0; number < lines; ++number) {
        ASSERT_TRUE(loop.runUntil([&] { return store.tryWriteTurn(); }));
        auto line = testing::numberedLine("#cut", number);
        line.text += " " + std::string(3000, 'x');
        auto stored = store.appendMessage(line);
        store.endWriteTurn();
        ASSERT_TRUE(stored) << stored.error().description;
    }
    ASSERT_TRUE(loop.runUntil([] { return CutDisk::waitingSyncs() > 0; })) << "the commits' sync never began";
    CutDisk::failLogSyncs(1);
    CutDisk::failNewLogsFirstSyncs(1);
    disk.letSyncsGo();
    const auto failedLogSyncs = [] {
        const auto notes = CutDisk::noted();
        return std::count(notes.begin(), notes.end(), "log sync failed");
    };
    ASSERT_TRUE(loop.runUntil([&] { return failedLogSyncs() >= 2; }))
        << "the recovery never wrote the new log's header";

    const auto cut = [&](const std::string& name) {
        const auto image = folder.path() / name;
        std::filesystem::create_directory(image);
        CutDisk::cutPower(image.string());
        return readImage((image / "history.sqlite3").string());
    };
    const auto refused = cut("refused");
    EXPECT_EQ(refused.integrity, "ok") << "with the new log's header refused";
    // The next try starts the log over, and every line is on disk.
    ASSERT_TRUE(loop.runUntil([&] { return store.commitsDurable() == store.commitsWritten(); }))
        << "the store never counted its commits on disk again";
    const auto recovered = cut("recovered");
    EXPECT_EQ(recovered.integrity, "ok") << "after the recovery";
    EXPECT_EQ(recovered.lines.size(), std::size_t(lines));
}

// A store closed while the recovery of a failed sync waits for its next try keeps its log: its
// index still counts the frames of the commits since the last try, which the failed syncs
// evicted, and the closing connection's own copy back would copy what they read back as (the
// disk's old content: zeros past the log's end) into the file, sync it and remove the log.
// The next opening rebuilds the index from the log's frames, as after a crash: the file opens
// sound, with every line counted on disk.
TEST(StoreRestartAfterFailedSyncTest, TheNextOpeningRebuildsTheLogThatAClosedStoreLeftUnrecovered) {
    CutDisk disk{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    CutDisk::keepDiskImage();
    testing::TemporaryFolder folder;
    const std::string path = folder.file("history.sqlite3");
    // The recovery's next try waits for this clock, which never moves here.
    platform::Loop loop{platform::Loop::Time::manual};
    int next = 0;
    int counted = 0;
    {
        auto opened = Store::open(path);
        ASSERT_TRUE(opened) << opened.error().description;
        Store& store = **opened;
        ASSERT_TRUE(store.syncInBackground(loop));
        std::uint64_t failedThrough = 0;
        store.observeDurability([&](std::uint64_t through, const Status& synced) {
            if (!synced) failedThrough = std::max(failedThrough, through);
        });
        // Lines in commits of their own, each in a write turn.
        const auto append = [&](int lines) {
            for (int line = 0; line < lines; ++line) {
                ASSERT_TRUE(loop.runUntil([&] { return store.tryWriteTurn(); }));
                auto stored = store.appendMessage(testing::numberedLine("#cut", next++));
                store.endWriteTurn();
                ASSERT_TRUE(stored) << stored.error().description;
            }
        };
        append(10);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(loop.runUntil([&] { return store.commitsDurable() == store.commitsWritten(); }));
        counted = next;
        const std::uint64_t durable = store.commitsDurable();

        CutDisk::evictOnFailedSync();
        CutDisk::failLogSyncs(1'000'000'000);
        append(1);
        if (HasFatalFailure()) return;
        // The recovery rebuilt the index and failed at its sync of the log.
        ASSERT_TRUE(loop.runUntil([&] { return store.writeAheadLogFault().has_value(); }))
            << "the recovery never tried after the failed sync";
        // Commits after the try, their frames evicted by their own syncs' failures.
        append(40);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(loop.runUntil([&] { return failedThrough == store.commitsWritten(); }));
        ASSERT_EQ(store.commitsDurable(), durable) << "a commit after the failure was counted on disk";
        CutDisk::failLogSyncs(0);
    }

    auto reopened = Store::open(path);
    ASSERT_TRUE(reopened) << reopened.error().description;
    reopened->reset();
    const auto image = readImage(path);
    EXPECT_EQ(image.integrity, "ok");
    for (int number = 0; number < counted; ++number)
        EXPECT_TRUE(image.lines.contains(number)) << "line " << number << " was counted on disk";
}

// A store closed while the new log's first write is refused (its header written, no frame
// yet) leaves that log to the next opening, whose recovery begins the log anew: the loop's
// first write never syncs a new log's header.
TEST(StoreRestartAfterFailedSyncTest, ALogLeftByAClosedStoreIsBegunByTheOpeningsRecoveryNotTheLoop) {
    CutDisk disk{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    testing::TemporaryFolder folder;
    const std::string path = folder.file("history.sqlite3");
    platform::Loop loop{platform::Loop::Time::manual};
    int next = 0;
    {
        auto opened = Store::open(path);
        ASSERT_TRUE(opened) << opened.error().description;
        Store& store = **opened;
        ASSERT_TRUE(store.syncInBackground(loop));
        CutDisk::failNewLogsFirstSyncs(1'000'000'000);
        // Lines until a copy took the whole log and the new log's first write was refused.
        while (!store.writeAheadLogFault()) {
            ASSERT_LT(next, 5000) << "no copy back took the whole log";
            if (!loop.runUntil([&] { return store.tryWriteTurn() || store.writeAheadLogFault(); })) break;
            if (store.writeAheadLogFault()) break;
            auto stored = store.appendMessage(testing::numberedLine("#cut", next++));
            store.endWriteTurn();
            ASSERT_TRUE(stored) << stored.error().description;
        }
        CutDisk::failNewLogsFirstSyncs(0);
    }
    auto reopened = Store::open(path);
    ASSERT_TRUE(reopened) << reopened.error().description;
    Store& store = **reopened;
    ASSERT_TRUE(store.syncInBackground(loop));
    const int loopsSyncs = CutDisk::syncsOnMakersThread();
    ASSERT_TRUE(loop.runUntil([&] { return store.tryWriteTurn(); }));
    auto stored = store.appendMessage(testing::numberedLine("#cut", next++));
    store.endWriteTurn();
    ASSERT_TRUE(stored) << stored.error().description;
    EXPECT_EQ(CutDisk::syncsOnMakersThread(), loopsSyncs) << "the loop's first write began the log";
    EXPECT_EQ(store.historyUsage("#cut").value().count, next);
}

}  // namespace
}  // namespace velkin::store

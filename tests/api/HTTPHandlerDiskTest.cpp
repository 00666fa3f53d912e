// The answer to a request that changed something waits until the change is on disk: the
// store syncs its commits on a thread of its own, behind the loop.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "api/ServiceRouteFixture.h"
#include "core/store/LogSyncer.h"
#include "support/SlowDisk.h"
#include "support/TempDirectory.h"

namespace velkin::api::testing {
namespace {

class HTTPHandlerDiskTest : public ServiceRouteFixture {
protected:
    velkin::testing::SlowDisk disk{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    velkin::testing::TempDirectory folder;

    void SetUp() override {
        auto opened = store::Store::open((folder / "history.sqlite3").string());
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        ASSERT_TRUE(store->syncInBackground(loop));
        auto made = makeService();
        ASSERT_TRUE(made) << made.error().description;
        bouncer = service::testing::ServiceInTurns(std::move(*made), *store);
        loop.runReady();
    }
};

TEST_F(HTTPHandlerDiskTest, AChangeIsAnsweredOnceItsSyncIsDoneAndAReadAtOnce) {
    disk.slowDown(std::chrono::milliseconds(0), std::chrono::milliseconds(300));
    auto& written = send("POST", "/v2/identity", R"({"identity":{"nick":"maya","ident":"","realName":"Maya"}})");
    EXPECT_EQ(bouncer->identityDefaults().nick, "maya") << "changed at once";
    EXPECT_FALSE(written.reply()) << "answered before the change was on disk";
    EXPECT_GE(store->commitsWritten(), store->commitsDurable() + 1);
    ASSERT_TRUE(loop.runUntil([&] { return written.reply().has_value(); }));
    EXPECT_EQ(written.reply()->status, 200) << written.reply()->body;
    EXPECT_EQ(store->commitsDurable(), store->commitsWritten());

    auto& read = send("GET", "/v2/identity");
    ASSERT_TRUE(read.reply()) << "a read waits for nothing";
    EXPECT_EQ(read.reply()->status, 200);
}

// A device's change that meets the store's thread starting the log over (holding SQLite's write
// lock across the sync of the new log's first write) waits for its turn: the loop never meets
// the lock in SQLite's busy handler, and the change is made and answered once the start-over
// ends.
TEST_F(HTTPHandlerDiskTest, AChangeMeetingAStartOverWaitsForItsTurnInsteadOfTheLock) {
    const std::string path = (folder / "history.sqlite3").string();
    // The store's thread is held as its first copy back ends, once the log is long enough.
    disk.holdAfterNextCheckpoint();
    const auto frames = [&] {
        std::error_code noLog;
        const auto bytes = std::filesystem::file_size(path + "-wal", noLog);
        return noLog ? std::uintmax_t(0) : bytes / (4096 + 24);
    };
    for (int line = 0; frames() < std::uintmax_t(store::LogSyncer::copyBackPages); ++line) {
        ASSERT_LT(line, 10'000) << "the log did not grow to a copy back's length";
        ASSERT_TRUE(store->tryWriteTurn()) << "no turn for a line before any start-over";
        store::MessageAppend append;
        append.scope = "#velkin";
        append.sender = "maya";
        append.text = "line " + std::to_string(line) + " " + std::string(8'000, 'x');
        append.time = "2026-03-04T05:06:07.890Z";
        append.delivery = model::Delivery::received;
        auto appended = store->appendMessage(append);
        store->endWriteTurn();
        ASSERT_TRUE(appended) << appended.error().description;
    }
    ASSERT_TRUE(loop.runUntil([] { return velkin::testing::SlowDisk::waitingAfterCheckpoint() == 1; },
                              std::chrono::seconds(30)))
        << "waited 30 s for the store's thread to copy the log back";
    ASSERT_TRUE(loop.runUntil([&] { return store->commitsDurable() == store->commitsWritten(); },
                              std::chrono::seconds(30)))
        << "waited 30 s for the lines' sync";
    // No commit came since the copy: the store's thread starts the log over, and is held at the
    // sync of the new log's first write, the write lock in its hands.
    disk.holdSyncs();
    disk.letCheckpointGo();
    ASSERT_TRUE(loop.runUntil([] { return velkin::testing::SlowDisk::waitingSyncs() >= 1; },
                              std::chrono::seconds(30)))
        << "waited 30 s for the store's thread to start the log over";
    ASSERT_FALSE(store->tryWriteTurn()) << "the store's thread was not starting the log over";
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const int locked = sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(other);
    ASSERT_EQ(locked, SQLITE_BUSY) << "the store's thread did not hold the write lock";

    const std::uint64_t waitsBefore = store->busyWaits();
    auto& written = send("POST", "/v2/identity", R"({"identity":{"nick":"maya","ident":"","realName":"Maya"}})");
    for (int turn = 0; turn < 10; ++turn) loop.runReady();
    EXPECT_FALSE(written.reply()) << "answered while the store's thread held the write lock: "
                                  << (written.reply() ? written.reply()->body : "");
    EXPECT_EQ(store->busyWaits(), waitsBefore) << "the change met the store's thread in SQLite's busy handler";
    EXPECT_NE(bouncer->identityDefaults().nick, "maya") << "the change was made outside its turn";

    disk.letSyncsGo();
    ASSERT_TRUE(loop.runUntil([&] { return written.reply().has_value(); }, std::chrono::seconds(30)))
        << "waited 30 s for the change's answer once the start-over ended";
    EXPECT_EQ(written.reply()->status, 200) << written.reply()->body;
    EXPECT_EQ(bouncer->identityDefaults().nick, "maya");
    EXPECT_EQ(store->busyWaits(), waitsBefore) << "the change met the store's thread in SQLite's busy handler";
}

}  // namespace
}  // namespace velkin::api::testing

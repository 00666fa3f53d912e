// The answer to a request that changed something waits until the change is on disk: the
// store syncs its commits on a thread of its own, behind the loop.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// A conversation's history on a file whose syncs a test can fail, for a removal's answer.
class HTTPHandlerDiskRemovalTest : public HTTPHandlerDiskTest {
protected:
    static constexpr const char* channelId = "00000000-0000-4000-8000-00000000000a";
    const std::string path = (folder / "history.sqlite3").string();

    void SetUp() override {
        auto opened = store::Store::open(path);
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        auto config = oneChannelNetwork("net-a", channelId);
        config.enabled = false;
        ASSERT_TRUE(store->saveNetworks({config}));
        for (int line = 0; line < 10; ++line) {
            store::MessageAppend append;
            append.scope = channelId;
            append.sender = "maya";
            append.text = "removed secret " + std::to_string(line);
            append.time = "2026-03-04T05:06:07.890Z";
            append.delivery = model::Delivery::received;
            ASSERT_TRUE(store->appendMessage(append));
        }
        ASSERT_TRUE(store->syncInBackground(loop));
        auto made = makeService();
        ASSERT_TRUE(made) << made.error().description;
        bouncer = service::testing::ServiceInTurns(std::move(*made), *store);
        loop.runReady();
    }

    void TearDown() override {
        disk.letSyncsGo();
        velkin::testing::SlowDisk::failFileSyncs(0);
        HTTPHandlerDiskTest::TearDown();
    }

    bool logHolds(const std::string& text) const {
        std::ifstream log(path + "-wal", std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
        return bytes.find(text) != std::string::npos;
    }

    // A request answered once what it changed is on disk.
    velkin::testing::ParsedReply answerOnDisk(std::string method, std::string target, std::string body) {
        auto& sent = send(std::move(method), std::move(target), std::move(body));
        EXPECT_TRUE(loop.runUntil([&] { return sent.reply().has_value(); })) << "no answer";
        return sent.reply().value_or(velkin::testing::ParsedReply{});
    }

    static bool noted(const std::string& what) {
        const auto notes = velkin::testing::SlowDisk::noted();
        return std::find(notes.begin(), notes.end(), what) != notes.end();
    }
};

// The removal's batch committed; then the purge's emptying of the log fails its sync of the file
// before the batch was reported on disk. The removal stands: its answer is the report, once the
// store's recovery has the batch on disk, and the erasure of the log's copies is tried again
// until the removed text is gone from the log's file.
TEST_F(HTTPHandlerDiskRemovalTest, ARemovalIsAnsweredAppliedThroughAFailedEmptyingAndItsErasureIsTriedAgain) {
    using Disk = velkin::testing::SlowDisk;
    ASSERT_TRUE(loop.runUntil([&] { return store->commitsDurable() == store->commitsWritten(); }));
    const std::string target = std::string(R"({"conversationId":")") + channelId + R"("})";
    auto preview = answerOnDisk("POST", "/v2/storage/preview", target);
    ASSERT_EQ(preview.status, 200) << preview.body;
    ASSERT_EQ(json(preview).at("messageCount").as_int64(), 10);
    const std::string previewId(json(preview).at("previewId").as_string());

    // The batch's sync is held, so that the emptying runs before the batch is on disk.
    disk.holdNextSync();
    auto& applied = send("POST", "/v2/storage/apply", R"({"previewId":")" + previewId + R"("})");
    ASSERT_TRUE(loop.runUntil([] { return Disk::waitingSyncs() >= 1; })) << "the batch was not committed";
    ASSERT_FALSE(applied.reply()) << "answered before the batch was on disk: " << applied.reply()->body;
    Disk::recordSyncs();
    Disk::failFileSyncs(1);
    // The purge's first step comes after a pause of the loop's clock.
    ASSERT_TRUE(loop.runUntil([&] {
        loop.advance(std::chrono::milliseconds(1));
        return noted("file sync failed");
    })) << "the emptying's sync of the file never failed";
    for (int turn = 0; turn < 5; ++turn) loop.runReady();
    disk.letSyncsGo();
    ASSERT_TRUE(loop.runUntil([&] { return applied.reply().has_value(); })) << "the removal was never answered";
    ASSERT_EQ(applied.reply()->status, 200) << applied.reply()->body;
    const auto report = json(*applied.reply());
    EXPECT_EQ(report.at("networks").as_array()[0].at("conversations").as_array()[1].at("messageCount").as_int64(), 0);
    EXPECT_EQ(store->commitsDurable(), store->commitsWritten()) << "answered before the removal was on disk";

    // The erasure, tried again with the purge's pauses, takes the removed text out of the log.
    ASSERT_TRUE(loop.runUntil([&] {
        loop.advance(std::chrono::milliseconds(100));
        return !logHolds("removed secret");
    })) << "the removed text stayed in the write-ahead log";
    auto again = answerOnDisk("POST", "/v2/storage/preview", target);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(json(again).at("messageCount").as_int64(), 0);
}

}  // namespace
}  // namespace velkin::api::testing

// A kill while lines are stored on a slow disk whose syncs the store's thread makes: every
// commit that returned is in the file at the next start, whole, and at most the one commit in
// flight is missing.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/Loop.h"
#include "core/store/LogSyncer.h"
#include "store/StoreTestSupport.h"
#include "support/SlowDisk.h"

namespace velkin::store {
namespace {

constexpr int linesPerCommit = 5;

// In the child: groups of lines until the kill, `killAfter` after the first commit, each
// commit's newest id written to `report` once the commit returned.
[[noreturn]] void storeUntilKilled(const std::string& path, int report, std::chrono::milliseconds killAfter) {
    velkin::testing::SlowDisk disk{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    platform::Loop loop;
    auto opened = Store::open(path);
    if (!opened || !(*opened)->syncInBackground(loop)) _exit(2);
    disk.slowDown(std::chrono::milliseconds(5), std::chrono::milliseconds(200));
    Store& store = **opened;
    std::thread killer;
    for (int number = 0;;) {
        if (!store.beginGroup()) _exit(2);
        std::int64_t newest = 0;
        for (int line = 0; line < linesPerCommit; ++line) {
            auto stored = store.appendMessage(testing::numberedLine("#slow", number++));
            if (!stored) _exit(2);
            newest = stored->id;
        }
        if (!store.commitGroup()) _exit(2);
        if (::write(report, &newest, sizeof newest) != sizeof newest) _exit(2);
        // From the first commit on, whatever the opening took on a loaded machine.
        if (!killer.joinable())
            killer = std::thread([killAfter] {
                std::this_thread::sleep_for(killAfter);
                ::kill(::getpid(), SIGKILL);
            });
    }
}

class StoreSlowDiskKillTest : public ::testing::TestWithParam<int> {};

TEST_P(StoreSlowDiskKillTest, AKillLosesNoCommittedLineAndAtMostTheCommitInFlight) {
    testing::TemporaryFolder folder;
    const std::string path = folder.file("history.sqlite3");
    {
        auto created = Store::open(path);
        ASSERT_TRUE(created) << created.error().description;
    }
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeEnds[0]);
        storeUntilKilled(path, pipeEnds[1], std::chrono::milliseconds(GetParam()));
    }
    ::close(pipeEnds[1]);
    std::vector<std::int64_t> reported;
    std::int64_t id = 0;
    while (::read(pipeEnds[0], &id, sizeof id) == sizeof id) reported.push_back(id);
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own: " << status;

    auto reopened = Store::open(path);
    ASSERT_TRUE(reopened) << reopened.error().description;
    const auto kept = (*reopened)->historyUsage("#slow").value().count;
    const auto committed = static_cast<std::int64_t>(reported.size()) * linesPerCommit;
    EXPECT_GE(kept, committed) << "a line whose commit returned was lost";
    EXPECT_LE(kept, committed + linesPerCommit) << "more than the one commit in flight";
    EXPECT_EQ(kept % linesPerCommit, 0) << "a commit was kept in part";
    EXPECT_EQ((*reopened)->historyHighWatermark(std::nullopt).value(), kept);
    reopened->reset();
    EXPECT_EQ(testing::integrityFailures(path), "");
}

// Commits without a pause never leave the thread's copies the whole log, after which SQLite
// would start it over: the thread starts it over itself, the groups waiting meanwhile.
TEST(StoreSyncThreadTest, TheLogStaysBoundedWhileCommitsComeWithoutAPause) {
    testing::TemporaryFolder folder;
    const std::string path = folder.file("history.sqlite3");
    platform::Loop loop;
    auto opened = Store::open(path);
    ASSERT_TRUE(opened) << opened.error().description;
    Store& store = **opened;
    ASSERT_TRUE(store.syncInBackground(loop));
    std::uintmax_t longest = 0;
    for (int number = 0; number < 1200; ++number) {
        ASSERT_TRUE(store.beginGroup());
        ASSERT_TRUE(store.appendMessage(testing::numberedLine("#slow", number)));
        ASSERT_TRUE(store.commitGroup());
        longest = std::max(longest, std::filesystem::file_size(path + "-wal"));
    }
    // Past its bound a start-over no longer waits for a moment without commits, and past
    // twice that not for the copies to catch up either; and the pages of the commit that
    // passed it.
    EXPECT_LE(longest, std::uintmax_t(2 * LogSyncer::boundPages + 100) * (4096 + 24));
    EXPECT_GE(store.commitsWritten(), 1200u);
}

// The kill early (the first syncs in flight) and later (with a copy back under way).
INSTANTIATE_TEST_SUITE_P(KilledAfter, StoreSlowDiskKillTest, ::testing::Values(300, 2500));

}  // namespace
}  // namespace velkin::store

// A store closed while a line group holds its turn (a test whose assertion failed between the
// group's beginning and its commit, a service gone with a group open) closes, even when the
// store's thread is starting the log over and waits for that turn to end.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/platform/Loop.h"
#include "core/store/LogSyncer.h"
#include "store/StoreTestSupport.h"
#include "support/SlowDisk.h"

namespace velkin::store {
namespace {

using velkin::testing::SlowDisk;

// Only a ceiling for a stuck run: true once `done` holds.
bool eventually(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + platform::Loop::stuckRunLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(StoreClosedInGroupTest, AStoreClosedWithAGroupOpenWhileTheLogStartsOverCloses) {
    testing::TemporaryFolder folder;
    const std::string path = folder.file("history.sqlite3");
    SlowDisk disk{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    platform::Loop loop;
    auto opened = Store::open(path);
    ASSERT_TRUE(opened) << opened.error().description;
    std::unique_ptr<Store> store = std::move(*opened);
    ASSERT_TRUE(store->syncInBackground(loop));

    // Commits until the log is long enough to be copied back; the thread's copy then waits in
    // its first sync, beside the commits' sync, with no commit after it.
    disk.holdSyncs();
    const auto copyBackBytes = std::uintmax_t(LogSyncer::copyBackPages) * (4096 + 24) + 32;
    int number = 0;
    for (std::error_code noLog; std::filesystem::file_size(path + "-wal", noLog) < copyBackBytes; ++number) {
        ASSERT_LT(number, 10 * LogSyncer::copyBackPages) << "the log never grew";
        ASSERT_TRUE(store->appendMessage(testing::numberedLine("#closing", number)));
    }
    ASSERT_TRUE(eventually([] { return SlowDisk::waitingSyncs() == 2; })) << "no copy back began";

    // A group takes its turn while the copy waits. The copy then takes the whole log with no
    // commit meanwhile, and the start-over after it waits for the group's turn, which never
    // ends: the store is closed with the group open.
    ASSERT_TRUE(store->beginGroup());
    ASSERT_TRUE(store->appendMessage(testing::numberedLine("#closing", number)));
    disk.letSyncsGo();
    auto closing = std::async(std::launch::async, [&store] { store.reset(); });
    if (closing.wait_for(platform::Loop::stuckRunLimit) != std::future_status::ready) {
        ADD_FAILURE() << "the store never closed";
        std::abort();
    }

    // The group went with the close, and every commit before it stayed.
    auto reopened = Store::open(path);
    ASSERT_TRUE(reopened) << reopened.error().description;
    EXPECT_EQ((*reopened)->historyHighWatermark(std::nullopt).value(), number);
}

}  // namespace
}  // namespace velkin::store

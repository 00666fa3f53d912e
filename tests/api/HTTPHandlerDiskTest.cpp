// The answer to a request that changed something waits until the change is on disk: the
// store syncs its commits on a thread of its own, behind the loop.

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "api/ServiceRouteFixture.h"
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

}  // namespace
}  // namespace velkin::api::testing

// The store's check of the loop's writes: once the loop's turns are required, a commit of the
// loop's thread that writes the file outside a write turn and a line group breaks the rule, and
// the store refuses it, ending the process with a sentence where asserts are on.

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/platform/Loop.h"
#include "core/store/Store.h"

namespace velkin::store {
namespace {

class StoreWriteTurnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Store::open(":memory:");
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        store->requireWriteTurns(&loop);
    }

    Status write(const std::string& nick) { return store->saveIdentityDefaults(model::IdentityDefaults{nick, "", ""}); }

    platform::Loop loop{platform::Loop::Time::manual};
    std::unique_ptr<Store> store;
};

TEST_F(StoreWriteTurnsTest, ACommitInATurnInAGroupOrOffTheLoopGoesThrough) {
    ASSERT_TRUE(store->tryWriteTurn());
    EXPECT_TRUE(write("turn"));
    store->endWriteTurn();

    ASSERT_TRUE(store->beginGroup());
    EXPECT_TRUE(write("group"));
    EXPECT_TRUE(store->commitGroup()) << "the group's own commit";

    std::thread([&] { EXPECT_TRUE(write("elsewhere")); }).join();

    // A search's scopes are a temporary table's: the file's write lock is not taken.
    HistorySearchQuery query;
    query.expression = HistorySearchQuery::matchExpression("anything");
    EXPECT_TRUE(store->search(query, {{"n", "c", model::IRCCaseMapping::rfc1459}}));

    {
        Store::TestSetupOutsideTurns setup(*store);
        EXPECT_TRUE(write("setup"));
    }
    store->requireWriteTurns(nullptr);
    EXPECT_TRUE(write("unrequired"));
    EXPECT_EQ(store->identityDefaults()->nick, "unrequired");
}

TEST_F(StoreWriteTurnsTest, ACommitOfTheLoopOutsideATurnAndAGroupIsRefusedLoudly) {
#ifndef NDEBUG
    EXPECT_DEATH((void)write("stray"), "a write of the loop committed outside a write turn and a line group");
#else
    EXPECT_FALSE(write("stray"));
    store->requireWriteTurns(nullptr);
    EXPECT_NE(store->identityDefaults()->nick, "stray") << "rolled back";
#endif
}

}  // namespace
}  // namespace velkin::store

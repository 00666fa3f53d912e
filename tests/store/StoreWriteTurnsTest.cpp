// The store's check of the loop's writes: once the loop's turns are required, a commit of the
// loop's thread that writes the file outside a write turn and a line group breaks the rule: it
// ends the process with a sentence where asserts are on, and elsewhere is kept and named once.

#include <memory>
#include <string>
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

TEST_F(StoreWriteTurnsTest, ACommitOfTheLoopOutsideATurnAndAGroupEndsTheTestedBuild) {
    ASSERT_EQ(store->turnRuleBrokenInThisBuild,
#ifdef NDEBUG
              Store::TurnRuleBroken::logOnce
#else
              Store::TurnRuleBroken::abort
#endif
    );
    store->answerBrokenTurnRule(Store::TurnRuleBroken::abort);
    EXPECT_DEATH((void)write("stray"), "a write of the loop committed outside a write turn and a line group");
}

// Where asserts are off the rule costs no data: the commit goes through, and the daemon's log
// names the rule once, however often roads break it.
TEST_F(StoreWriteTurnsTest, WhereTheBuildDoesNotEndACommitOutsideATurnIsKeptAndTheRuleNamedOnce) {
    store->answerBrokenTurnRule(Store::TurnRuleBroken::logOnce);
    ::testing::internal::CaptureStderr();
    const Status first = write("stray");
    const Status second = write("again");
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first) << first.error().description;
    ASSERT_TRUE(second) << second.error().description;
    store->requireWriteTurns(nullptr);
    EXPECT_EQ(store->identityDefaults()->nick, "again") << "a write outside a turn was lost";
    const std::string rule =
        "velkin: a write of the loop committed outside a write turn and a line group, and was kept";
    ASSERT_NE(said.find(rule), std::string::npos) << said;
    EXPECT_EQ(said.find(rule, said.find(rule) + 1), std::string::npos) << "said more than once: " << said;
    EXPECT_EQ(said.back(), '\n');
}

}  // namespace
}  // namespace velkin::store

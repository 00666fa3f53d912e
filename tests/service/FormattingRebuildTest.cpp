#include "core/service/FormattingRebuild.h"

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/Loop.h"
#include "core/service/SyncJournal.h"
#include "core/store/Store.h"
#include "store/StoreTestSupport.h"
#include "service/StartOverTurns.h"

namespace velkin::service {
namespace {

using namespace std::chrono_literals;

// Two marked conversations: "long" of 600 lines (ids 1 to 600) and "short" of 3.
class FormattingRebuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = store::Store::open(path);
        ASSERT_TRUE(opened) << opened.error().description;
        store = std::move(*opened);
        raw = std::make_unique<store::testing::RawDatabase>(path);
        addLines("long", 600);
        addLines("short", 3);
        raw->execute("INSERT INTO message_code_rebuilds(scope, after_id) VALUES('long', 0), ('short', 0)");
        epochs.insert(journal.epoch());
        rebuild = std::make_unique<FormattingRebuild>(loop, *store, turns, journal);
    }

    void TearDown() override {
        if (rebuild) rebuild->shutdown();
        loop.runReady();
    }

    void addLines(const std::string& scope, int count) {
        raw->execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(count) +
                     ") INSERT INTO messages(scope, sender, text, time, outgoing, delivery) SELECT '" + scope +
                     "', 'alice', 'line ' || i, '2026-01-01T00:00:00.000Z', 0, 'received' FROM n");
    }

    // Where each conversation's rebuild stands ("-" once done) and how many times devices were
    // told to reload.
    std::string progress() {
        epochs.insert(journal.epoch());
        auto mark = [&](const std::string& scope) {
            auto found = raw->rows("SELECT after_id FROM message_code_rebuilds WHERE scope = '" + scope + "'");
            return found.empty() ? std::string("-") : found[0][0];
        };
        return "long " + mark("long") + ", short " + mark("short") + ", reloads " + std::to_string(epochs.size() - 1);
    }

    // The next slice falls due a millisecond after the last.
    std::vector<std::string> slices(int count) {
        std::vector<std::string> seen;
        for (int slice = 0; slice < count; ++slice) {
            loop.advance(1ms);
            seen.push_back(progress());
        }
        return seen;
    }

    store::testing::TemporaryFolder folder;
    const std::string path = folder.file("history.sqlite3");
    platform::Loop loop{platform::Loop::Time::manual};
    std::unique_ptr<store::Store> store;
    std::unique_ptr<store::testing::RawDatabase> raw;
    SyncJournal journal{loop};
    // Refused while `startOver.startingOver`, as while the store's thread starts the log over.
    testing::StartOverTurns startOver{store};
    WriteTurns& turns = startOver.turns;
    std::unique_ptr<FormattingRebuild> rebuild;
    std::set<std::string> epochs;
};

// Devices reload when the rebuild is requested and as each conversation is done, not after
// every slice.
TEST_F(FormattingRebuildTest, ConversationsAreRebuiltASliceATurn) {
    ASSERT_TRUE(rebuild->request());
    EXPECT_EQ(progress(), "long 0, short 0, reloads 1");
    EXPECT_EQ(slices(7), (std::vector<std::string>{
                             "long 256, short 0, reloads 1",
                             "long 512, short 0, reloads 1",
                             "long 600, short 0, reloads 1",
                             "long -, short 0, reloads 2",
                             "long -, short 603, reloads 2",
                             "long -, short -, reloads 3",
                             "long -, short -, reloads 3",
                         }));
    EXPECT_EQ(raw->value("SELECT count(*) FROM message_code_pending"), "0");
}

TEST_F(FormattingRebuildTest, ARequestDuringARebuildStartsNoSecondOne) {
    ASSERT_TRUE(rebuild->request());
    EXPECT_EQ(slices(1), std::vector<std::string>{"long 256, short 0, reloads 1"});
    ASSERT_TRUE(rebuild->request());
    // What devices hold may have changed again, so they reload; the slices go on one a turn.
    EXPECT_EQ(progress(), "long 256, short 0, reloads 2");
    EXPECT_EQ(slices(1), std::vector<std::string>{"long 512, short 0, reloads 2"});
}

// A slice that meets a start-over waits for the store's word that it ended, asking for no turn
// meanwhile, and the rebuild goes on where it stood.
TEST_F(FormattingRebuildTest, ASliceMeetingAStartOverWaitsForItsEndWithoutAskingAgain) {
    ASSERT_TRUE(rebuild->request());
    startOver.startingOver = true;
    EXPECT_EQ(slices(20), std::vector<std::string>(20, "long 0, short 0, reloads 1"));
    EXPECT_EQ(startOver.asked, 1) << "the slice asked for a turn again instead of waiting for the wake-up";
    startOver.startingOver = false;
    turns.resume();
    EXPECT_EQ(progress(), "long 256, short 0, reloads 1") << "the slice runs at the wake-up";
    EXPECT_EQ(slices(1), std::vector<std::string>{"long 512, short 0, reloads 1"});
}

TEST_F(FormattingRebuildTest, NothingMarkedNothingDone) {
    raw->execute("DELETE FROM message_code_rebuilds");
    ASSERT_TRUE(rebuild->request());
    EXPECT_EQ(progress(), "long -, short -, reloads 0");
}

TEST_F(FormattingRebuildTest, ShutdownCancelsTheRebuildAndLaterRequests) {
    ASSERT_TRUE(rebuild->request());
    loop.advance(1ms);
    rebuild->shutdown();
    ASSERT_TRUE(rebuild->request());
    EXPECT_EQ(slices(3), std::vector<std::string>(3, "long 256, short 0, reloads 1"));
}

TEST_F(FormattingRebuildTest, ARequestFailsWithTheStoresError) {
    raw->execute("ALTER TABLE message_code_rebuilds RENAME TO message_code_rebuilds_elsewhere");
    auto requested = rebuild->request();
    ASSERT_FALSE(requested);
    EXPECT_EQ(requested.error().status, 500);
    raw->execute("ALTER TABLE message_code_rebuilds_elsewhere RENAME TO message_code_rebuilds");
    EXPECT_EQ(progress(), "long 0, short 0, reloads 0");
}

}  // namespace
}  // namespace velkin::service

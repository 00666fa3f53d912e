// What follows the store's commits to the disk, without a store: the commits are numbers, the
// journal a real one, and the push source a list of what was offered.

#include "core/service/ChangesOnDisk.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/Loop.h"
#include "core/service/SyncJournal.h"

namespace velkin::service {
namespace {

class ChangesOnDiskTest : public ::testing::Test {
protected:
    platform::Loop loop{platform::Loop::Time::manual};
    SyncJournal journal{loop};
    std::vector<std::int64_t> offered;
    ChangesOnDisk changes{journal, [this](const push::PushCandidate& c) { offered.push_back(c.messageId); }};

    static std::vector<push::PushCandidate> candidates(std::vector<std::int64_t> ids) {
        std::vector<push::PushCandidate> made;
        for (auto id : ids) made.push_back({.networkId = "n", .conversationId = "c", .messageId = id});
        return made;
    }
};

// A group's candidates are offered once its commit is on disk, in the order of the commits,
// whichever report says so; a group stored on a disk that keeps up goes at once.
TEST_F(ChangesOnDiskTest, CandidatesFollowTheirCommitsToTheDiskInOrder) {
    changes.committed(1, 1, candidates({10}));
    EXPECT_EQ(offered, std::vector<std::int64_t>{10});
    changes.committed(2, 1, candidates({20, 21}));
    changes.committed(3, 1, {});
    changes.committed(4, 1, candidates({40}));
    EXPECT_EQ(changes.candidatesWaiting(), 2u);
    changes.onDisk(2, {}, 3);
    EXPECT_EQ(offered, (std::vector<std::int64_t>{10, 20, 21}));
    changes.committed(5, 3, candidates({50}));
    EXPECT_EQ(offered.size(), 3u);
    changes.onDisk(5, {}, 5);
    EXPECT_EQ(offered, (std::vector<std::int64_t>{10, 20, 21, 40, 50}));
    EXPECT_EQ(changes.candidatesWaiting(), 0u);
}

// A failed sync drops the candidates it covered, never later ones; the answers waiting for it
// learn of the failure, and the journal's changes wait on (no reset) for the report that puts
// them on disk.
TEST_F(ChangesOnDiskTest, AFailedSyncDropsWhatItCoveredAndTellsTheAnswers) {
    auto poll = journal.poll(journal.changes(std::nullopt, "c").cursor, "c");
    ASSERT_TRUE(poll.id);
    journal.hold();
    model::ChatMessage line;
    line.id = 10;
    line.text = "covered by the failed sync";
    journal.append(SyncJournal::Message{"c", line, std::nullopt});
    changes.committed(1, 0, candidates({10}));
    changes.committed(2, 0, candidates({20}));
    std::vector<std::string> answers;
    EXPECT_TRUE(changes.wait(1, 0, [&](const Status& synced) { answers.push_back(synced ? "1" : "1 failed"); }));
    EXPECT_TRUE(changes.wait(2, 0, [&](const Status& synced) { answers.push_back(synced ? "2" : "2 failed"); }));
    EXPECT_TRUE(changes.wait(3, 0, [&](const Status& synced) { answers.push_back(synced ? "3" : "3 failed"); }));
    EXPECT_FALSE(changes.wait(2, 2, [&](const Status&) { answers.push_back("never kept"); }));
    const auto epoch = journal.epoch();
    changes.onDisk(1, APIError{500, "History storage failed: the write-ahead log could not be synced"}, 0);
    EXPECT_EQ(journal.epoch(), epoch);
    EXPECT_FALSE(poll.future.peek()) << "a device was answered while its line is not on disk";
    EXPECT_TRUE(offered.empty());
    EXPECT_EQ(answers, std::vector<std::string>{"1 failed"});
    changes.committed(3, 0, candidates({30}));
    changes.onDisk(3, {}, 3);
    EXPECT_EQ(offered, (std::vector<std::int64_t>{20, 30}));
    EXPECT_EQ(answers, (std::vector<std::string>{"1 failed", "2", "3"}));
    ASSERT_TRUE(poll.future.peek() && *poll.future.peek());
    EXPECT_FALSE((*poll.future.peek())->reset);
    ASSERT_EQ((*poll.future.peek())->messages.size(), 1u);
    EXPECT_EQ((*poll.future.peek())->messages.front().text, "covered by the failed sync");
}

// While the disk does not answer, only the newest groups' candidates are kept.
TEST_F(ChangesOnDiskTest, AStalledDiskKeepsOnlyTheNewestGroups) {
    const std::uint64_t groups = SyncJournal::capacity + 5;
    for (std::uint64_t commit = 1; commit <= groups; ++commit)
        changes.committed(commit, 0, candidates({std::int64_t(commit)}));
    EXPECT_EQ(changes.candidatesWaiting(), SyncJournal::capacity);
    changes.onDisk(groups, {}, groups);
    ASSERT_EQ(offered.size(), SyncJournal::capacity);
    EXPECT_EQ(offered.front(), 6);
    EXPECT_EQ(offered.back(), std::int64_t(groups));
}

}  // namespace
}  // namespace velkin::service

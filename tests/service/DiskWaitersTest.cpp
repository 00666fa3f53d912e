#include "core/service/DiskWaiters.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkin::service {
namespace {

// Answers follow the store's reports in order of their commits, each once; a failed sync
// reaches exactly the answers it covered, and an answer given may wait again.
TEST(DiskWaitersTest, AnswersRunOnceTheirCommitIsOnDiskInOrderWithTheSyncsOutcome) {
    DiskWaiters waiters;
    std::vector<std::string> answered;
    auto answer = [&](std::string name) {
        return [&answered, name](const Status& synced) { answered.push_back(name + (synced ? "" : " failed")); };
    };
    waiters.wait(3, answer("a"));
    waiters.wait(3, answer("b"));
    waiters.wait(5, [&](const Status& synced) {
        answered.push_back(synced ? "c" : "c failed");
        waiters.wait(9, answer("again"));
    });
    waiters.wait(7, answer("d"));
    waiters.onDisk(2, {});
    EXPECT_TRUE(answered.empty());
    waiters.onDisk(3, {});
    EXPECT_EQ(answered, (std::vector<std::string>{"a", "b"}));
    waiters.onDisk(6, APIError{500, "History storage failed: the write-ahead log could not be synced"});
    EXPECT_EQ(answered, (std::vector<std::string>{"a", "b", "c failed"}));
    EXPECT_EQ(waiters.size(), 2u);
    waiters.onDisk(9, {});
    EXPECT_EQ(answered, (std::vector<std::string>{"a", "b", "c failed", "d", "again"}));
    EXPECT_EQ(waiters.size(), 0u);
}

}  // namespace
}  // namespace velkin::service

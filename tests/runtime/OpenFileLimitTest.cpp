#include "core/runtime/OpenFileLimit.h"

#include <algorithm>

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace {

rlimit openFileLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit;
}

TEST(OpenFileLimitTest, TheSoftLimitIsRaisedToTheHardLimit) {
    const auto original = openFileLimit();
    // A low soft limit, as many systems give a process.
    auto lowered = original;
    lowered.rlim_cur = std::min<rlim_t>(original.rlim_max, 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    auto raised = velkin::runtime::raiseOpenFileLimit();
    const auto afterRaise = openFileLimit();
    // Already at the hard limit, a second raise changes nothing.
    auto again = velkin::runtime::raiseOpenFileLimit();
    ::setrlimit(RLIMIT_NOFILE, &original);

    ASSERT_TRUE(raised) << raised.error().description;
    EXPECT_EQ(*raised, original.rlim_max);
    EXPECT_EQ(afterRaise.rlim_cur, original.rlim_max);
    EXPECT_EQ(afterRaise.rlim_max, original.rlim_max);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, original.rlim_max);
}

}  // namespace

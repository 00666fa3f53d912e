// A test that cannot make its namespace skips with the cause its forked child saw: the failed
// step's own words travel from the child to the parent's skip message, so a skip as root in a
// chroot says "making / a private mount: Invalid argument", not that root is needed.

#include <cerrno>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/DaemonHarness.h"
#include "support/TempDirectory.h"

namespace {

using namespace velkin::e2e;

TEST(IsolationCauseTest, SkipMessageCarriesTheChildsFailedStep) {
    auto run = forkIsolated([] {
        errno = EINVAL;
        return isolationFailed("making / a private mount");
    });
    ASSERT_EQ(run, IsolatedRun::cannotIsolate);
    EXPECT_NE(namespaceNotMade().find("making / a private mount: Invalid argument"), std::string::npos)
        << namespaceNotMade();
    EXPECT_EQ(namespaceNotMade().starts_with(namespaceNeedsRoot), ::geteuid() != 0) << namespaceNotMade();

    // The next fork starts without the cause an earlier one left.
    EXPECT_EQ(forkIsolated([] { return true; }), IsolatedRun::passed);
    EXPECT_EQ(namespaceNotMade().find("making / a private mount"), std::string::npos) << namespaceNotMade();
}

TEST(IsolationCauseTest, SetupFailureCarriesTheScriptsLastLine) {
    velkin::testing::TempDirectory folder;
    std::ofstream(folder / "setup.log") << "Cannot find device \"eth9\"\nmount: /: not mount point or bad option.\n"
                                          "       dmesg(1) may have more information after failed mount system call.\n\n";
    auto run = forkIsolated([&] {
        reportSetupLog(folder / "setup.log");
        return false;
    });
    ASSERT_EQ(run, IsolatedRun::cannotIsolate);
    EXPECT_EQ(namespaceSetupFailed(),
              "the namespace's links or services could not be started: mount: /: not mount point or bad option.");
}

}  // namespace

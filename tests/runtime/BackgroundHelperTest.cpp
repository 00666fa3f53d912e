/*
 * Runs BackgroundHelper against small shell scripts and checks the life of a helper process from
 * launch to exit. A helper gets one request line on its input and answers with lines on its
 * output, which reach a line handler, while a separate callback reports that a run has failed. The
 * fixture records both and drives the event loop until an expected state is reached. The tests
 * cover the size limits, stopping, restarting, failed launches and the search for the helper's
 * executable.
 */
#include "core/runtime/BackgroundHelper.h"

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/TempDirectory.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velkin::APIError;
using velkin::Status;
using velkin::access::HelperStart;
using velkin::access::HelperStartFailure;
using velkin::platform::Loop;
using velkin::runtime::BackgroundHelper;
using TemporaryDirectory = velkin::testing::TempDirectory;

namespace {

// The loop and the recorded results belong to the fixture, so they outlive the helper that each
// test creates as a local variable.
class BackgroundHelperTest : public ::testing::Test {
protected:
    TemporaryDirectory temporary;
    Loop loop{Loop::Time::manual};
    std::vector<std::string> lines;
    int failures = 0;

    fs::path script(const std::string& name, const std::string& body) {
        auto path = temporary.path() / name;
        // The stream is closed at the end of this statement. Linux refuses to execute a file that
        // is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }

    HelperStart start(BackgroundHelper& helper, const fs::path& program, std::string_view request = "{}") {
        return helper.start(
            program, request,
            [this](std::string_view line) -> Status {
                // The view is copied into a string, so the record does not depend on the helper's
                // buffer after this call.
                lines.emplace_back(line);
                return {};
            },
            [this] { ++failures; });
    }

    bool waitFor(const std::function<bool()>& done) { return loop.runUntil(done); }

    // Gives work already on its way a chance to arrive; used to show that nothing does.
    void settle() { loop.runUntil([] { return false; }, 300ms); }

    // Signal 0 only asks whether the process exists. A zombie still exists, so this turns true
    // only once the process has also been reaped.
    static bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

    pid_t readPid(const fs::path& file) {
        // The shell creates the file before echo writes to it, so the wait is for content and not
        // just for the file.
        EXPECT_TRUE(waitFor([&] { return fs::exists(file) && fs::file_size(file) > 0; }));
        pid_t pid = 0;
        std::ifstream(file) >> pid;
        return pid;
    }
};

TEST_F(BackgroundHelperTest, DeliversLinesInOrderThenReportsTheExitOnce) {
    BackgroundHelper helper(loop);
    // The script covers three details: several lines in one write, a carriage return that must be
    // kept, and a line written in two parts 0.2 seconds apart that must arrive as "split".
    auto program = script("echo", R"(IFS= read -r request
printf 'got %s\none\ntwo\r\n' "$request"
printf 'spl'; sleep 0.2; printf 'it\n'
exit 3)");
    ASSERT_TRUE(start(helper, program, R"({"port":1})"));
    EXPECT_TRUE(helper.running());
    ASSERT_TRUE(waitFor([&] { return failures > 0; }));
    EXPECT_EQ(lines, (std::vector<std::string>{R"(got {"port":1})", "one", "two\r", "split"}));
    // The extra wait would reveal a second report for the same exit.
    settle();
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(helper.running());
}

TEST_F(BackgroundHelperTest, RequestLimitIsExactly4096Bytes) {
    BackgroundHelper helper(loop);
    // The final cat keeps the script alive until its input is closed, so the helper is still
    // running when the second start is tried.
    auto program = script("length", R"(IFS= read -r request
printf '%s\n' "${#request}"
cat >/dev/null)");
    ASSERT_TRUE(start(helper, program, std::string(4096, 'r')));
    ASSERT_TRUE(waitFor([&] { return !lines.empty(); }));
    EXPECT_EQ(lines.front(), "4096");

    auto generation = helper.generation();
    auto refused = start(helper, program, std::string(4097, 'r'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HelperStartFailure::Kind::requestTooLarge);
    // The running helper was stopped before the refusal, without a failure report.
    EXPECT_GT(helper.generation(), generation);
    EXPECT_FALSE(helper.running());
    settle();
    EXPECT_EQ(failures, 0);
}

TEST_F(BackgroundHelperTest, LineOf4096BytesPassesAndOneByteMoreEndsTheRun) {
    BackgroundHelper helper(loop);
    // The limit applies to the text without its line feed: 4096 'a' pass although 4097 bytes are
    // sent. The 'b' line is one too long, so neither it nor "after" is delivered.
    auto program = script("long", R"(read -r request
head -c 4096 /dev/zero | tr '\0' 'a'; echo
head -c 4097 /dev/zero | tr '\0' 'b'; echo
echo after
cat >/dev/null)");
    ASSERT_TRUE(start(helper, program));
    ASSERT_TRUE(waitFor([&] { return failures > 0; }));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.front(), std::string(4096, 'a'));
    settle();
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(BackgroundHelperTest, OutputWithoutLineEndOver4096BytesEndsTheRun) {
    BackgroundHelper helper(loop);
    // No line feed follows the 4097 bytes and cat keeps the process alive, so the failure can come
    // only from the unfinished line growing too long.
    auto program = script("endless", R"(read -r request
head -c 4097 /dev/zero | tr '\0' 'c'
cat >/dev/null)");
    ASSERT_TRUE(start(helper, program));
    ASSERT_TRUE(waitFor([&] { return failures > 0; }));
    EXPECT_TRUE(lines.empty());
}

TEST_F(BackgroundHelperTest, FailingLineHandlerEndsTheRunOnce) {
    BackgroundHelper helper(loop);
    auto program = script("chatty", R"(read -r request
printf 'bad\nnext\nlast\n'
cat >/dev/null)");
    // This calls helper.start directly because the fixture's line handler accepts every line.
    ASSERT_TRUE(helper.start(
        program, "{}",
        [&](std::string_view line) -> Status {
            lines.emplace_back(line);
            return APIError{502, "The helper sent an unusable status."};
        },
        [&] { ++failures; }));
    ASSERT_TRUE(waitFor([&] { return failures > 0; }));
    settle();
    // Once the handler fails on "bad", the lines after it are dropped, even if they arrived in the
    // same read.
    EXPECT_EQ(lines, (std::vector<std::string>{"bad"}));
    EXPECT_EQ(failures, 1);
}

TEST_F(BackgroundHelperTest, StoppedRunReportsNothingAndItsHelperSeesEndOfInput) {
    BackgroundHelper helper(loop);
    auto done = temporary.path() / "done";
    // When stop() closes the input, cat ends and the script goes on to print "late" and create the
    // file. The file therefore shows that the helper saw the end of its input and was not killed
    // at once.
    auto program = script("polite", R"(read -r request
echo ready
cat >/dev/null
echo late
touch ')" + done.string() + "'");
    ASSERT_TRUE(start(helper, program));
    ASSERT_TRUE(waitFor([&] { return !lines.empty(); }));
    helper.stop();
    EXPECT_FALSE(helper.running());
    ASSERT_TRUE(waitFor([&] { return fs::exists(done); }));
    settle();
    EXPECT_EQ(lines, (std::vector<std::string>{"ready"}));
    EXPECT_EQ(failures, 0);
}

TEST_F(BackgroundHelperTest, StoppedHelperThatIgnoresEndOfInputIsKilledAfterTheDelay) {
    BackgroundHelper helper(loop, 200ms);
    auto pidFile = temporary.path() / "pid";
    // The script ignores TERM and INT and does not read its input, so only SIGKILL can end it.
    auto program = script("stubborn", R"(trap '' TERM INT
echo $$ > ')" + pidFile.string() + R"('
while :; do sleep 0.05; done)");
    ASSERT_TRUE(start(helper, program));
    auto pid = readPid(pidFile);
    // A pid of 0 would make kill() address the test's own process group.
    ASSERT_GT(pid, 0);
    helper.stop();
    // stop() returns without waiting, so the process is still there until the 200 ms delay has
    // passed.
    EXPECT_FALSE(processGone(pid));
    // Killed through its pidfd and reaped, so no zombie is left behind.
    EXPECT_TRUE(waitFor([&] { return processGone(pid); }));
    EXPECT_EQ(failures, 0);
}

TEST_F(BackgroundHelperTest, ReleasedHelperStillEndsItsProcess) {
    auto pidFile = temporary.path() / "pid";
    auto program = script("stubborn", R"(trap '' TERM INT
echo $$ > ')" + pidFile.string() + R"('
while :; do sleep 0.05; done)");
    pid_t pid = 0;
    {
        // The helper goes out of scope while its process is running. The kill after the delay must
        // still happen through the loop, without relying on the helper object.
        BackgroundHelper helper(loop, 200ms);
        ASSERT_TRUE(start(helper, program));
        pid = readPid(pidFile);
    }
    EXPECT_TRUE(waitFor([&] { return processGone(pid); }));
    settle();
    EXPECT_EQ(failures, 0);
}

TEST_F(BackgroundHelperTest, StartingAgainStopsTheOldRunAndDropsItsLateLines) {
    BackgroundHelper helper(loop);
    // The script prints "late-first" only after its input is closed, which happens when the second
    // start stops this run. That line must not show up among those of the new run.
    auto first = script("first", R"(read -r request
echo first
cat >/dev/null
echo late-first)");
    auto second = script("second", R"(read -r request
echo second
cat >/dev/null)");
    ASSERT_TRUE(start(helper, first));
    ASSERT_TRUE(waitFor([&] { return !lines.empty(); }));
    ASSERT_TRUE(start(helper, second));
    ASSERT_TRUE(waitFor([&] { return lines.size() == 2; }));
    settle();
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(failures, 0);
    // The end of the first run must not mark the second one as stopped.
    EXPECT_TRUE(helper.running());
    helper.stop();
}

TEST_F(BackgroundHelperTest, LaunchFailureIsReturned) {
    BackgroundHelper helper(loop);
    auto missing = start(helper, temporary.path() / "missing");
    ASSERT_FALSE(missing);
    // A launch failure is returned by start() itself with the system's error text, and the failure
    // callback is not needed to learn of it.
    EXPECT_EQ(missing.error().kind, HelperStartFailure::Kind::system);
    EXPECT_NE(missing.error().reason.find("No such file or directory"), std::string::npos) << missing.error().reason;
    EXPECT_FALSE(helper.running());
}

TEST_F(BackgroundHelperTest, HelperThatExitsAtOnceIsAFailureNotACrash) {
    BackgroundHelper helper(loop);
    // Writing the request may meet a closed pipe; that must not raise SIGPIPE in the daemon.
    auto program = script("gone", "exit 0");
    auto status = start(helper, program, std::string(4096, 'x'));
    // Which branch runs depends on timing. If the pipe took the request before the script exited,
    // start() succeeds and the exit is reported once; otherwise start() returns the broken pipe
    // error.
    if (status) {
        ASSERT_TRUE(waitFor([&] { return failures > 0; }));
        settle();
        EXPECT_EQ(failures, 1);
    } else {
        EXPECT_EQ(status.error().kind, HelperStartFailure::Kind::system);
        EXPECT_NE(status.error().reason.find("Broken pipe"), std::string::npos) << status.error().reason;
    }
    EXPECT_FALSE(helper.running());
}

TEST(BackgroundHelperSearchTest, OverrideThenSiblingOfTheProgram) {
    TemporaryDirectory temporary;
    auto override = temporary.path() / "velkin-router";
    std::ofstream(override) << "#!/bin/sh\n";
    // The link /proc/self/exe names the running test program, whose directory is the one the
    // search falls back to.
    auto self = fs::read_symlink("/proc/self/exe");
    auto ownName = self.filename().string();

    ::chmod(override.c_str(), 0755);
    EXPECT_EQ(BackgroundHelper::executable("velkin-router", "velkin", override), override);

    // Not executable: the search falls back to the file beside the running program.
    ::chmod(override.c_str(), 0644);
    // The test program is known to be executable and lies in its own directory, so searching for
    // its name must find it.
    EXPECT_EQ(BackgroundHelper::executable(ownName, "velkin", override), self);
    // (The real helpers are built beside the tests, so the missing one has another name.)
    EXPECT_EQ(BackgroundHelper::executable("velkin-absent-helper", "velkin", override), std::nullopt);
    EXPECT_EQ(BackgroundHelper::executable("velkin-absent-helper", "velkin", std::nullopt), std::nullopt);
    // A directory of that name is no executable file.
    EXPECT_EQ(BackgroundHelper::executable("velkin-absent-helper", "velkin", temporary.path()), std::nullopt);
    // This needs the real velkin-router to be built into the same directory as the test program.
    EXPECT_EQ(BackgroundHelper::executable("velkin-router", "velkin", std::nullopt), self.parent_path() / "velkin-router");
}

}  // namespace

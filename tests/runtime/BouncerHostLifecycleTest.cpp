/*
 * Checks when a bouncer may be stopped, who may ask for it, and that a shutdown happens once. A
 * lifecycle is built on a loop with a mode and an instance ID; markReady and shutdown then move it
 * on, and the tests read status, validateStop and stopped in between. validateStop only answers
 * whether a request is allowed, while shutdown does the stopping. The calls have to come from the
 * loop's thread, which here is the test's own, so no test needs to run the loop.
 */
#include "core/runtime/BouncerHostLifecycle.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

namespace velkin::runtime {
namespace {

using platform::UUID;

const UUID instance = *UUID::parse("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
const UUID other = *UUID::parse("11111111-2222-4333-8444-555555555555");

class BouncerHostLifecycleTest : public ::testing::Test {
protected:
    // A fixture member, so it outlives the lifecycles that the tests build on it as locals.
    platform::Loop loop{platform::Loop::Time::manual};
};

TEST_F(BouncerHostLifecycleTest, CanStopOnlyWhenReadyDesktopAndNotStopped) {
    BouncerHostLifecycle server(loop, BouncerHostLifecycle::Mode::server, instance);
    // Ready on purpose, so that the mode is the only thing left that can keep canStop false.
    server.markReady();
    EXPECT_FALSE(server.status().canStop);

    BouncerHostLifecycle desktop(loop, BouncerHostLifecycle::Mode::desktop, instance);
    EXPECT_FALSE(desktop.status().canStop);
    desktop.markReady();
    EXPECT_TRUE(desktop.status().canStop);
    desktop.shutdown();
    EXPECT_FALSE(desktop.status().canStop);
}

// An object of the loop called from a thread that is not the loop's is caught at the call.
TEST_F(BouncerHostLifecycleTest, CallFromAnotherThreadIsCaught) {
    // This style runs the test program anew for the child instead of continuing from a plain fork,
    // which is unreliable once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BouncerHostLifecycle lifecycle(loop, BouncerHostLifecycle::Mode::desktop, instance);
    // The statement runs in the child process, so the abort does not end the test run. The pattern
    // needs the text of a failed assert, so it matches only in a build that keeps asserts.
    EXPECT_DEATH(
        {
            std::thread other([&] { lifecycle.markReady(); });
            other.join();
        },
        "BouncerHostLifecycle\\.cpp:[0-9]+: .*Assertion `loop\\.isOnLoop\\(\\)' failed");
}

TEST_F(BouncerHostLifecycleTest, StatusWritesLowerCaseInstanceId) {
    BouncerHostLifecycle lifecycle(loop, BouncerHostLifecycle::Mode::desktop, instance);
    auto json = platform::json::written(lifecycle.status());
    // Compares the exact text, which fixes the order of the fields as well as their values.
    EXPECT_EQ(json, R"({"instanceId":"0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9","canStop":false})");
}

TEST_F(BouncerHostLifecycleTest, StopRequestAcceptsEitherLetterCase) {
    BouncerHostLifecycle lifecycle(loop, BouncerHostLifecycle::Mode::desktop, instance);
    lifecycle.markReady();
    // The same ID as `instance` in capitals: it is parsed to a UUID and compared by value, not as
    // text.
    auto upper = platform::json::parse(R"({"instanceId":"0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"})");
    auto request = BouncerHostLifecycle::StopRequest::fromJSON(*upper);
    ASSERT_TRUE(request);
    EXPECT_TRUE(lifecycle.validateStop(*request));
}

TEST_F(BouncerHostLifecycleTest, StopRequestRefusesMissingOrMalformedId) {
    // All four are valid JSON, hence the ASSERT on parsing; the refusal has to come from fromJSON.
    // They are a missing field, a malformed ID, a number, and an array in place of an object.
    for (auto text : {R"({})", R"({"instanceId":"not-a-uuid"})", R"({"instanceId":7})", R"([])"}) {
        auto value = platform::json::parse(text);
        ASSERT_TRUE(value) << text;
        EXPECT_FALSE(BouncerHostLifecycle::StopRequest::fromJSON(*value)) << text;
    }
}

struct StopCase {
    const char* name;
    BouncerHostLifecycle::Mode mode;
    bool ready;
    UUID requested;
    int status;  // 0: allowed
};

class BouncerHostLifecycleStopTest : public ::testing::TestWithParam<StopCase> {};

// A request can break several rules at once, and the status shows which is checked first. A server
// that is not ready and is asked for another instance answers 403, not 409 or 503; a desktop still
// starting and asked for another instance answers 409, not 503.
TEST_P(BouncerHostLifecycleStopTest, ChecksModeThenInstanceThenReadiness) {
    platform::Loop loop{platform::Loop::Time::manual};
    const auto& c = GetParam();
    BouncerHostLifecycle lifecycle(loop, c.mode, instance);
    if (c.ready) lifecycle.markReady();
    auto result = lifecycle.validateStop({c.requested});
    if (c.status == 0) {
        EXPECT_TRUE(result);
        return;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().status, c.status);
    // A refused request must leave the lifecycle running.
    EXPECT_FALSE(lifecycle.stopped());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BouncerHostLifecycleStopTest,
    ::testing::Values(StopCase{"allowed", BouncerHostLifecycle::Mode::desktop, true, instance, 0},
                      StopCase{"serverAnyInstance", BouncerHostLifecycle::Mode::server, false, other, 403},
                      StopCase{"serverReady", BouncerHostLifecycle::Mode::server, true, instance, 403},
                      StopCase{"otherInstanceWhileStarting", BouncerHostLifecycle::Mode::desktop, false, other, 409},
                      StopCase{"otherInstanceReady", BouncerHostLifecycle::Mode::desktop, true, other, 409},
                      StopCase{"starting", BouncerHostLifecycle::Mode::desktop, false, instance, 503}),
    [](const auto& info) { return std::string(info.param.name); });

// Neither lifecycle is marked ready, so the first two sentences also show that mode and instance
// are checked before readiness.
TEST_F(BouncerHostLifecycleTest, StopSentences) {
    BouncerHostLifecycle server(loop, BouncerHostLifecycle::Mode::server, instance);
    EXPECT_EQ(server.validateStop({instance}).error().description, "Server bouncers are managed by their host.");
    BouncerHostLifecycle desktop(loop, BouncerHostLifecycle::Mode::desktop, instance);
    EXPECT_EQ(desktop.validateStop({other}).error().description,
              "The local bouncer restarted. Review it again before stopping it.");
    EXPECT_EQ(desktop.validateStop({instance}).error().description, "The local bouncer is still starting.");
}

TEST_F(BouncerHostLifecycleTest, ShutdownRunsTheActionOnce) {
    BouncerHostLifecycle lifecycle(loop, BouncerHostLifecycle::Mode::desktop, instance);
    int runs = 0;
    lifecycle.setOnShutdown([&] {
        ++runs;
        // Works only if the lifecycle counts as stopped before the action runs; otherwise this
        // call would recurse without end.
        lifecycle.shutdown();  // the action's own road back must not run it again
    });
    lifecycle.shutdown();
    lifecycle.shutdown();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(lifecycle.stopped());
    // An action installed after the stop is never taken.
    lifecycle.setOnShutdown([&] { ++runs; });
    lifecycle.shutdown();
    EXPECT_EQ(runs, 1);
}

TEST_F(BouncerHostLifecycleTest, ShutdownWithoutActionStillStops) {
    BouncerHostLifecycle lifecycle(loop, BouncerHostLifecycle::Mode::desktop, instance);
    lifecycle.shutdown();
    EXPECT_TRUE(lifecycle.stopped());
    // Becoming ready after the stop does not bring the lifecycle back, so a late markReady cannot
    // offer a stop again.
    lifecycle.markReady();
    EXPECT_FALSE(lifecycle.status().canStop);
}

TEST_F(BouncerHostLifecycleTest, FreshInstanceIdOnEveryStart) {
    // Built without an ID, so each lifecycle makes its own. That is what lets validateStop turn
    // down a request meant for an earlier run.
    BouncerHostLifecycle first(loop, BouncerHostLifecycle::Mode::desktop);
    BouncerHostLifecycle second(loop, BouncerHostLifecycle::Mode::desktop);
    EXPECT_NE(first.instanceID(), second.instanceID());
}

}  // namespace
}  // namespace velkin::runtime

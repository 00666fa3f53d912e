/*
 * Drives promises and futures on a loop with manual time, where the test decides when work runs.
 * The usual path is to make a pair, attach a continuation, settle the promise, then call runReady
 * or advance to let the continuation fire. Captured locals record what arrived, so a test can also
 * show that nothing has arrived yet.
 */
#include "core/platform/Future.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using velkin::APIError;
using velkin::Result;
using velkin::platform::Future;
using velkin::platform::Loop;
using velkin::platform::makePromise;

TEST(FutureTest, ContinuationRunsOnALaterTurnNeverInsideResolve) {
    Loop loop(Loop::Time::manual);
    auto [promise, future] = makePromise<int>(loop);
    std::optional<int> seen;
    future.onSettled([&](Result<int> r) { seen = *r; });
    EXPECT_TRUE(promise.resolve(7));
    EXPECT_FALSE(seen);
    loop.runReady();
    EXPECT_EQ(seen, 7);
}

TEST(FutureTest, FirstSettlementWinsAndLaterOnesAreIgnored) {
    Loop loop(Loop::Time::manual);
    auto [promise, future] = makePromise<int>(loop);
    // The copy settles the same future as the original, so whichever is used first decides the
    // result.
    auto copy = promise;
    EXPECT_TRUE(copy.fail(APIError{504, "late"}));
    EXPECT_FALSE(promise.resolve(1));
    int calls = 0;
    int status = 0;
    future.onSettled([&](Result<int> r) {
        ++calls;
        status = r.error().status;
    });
    loop.runReady();
    loop.runReady();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(status, 504);
}

TEST(FutureTest, DroppedPromiseFailsItsFuture) {
    Loop loop(Loop::Time::manual);
    // Returning destroys the promise and its copy, the last handles that could settle the future.
    // The std::move is needed because a structured binding is not moved implicitly on return. The
    // failure shows through peek without running the loop.
    auto future = [&] {
        auto [promise, future] = makePromise<std::string>(loop);
        auto copy = promise;
        return std::move(future);
    }();
    ASSERT_TRUE(future.settled());
    ASSERT_NE(future.peek(), nullptr);
    EXPECT_EQ(future.peek()->error().status, 500);
}

TEST(FutureTest, ThenChainsValuesResultsAndFuturesAndPassesErrorsThrough) {
    Loop loop(Loop::Time::manual);
    auto [promise, future] = makePromise<int>(loop);
    auto [innerPromise, innerFuture] = makePromise<std::string>(loop);
    bool skipped = true;
    std::optional<Result<std::string>> final;
    // 21 becomes 42, then the chain waits for the inner future, whose text the third step turns
    // into a 409. That error bypasses the step that would clear skipped. The loop runs twice
    // because the inner promise settles only after the first run.
    future.then([](int v) { return v * 2; })
        .then([&](int v) -> Future<std::string> {
            EXPECT_EQ(v, 42);
            return std::move(innerFuture);
        })
        .then([](std::string s) -> Result<std::string> { return APIError{409, s}; })
        .then([&](std::string) { skipped = false; })
        .onSettled([&](Result<void> r) { final = r ? Result<std::string>("ok") : Result<std::string>(r.error()); });
    promise.resolve(21);
    loop.runReady();
    innerPromise.resolve("conflict");
    loop.runReady();
    ASSERT_TRUE(final);
    EXPECT_TRUE(skipped);
    EXPECT_EQ(final->error().status, 409);
    EXPECT_EQ(final->error().description, "conflict");
}

TEST(FutureTest, TimeoutWinsThenLateAnswerIsIgnored) {
    Loop loop(Loop::Time::manual);
    auto [promise, future] = makePromise<int>(loop);
    std::optional<Result<int>> seen;
    future.withTimeout(10s, APIError{504, "The IRC server did not answer in time."})
        .onSettled([&](Result<int> r) { seen = r; });
    loop.advance(9s);
    EXPECT_FALSE(seen);
    // 9 s plus 1 s lands exactly on the 10 s limit, and that is enough to fire.
    loop.advance(1s);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->error().status, 504);
    promise.resolve(5);  // the late answer settles only the raced future
    loop.runReady();
    EXPECT_EQ(seen->error().status, 504);
}

TEST(FutureTest, AnswerBeforeTimeoutDisarmsTheTimer) {
    Loop loop(Loop::Time::manual);
    auto [promise, future] = makePromise<void>(loop);
    int calls = 0;
    future.withTimeout(10s, APIError{504, "late"}).onSettled([&](Result<void> r) {
        ++calls;
        EXPECT_TRUE(r.has_value());
    });
    promise.resolve();
    loop.runReady();
    // Time moves far past the 10 s limit, yet the callback must not run again.
    loop.advance(1min);
    EXPECT_EQ(calls, 1);
}

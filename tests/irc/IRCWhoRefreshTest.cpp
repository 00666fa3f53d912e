/*
 * Drives IRCWhoRefresh by hand on a manual clock, with no transport: start() returns the WHO text
 * it would send, and the test plays the replies' part by calling end() and forget(). A typed WHO
 * takes its own path: queueManual() parks it with a promise, manualTurn() hands it over or fails
 * it, and finishManual() frees the slot. A target is in flight until end() but stays unfinished
 * until forget(), and much of what may go out next hangs on that difference.
 */
#include "core/irc/IRCWhoRefresh.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "RawWriteStatus.h"

namespace velkin::irc {
namespace {

using namespace std::chrono_literals;

class IRCWhoRefreshTest : public ::testing::Test {
protected:
    // Time stands still between advance() calls, so deadlines can be compared for exact equality.
    platform::Loop loop{platform::Loop::Time::manual};
    IRCWhoRefresh who;

    // A typed WHO queued now; its outcome lands in `typed`.
    void queueTyped(const std::string& line) {
        auto [promise, future] = makePromise<RawWriteOutcome>(loop);
        who.queueManual(line, std::nullopt, std::move(promise), loop.now());
        future.onSettled([this](Result<RawWriteOutcome> s) { typed = rawWriteStatus(s); });
    }
    std::optional<IRCWhoRefresh::ManualSend> turn(std::optional<platform::MonoTime>& wake) {
        return who.manualTurn(loop.now(), wake);
    }
    // Stays empty if the future never settles, so callers assert on the optional before reading
    // the Status inside it.
    std::optional<Status> settled() {
        loop.runUntil([&] { return typed.has_value(); });
        return typed;
    }

    std::optional<Status> typed;
};

TEST_F(IRCWhoRefreshTest, QueriesAreNumberedSpacedAndTrackedUntilTheirEnd) {
    auto channel = std::make_shared<IRCChannelMembership>(model::ChannelConfiguration{"id", "#Chan", true, {}});
    channel->roster.begin(model::IRCCaseMapping::rfc1459, channels::IRCMemberFeatures{});
    (void)channel->roster.finishNames();
    ASSERT_TRUE(channel->roster.beginWhoRefresh());
    EXPECT_EQ(who.start(channel, "#Chan", loop.now(), true), "WHO #Chan %tcuhnfar,1");
    EXPECT_FALSE(who.mayStartBackground());
    EXPECT_EQ(who.nextAt(), loop.now() + IRCWhoRefresh::spacing);
    ASSERT_TRUE(who.request());
    EXPECT_EQ(who.request()->deadline, loop.now() + IRCWhoRefresh::timeout);

    // Ending the query ends the channel's refresh and sets its next turn; the target stays
    // unfinished, under any spelling of the mapping, until forgotten.
    who.end(loop.now() + 5s);
    EXPECT_FALSE(who.request());
    EXPECT_EQ(channel->whoDue, loop.now() + 5s);
    // Beginning again succeeds only because end() closed the channel's refresh; it is closed once
    // more here so the roster is left idle.
    EXPECT_TRUE(channel->roster.beginWhoRefresh());
    channel->roster.endWhoRefresh();
    EXPECT_TRUE(who.isUnfinished("#chan", model::IRCCaseMapping::rfc1459));
    EXPECT_FALSE(who.nicknameUnfinished());
    EXPECT_EQ(who.start({}, "Dave[", loop.now(), false), "WHO Dave[");
    EXPECT_TRUE(who.nicknameUnfinished());
    who.end(std::nullopt);
    // In rfc1459 mapping "[" and "{" are the same letter in two cases, in ascii they are not: this
    // call matches nothing and both targets remain.
    who.forget("dave{", model::IRCCaseMapping::ascii);
    EXPECT_EQ(who.unfinishedCount(), 2u);
    who.forget("dave{", model::IRCCaseMapping::rfc1459);
    who.forget("#CHAN", model::IRCCaseMapping::rfc1459);
    EXPECT_FALSE(who.anyUnfinished());
    // The clock has not moved, so nextAt() is still ahead: this answer ignores spacing, which a
    // caller must check separately.
    EXPECT_TRUE(who.mayStartBackground());

    // Tokens run from 1 to `maximumToken` and start over; a plain query uses one too.
    EXPECT_EQ(who.nextToken(), 3);
    // Tokens 1 and 2 went to "#Chan" and "Dave[". The repeated "x" is counted once per start,
    // giving maximumToken - 2 entries.
    for (int i = 3; i <= IRCWhoRefresh::maximumToken; ++i) (void)who.start({}, "x", loop.now(), true);
    EXPECT_EQ(who.nextToken(), 1);
    EXPECT_EQ(who.unfinishedCount(), static_cast<std::size_t>(IRCWhoRefresh::maximumToken - 2));
}

TEST_F(IRCWhoRefreshTest, ATypedWhoWaitsForTheWireAndItsSpacing) {
    // Only our query in flight may be ahead of it.
    (void)who.start({}, "#a", loop.now(), false);
    EXPECT_TRUE(who.acceptsManual());
    queueTyped("WHO *");
    EXPECT_FALSE(who.acceptsManual());
    EXPECT_FALSE(who.mayStartBackground());

    std::optional<platform::MonoTime> wake;
    EXPECT_FALSE(turn(wake));
    // Query and typed line began at the same instant, so this is the deadline of both.
    EXPECT_EQ(wake, loop.now() + IRCWhoRefresh::timeout);

    // Our query ended, its spacing holds the typed one back.
    who.end(std::nullopt);
    who.forget("#a", model::IRCCaseMapping::rfc1459);
    // Cleared before each turn so that a wake time left by the previous one cannot satisfy the
    // check.
    wake.reset();
    EXPECT_FALSE(turn(wake));
    EXPECT_EQ(wake, who.nextAt());

    loop.advance(IRCWhoRefresh::spacing);
    wake.reset();
    auto send = turn(wake);
    ASSERT_TRUE(send);
    EXPECT_EQ(send->line, "WHO *");
    EXPECT_TRUE(who.manualActive());
    // The timeout now counts from the handover, one spacing later than the queueing.
    EXPECT_EQ(wake, loop.now() + IRCWhoRefresh::timeout);
    // Handed over once; unanswered past its deadline, its late replies stay the user's.
    wake.reset();
    EXPECT_FALSE(turn(wake));
    loop.advance(IRCWhoRefresh::timeout);
    EXPECT_FALSE(turn(wake));
    EXPECT_TRUE(who.manualActive());
    EXPECT_FALSE(who.acceptsManual());
    who.finishManual();
    EXPECT_FALSE(who.manualActive());
    EXPECT_TRUE(who.acceptsManual());
    // The promise travels with the send, so whoever writes the line settles it; finishManual() did
    // not.
    send->promise.resolve(RawWriteOutcome(RawWriteEnding::written));
    auto result = settled();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
}

TEST_F(IRCWhoRefreshTest, ATypedWhoThatCannotGoOutFails) {
    struct Case {
        const char* name;
        void (*block)(IRCWhoRefresh&, platform::Loop&);
        int status;
    };
    const Case cases[] = {
        {"another target unfinished",
         [](IRCWhoRefresh& w, platform::Loop& l) {
             (void)w.start({}, "#a", l.now(), false);
             // Ended but not forgotten, "#a" fails the typed line at once, whereas a query still
             // in flight only makes it wait.
             w.end(std::nullopt);
         },
         504},
        {"past its deadline", [](IRCWhoRefresh&, platform::Loop& l) { l.advance(IRCWhoRefresh::timeout); }, 504},
        {"the connection reset", [](IRCWhoRefresh& w, platform::Loop& l) { w.reset(l.now()); }, 503},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the unfinished target a previous case left; the clock keeps its advance, so
        // deadlines are taken from the current time.
        who.reset(loop.now());
        typed.reset();
        queueTyped("WHO *");
        c.block(who, loop);
        std::optional<platform::MonoTime> wake;
        EXPECT_FALSE(turn(wake));
        EXPECT_FALSE(who.manualQueued());
        auto result = settled();
        ASSERT_TRUE(result);
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().status, c.status);
    }
}

}  // namespace
}  // namespace velkin::irc

/*
 * Exercises both directions of typing notifications on a manually driven loop. Outgoing reports
 * from several devices become leases, which are merged into one state per target and sent with
 * spacing between lines; incoming states are kept per conversation until they expire. Two
 * callbacks record what is sent and which conversations changed. Since time moves only through
 * loop.advance, the tests can check the last millisecond before a deadline and the deadline
 * itself.
 */
#include "core/ircext/TypingNotifications.h"

#include <gtest/gtest.h>

#include "core/platform/JSONWriter.h"

using namespace velkin;
using ircext::ConversationTyping;
using ircext::TypingNotifications;
using ircext::TypingStatus;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr auto rfc = model::IRCCaseMapping::rfc1459;

// The engine is declared last because it uses the loop, and its callbacks write to both vectors.
// Members are built in this order and destroyed in reverse, so the engine never outlives what it
// refers to.
struct TypingEngine : ::testing::Test {
    platform::Loop loop{platform::Loop::Time::manual};
    std::vector<std::string> sent;     // "target state"
    std::vector<std::string> changes;  // conversation ids
    TypingNotifications engine{loop, [this](const std::string& id) { changes.push_back(id); },
                               [this](const std::string& target, TypingStatus state) {
                                   sent.push_back(target + " " + std::string(ircext::typingStatusText(state)));
                               }};

    TypingEngine() { engine.supported = true; }

    void type(const std::string& principal, TypingStatus state, const std::string& target = "#Chan",
              const std::string& scope = "c1") {
        ASSERT_TRUE(engine.update(scope, target, principal, state, rfc));
    }
    // Empties the record as it returns it, so each check sees only the lines sent since the
    // previous one.
    std::vector<std::string> takeSent() { return std::exchange(sent, {}); }
    static model::IRCUserIdentity user(const std::string& nickname) { return {nickname, "u", "h", std::nullopt}; }
};

TEST_F(TypingEngine, RepeatWithinTheSpacingGoesOutThreeSecondsAfterTheFirstLine) {
    type("local", TypingStatus::active);
    EXPECT_EQ(takeSent(), std::vector<std::string>{"#Chan active"});
    loop.advance(milliseconds(900));
    type("local", TypingStatus::active);
    EXPECT_TRUE(takeSent().empty());
    // 900 + 2099 = 2999 ms have passed since the first line, so the repeat is still held back. The
    // next millisecond completes the three seconds, counted from the line sent and not from the
    // repeated report.
    loop.advance(milliseconds(2099));
    EXPECT_TRUE(takeSent().empty());
    loop.advance(milliseconds(1));
    EXPECT_EQ(takeSent(), std::vector<std::string>{"#Chan active"});
}

TEST_F(TypingEngine, AggregateFollowsLeasesAndTheirExpiry) {
    type("local", TypingStatus::active);
    type("device-b", TypingStatus::paused, "#chan");  // same target under the mapping
    EXPECT_EQ(takeSent(), std::vector<std::string>{"#Chan active"});
    loop.advance(seconds(1));
    // With the active lease gone the merged state falls to paused, but only one second has passed
    // since the last line. The change waits until second 3 and goes out with the target as first
    // spelled, "#Chan".
    type("local", TypingStatus::done);
    EXPECT_TRUE(takeSent().empty());
    loop.advance(seconds(2));
    EXPECT_EQ(takeSent(), std::vector<std::string>{"#Chan paused"});

    // The paused lease lives 30 s from its report, then the last lease gives "done".
    loop.advance(seconds(26) + milliseconds(999));
    EXPECT_TRUE(takeSent().empty());
    loop.advance(milliseconds(1));
    EXPECT_EQ(takeSent(), std::vector<std::string>{"#Chan done"});
}

TEST_F(TypingEngine, ActiveLeaseExpiresAfterSixSeconds) {
    type("local", TypingStatus::active, "bob", "p1");
    loop.advance(milliseconds(5999));
    EXPECT_EQ(takeSent(), std::vector<std::string>{"bob active"});
    loop.advance(milliseconds(1));
    EXPECT_EQ(takeSent(), std::vector<std::string>{"bob done"});
    loop.advance(seconds(60));
    EXPECT_TRUE(takeSent().empty());
}

TEST_F(TypingEngine, PausedBesideActiveChangesNothingOnTheWire) {
    type("a", TypingStatus::active);
    loop.advance(seconds(4));
    // Active outweighs paused, so the merged state is unchanged. The check at second 5 comes
    // before the active lease runs out at second 6.
    type("b", TypingStatus::paused);
    loop.advance(seconds(1));
    EXPECT_EQ(takeSent(), std::vector<std::string>{"#Chan active"});
}

TEST_F(TypingEngine, DoneForAnIdleTargetSendsNothingAndLeavesNoEntry) {
    // Entries that were sent to stay, empty, for the spacing: 127 targets and no lease.
    for (int i = 0; i < 127; ++i) {
        type("local", TypingStatus::active, "#c" + std::to_string(i));
        type("local", TypingStatus::done, "#c" + std::to_string(i));
    }
    type("x", TypingStatus::done, "#idle");
    takeSent();
    // The empty entry for "#idle" is gone, so a 128th target still fits.
    type("local", TypingStatus::active, "#last");
    EXPECT_EQ(takeSent(), std::vector<std::string>{"#last active"});
    // With "#last" all 128 places are taken, so a new target is refused even for a "done" that
    // would leave nothing behind.
    auto refused = engine.update("c1", "#more", "x", TypingStatus::done, rfc);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 429);
    EXPECT_EQ(refused.error().description, "Too many typing conversations.");
}

TEST_F(TypingEngine, TheHundredAndSecondLeaseIsRefused) {
    // The 101 leases are spread over 50 targets, well below the limit on targets, so the refusal
    // can only come from the number of leases. "#c0" holds d0, d50 and d100.
    for (int i = 0; i < 101; ++i) type("d" + std::to_string(i), TypingStatus::active, "#c" + std::to_string(i % 50));
    auto refused = engine.update("c1", "#c0", "new", TypingStatus::active, rfc);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 429);
    EXPECT_EQ(refused.error().description, "Too many typing devices.");
    // A device that already holds a lease there may refresh it.
    EXPECT_TRUE(engine.update("c1", "#c0", "d0", TypingStatus::paused, rfc));
}

TEST_F(TypingEngine, ClearingPrincipalAndScopeSendsTheNewAggregate) {
    type("a", TypingStatus::active, "#one", "c1");
    type("a", TypingStatus::active, "#two", "c2");
    type("b", TypingStatus::paused, "#two", "c2");
    takeSent();
    // Once the spacing has passed, the effect of each clear is sent at once and can be checked
    // without moving the clock again.
    loop.advance(seconds(3));
    engine.clearPrincipal("a", "c1");
    EXPECT_EQ(takeSent(), std::vector<std::string>{"#one done"});
    // Without a scope the principal is cleared everywhere. In "c2" the paused lease of "b"
    // remains, so the target falls to paused instead of done.
    engine.clearPrincipal("a");
    EXPECT_EQ(takeSent(), std::vector<std::string>{"#two paused"});
    loop.advance(seconds(3));
    engine.receive("c2", user("carol"), TypingStatus::active, rfc);
    changes.clear();
    // Clearing a scope drops both directions: the lease of "b", which sends "done", and the
    // incoming typer carol, which reports the conversation as changed.
    engine.clearScope("c2");
    EXPECT_EQ(takeSent(), std::vector<std::string>{"#two done"});
    EXPECT_EQ(changes, std::vector<std::string>{"c2"});
    EXPECT_TRUE(engine.snapshot("c2").users.empty());
}

TEST_F(TypingEngine, IncomingTypersExpireAndAreServedSorted) {
    engine.receive("c1", user("zed"), TypingStatus::active, rfc);
    engine.receive("c1", user("Amy"), TypingStatus::paused, rfc);
    EXPECT_EQ(changes, (std::vector<std::string>{"c1", "c1"}));
    EXPECT_EQ(engine.snapshot("c1"),
              (ConversationTyping{true, {{"Amy", TypingStatus::paused, 30000}, {"zed", TypingStatus::active, 6000}}}));
    loop.advance(milliseconds(1));
    EXPECT_EQ(engine.snapshot("c1").users.front().expiresInMs, 29999);
    loop.advance(milliseconds(5999));
    EXPECT_EQ(engine.snapshot("c1").users.size(), 1u);
    EXPECT_EQ(changes.size(), 3u);  // zed's expiry
    // This brings the clock to 29999.5 ms. The remaining half millisecond is rounded up to 1, so a
    // typer still listed does not show zero time left.
    loop.advance(seconds(24) - milliseconds(1) + std::chrono::microseconds(500));
    EXPECT_EQ(engine.snapshot("c1").users.front().expiresInMs, 1);
    engine.receive("c1", user("amy"), TypingStatus::done, rfc);
    EXPECT_TRUE(engine.snapshot("c1").users.empty());
    EXPECT_EQ(platform::json::written(engine.snapshot("c1")), R"({"supported":true,"users":[]})");
}

TEST_F(TypingEngine, IncomingLimits) {
    for (int i = 0; i < 64; ++i) engine.receive("c1", user("u" + std::to_string(i)), TypingStatus::active, rfc);
    engine.receive("c1", user("late"), TypingStatus::active, rfc);
    EXPECT_EQ(engine.snapshot("c1").users.size(), 64u);
    // A full conversation ignores newcomers but still updates someone already listed. "u0" sorts
    // first, which is why front() finds it.
    engine.receive("c1", user("u0"), TypingStatus::paused, rfc);
    EXPECT_EQ(engine.snapshot("c1").users.front().state, TypingStatus::paused);

    // Together with "c1" this fills 128 conversations, "c1" to "c128", so the typer for "c999" is
    // not recorded.
    for (int i = 1; i < 128; ++i) engine.receive("c" + std::to_string(i + 1), user("x"), TypingStatus::active, rfc);
    engine.receive("c999", user("x"), TypingStatus::active, rfc);
    EXPECT_TRUE(engine.snapshot("c999").users.empty());
}

TEST_F(TypingEngine, ClearTyperAndFilter) {
    engine.receive("c1", user("amy"), TypingStatus::active, rfc);
    engine.receive("c2", user("Amy"), TypingStatus::active, rfc);
    engine.receive("c2", user("bob"), TypingStatus::active, rfc);
    changes.clear();
    engine.clearTyper("AMY", "c1", rfc);
    EXPECT_EQ(changes, std::vector<std::string>{"c1"});
    // Without a conversation the name is cleared everywhere, but only "c2" is reported, since "c1"
    // no longer has her.
    engine.clearTyper("amy", std::nullopt, rfc);
    EXPECT_EQ(changes, (std::vector<std::string>{"c1", "c2"}));
    // The predicate returns true for those who stay. Removing bob, the last typer in "c2", gives
    // the third change.
    engine.filterIncoming([](const model::IRCUserIdentity& identity) { return identity.nickname != "bob"; });
    EXPECT_EQ(changes.size(), 3u);
    EXPECT_TRUE(engine.snapshot("c2").users.empty());
}

TEST_F(TypingEngine, UnsupportedRecordsNothing) {
    engine.supported = false;
    // The update succeeds although nothing is recorded, so a client on a server without typing
    // support gets no error.
    EXPECT_TRUE(engine.update("c1", "#chan", "local", TypingStatus::active, rfc));
    engine.receive("c1", user("amy"), TypingStatus::active, rfc);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(platform::json::written(engine.snapshot("c1")), R"({"supported":false,"users":[]})");
}

TEST_F(TypingEngine, ResetReportsEveryConversationAndWritesNothing) {
    type("local", TypingStatus::active);
    engine.receive("c1", user("amy"), TypingStatus::active, rfc);
    engine.receive("c2", user("amy"), TypingStatus::paused, rfc);
    takeSent();
    changes.clear();
    engine.reset();
    EXPECT_EQ(changes, (std::vector<std::string>{"c1", "c2"}));
    // A lease that survived the reset would expire in this time and send "done". The silence shows
    // that the leases went without a closing line.
    loop.advance(seconds(60));
    EXPECT_TRUE(sent.empty());
}

TEST_F(TypingEngine, SendThatEndsSupportStopsTheFlush) {
    // The callback needs the address of an engine that does not exist yet. It captures the pointer
    // by reference, so aiming it at the new engine below, before the first update, is enough.
    TypingNotifications* self = &engine;
    TypingNotifications reentrant{loop, [](const std::string&) {},
                                  [&](const std::string& target, TypingStatus) {
                                      sent.push_back(target);
                                      self->supported = false;
                                      // The reset runs inside the send callback, while the engine
                                      // is still flushing, so the entry being sent disappears
                                      // under it. The flush has to stop there, and nothing may be
                                      // left to send later.
                                      self->reset();
                                  }};
    self = &reentrant;
    reentrant.supported = true;
    ASSERT_TRUE(reentrant.update("c1", "#a", "local", TypingStatus::active, rfc));
    EXPECT_EQ(sent, std::vector<std::string>{"#a"});
    loop.advance(seconds(60));
    EXPECT_EQ(sent.size(), 1u);
}

TEST(TypingDeadline, AdditionSaturates) {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    // A sum beyond the largest value stays at that value instead of overflowing, which is
    // undefined for signed integers. At the other end -10 and 5 give 0, not -5.
    EXPECT_EQ(TypingNotifications::saturatingAdd(largest - 1, 6'000'000'000), largest);
    EXPECT_EQ(TypingNotifications::saturatingAdd(-10, 5), 0);
    EXPECT_EQ(TypingNotifications::saturatingAdd(10, 5), 15);
}

}  // namespace

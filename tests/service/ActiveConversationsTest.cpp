/*
 * Checks the record of which conversation each principal is looking at: which one is the latest on
 * a network, when an entry lapses, how many principals are held and what forgetting removes. The
 * loop's clock moves only when a test advances it, and the record gets the time as an argument of
 * show and expire. A test of lapsing therefore advances the clock, then calls expire, then looks
 * at what is left.
 */
#include "core/service/ActiveConversations.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/platform/Loop.h"

namespace velkin::service {
namespace {

using namespace std::chrono_literals;

class ActiveConversationsTest : public ::testing::Test {
protected:
    enum class Interaction : bool { no, yes };

    void show(const std::string& principal, const std::string& conversationId, Interaction interaction = Interaction::no,
              const std::string& networkId = "net") {
        active.show(principal, networkId, conversationId, interaction == Interaction::yes, loop.now());
    }

    // The conversation looked at last on the network, or "none".
    std::string latest(const std::string& networkId = "net", const std::string& excluded = {}) const {
        // The filter passes over the excluded conversation; a null result, when no entry on the
        // network qualifies, becomes "none".
        auto* entry = active.latest(networkId, [&](const std::string& id) { return id != excluded; });
        return entry ? entry->conversationId : "none";
    }

    platform::Loop loop{platform::Loop::Time::manual};
    ActiveConversations active;
};

TEST_F(ActiveConversationsTest, TheLatestIsTheConversationLookedAtLast) {
    show("phone", "c1");
    show("tablet", "c2");
    EXPECT_EQ(latest(), "c2");
    // Staying on a conversation renews the entry without moving it up.
    show("phone", "c1");
    EXPECT_EQ(latest(), "c2");
    // An interaction there does.
    show("phone", "c1", Interaction::yes);
    EXPECT_EQ(latest(), "c1");
    // So does moving to another conversation.
    show("tablet", "c3");
    EXPECT_EQ(latest(), "c3");
    // With c3 passed over, the phone's c1 comes next, put there by its interaction.
    EXPECT_EQ(latest("net", "c3"), "c1");
    EXPECT_EQ(latest("other"), "none");
    show("laptop", "o1", Interaction::no, "other");
    EXPECT_EQ(latest("other"), "o1");
    EXPECT_EQ(latest(), "c3");
    EXPECT_TRUE(active.shows("phone", "c1"));
    EXPECT_FALSE(active.shows("phone", "c3"));
    EXPECT_FALSE(active.shows("watch", "c1"));
}

TEST_F(ActiveConversationsTest, AnEntryCountsForItsLifetimeFromItsLastReport) {
    show("phone", "c1");
    loop.advance(30s);
    show("tablet", "c2");
    // Brings the phone's entry to an age of 30s + (lifetime - 30s - 1ns), one nanosecond short of
    // its lifetime.
    loop.advance(ActiveConversations::lifetime - 30s - 1ns);
    active.expire(loop.now());
    EXPECT_TRUE(active.shows("phone", "c1"));
    show("tablet", "c2");  // renewed
    // The phone's entry is now exactly one lifetime old, which already counts as expired; the
    // tablet's, renewed 1ns ago, stays.
    loop.advance(1ns);
    active.expire(loop.now());
    EXPECT_FALSE(active.shows("phone", "c1"));
    EXPECT_EQ(latest(), "c2");
    loop.advance(ActiveConversations::lifetime);
    active.expire(loop.now());
    EXPECT_EQ(latest(), "none");
}

TEST_F(ActiveConversationsTest, AReportAtTheEndOfTimeNeverExpires) {
    // Adding the lifetime to a time this close to the maximum would overflow, so expiry must not
    // depend on that sum.
    active.show("phone", "net", "c1", false, platform::MonoTime::max() - 1s);
    active.expire(platform::MonoTime::max() - 1ns);
    EXPECT_TRUE(active.shows("phone", "c1"));
}

// A new principal is refused once more than `maximum` others are held; one already held is
// always admitted.
TEST_F(ActiveConversationsTest, NewPrincipalsAreRefusedPastTheMaximum) {
    // The bound is inclusive: the last principal is admitted with exactly `maximum` others held,
    // leaving maximum + 1 for the newcomer to meet.
    for (std::size_t i = 0; i <= ActiveConversations::maximum; ++i) {
        const auto principal = "device-" + std::to_string(i);
        ASSERT_TRUE(active.admits(principal)) << i;
        show(principal, "c1");
    }
    EXPECT_FALSE(active.admits("newcomer"));
    EXPECT_TRUE(active.admits("device-0"));
    active.forget("device-0");
    EXPECT_TRUE(active.admits("newcomer"));
}

TEST_F(ActiveConversationsTest, ForgettingDropsTheEntriesOfAPrincipalNetworkOrConversation) {
    show("phone", "c1");
    show("tablet", "c2");
    show("laptop", "o1", Interaction::no, "other");
    show("watch", "c2");
    // Takes the entries of both principals showing c2, and leaves the phone's c1.
    active.forgetConversation("c2");
    EXPECT_FALSE(active.shows("tablet", "c2"));
    EXPECT_FALSE(active.shows("watch", "c2"));
    EXPECT_EQ(latest(), "c1");
    active.forgetNetwork("net");
    EXPECT_EQ(latest(), "none");
    EXPECT_TRUE(active.shows("laptop", "o1"));
    active.forget("laptop");
    EXPECT_EQ(latest("other"), "none");
}

}  // namespace
}  // namespace velkin::service

/*
 * Exercises an inbox of pending channel invitations against a fixed time, so expiry can be checked
 * to the second. Invitations enter through receive, which refuses bad names with an error but
 * still reports success when it drops a repeat or a newcomer to a full inbox. They leave through
 * prune, reconcile, dismiss or joined, and the tests read the remaining channels in order to see
 * which went. The last test decodes the JSON request that answers an invitation.
 */
#include "core/channels/ChannelInvitationInbox.h"

#include <gtest/gtest.h>

#include "core/platform/JSON.h"

namespace velkin::channels {
namespace {

using namespace std::chrono_literals;
using model::IRCCaseMapping;

// Midnight UTC on a fixed date, so the expiry a day after receipt comes out as a round string too:
// 2026-03-05T00:00:00Z.
const platform::WallTime now = platform::WallTime{} + std::chrono::sys_days{std::chrono::year{2026} / 3 / 4}.time_since_epoch();

std::vector<std::string> channelsOf(const ChannelInvitationInbox& inbox) {
    std::vector<std::string> names;
    for (const auto& item : inbox.items) names.push_back(item.channel);
    return names;
}

TEST(ChannelInvitationInboxTest, KeepsTheFirstInvitationPerFoldedChannel) {
    ChannelInvitationInbox inbox;
    ASSERT_TRUE(inbox.receive("#Velkin", "maya", IRCCaseMapping::rfc1459, now));
    // Success here does not mean stored: #velkin folds to the same name as #Velkin, so the earlier
    // entry from maya stays.
    ASSERT_TRUE(inbox.receive("#velkin", "theo", IRCCaseMapping::rfc1459, now + 1s));
    // ascii folds only letters, so [ and { stay different and both entries are kept. rfc1459 pairs
    // them, which sets up the reconcile below.
    ASSERT_TRUE(inbox.receive("#a[b]", "maya", IRCCaseMapping::ascii, now));
    ASSERT_TRUE(inbox.receive("#a{b}", "maya", IRCCaseMapping::ascii, now));
    EXPECT_EQ(channelsOf(inbox), (std::vector<std::string>{"#Velkin", "#a[b]", "#a{b}"}));
    EXPECT_EQ(inbox.items[0].invitedBy, "maya");
    EXPECT_EQ(inbox.items[0].receivedAt, "2026-03-04T00:00:00Z");
    EXPECT_EQ(inbox.items[0].expiresAt, "2026-03-05T00:00:00Z");

    // Under rfc1459 the last two are one channel: the later one goes.
    inbox.reconcile(IRCCaseMapping::rfc1459);
    EXPECT_EQ(channelsOf(inbox), (std::vector<std::string>{"#Velkin", "#a[b]"}));
}

TEST(ChannelInvitationInboxTest, RefusesInvalidNamesAndLeavesTheInboxUnchanged) {
    ChannelInvitationInbox inbox;
    auto refused = inbox.receive("velkin", "maya", IRCCaseMapping::rfc1459, now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description,
              "Use one channel beginning with # or &, up to 50 bytes, without spaces, commas, or colons.");
    // The channel is valid this time, so the error can only come from the nickname, which holds !
    // and @.
    refused = inbox.receive("#velkin", "maya!x@y", IRCCaseMapping::rfc1459, now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description,
              "Use a nickname up to 128 bytes without spaces, controls, commas, colons, !, or @.");
    EXPECT_TRUE(inbox.items.empty());
}

TEST(ChannelInvitationInboxTest, FullInboxDropsNewcomersUntilOneExpires) {
    ChannelInvitationInbox inbox;
    ASSERT_TRUE(inbox.receive("#first", "maya", IRCCaseMapping::rfc1459, now));
    // Thirty-one more, received an hour later, fill the inbox to 32. They expire at now + 25h, so
    // at now + 24h only #first has run out.
    for (int i = 1; i < 32; ++i)
        ASSERT_TRUE(inbox.receive("#c" + std::to_string(i), "maya", IRCCaseMapping::rfc1459, now + 1h));
    ASSERT_EQ(inbox.items.size(), 32u);
    // Nothing has expired at two hours, so the newcomer is dropped without an error and #c31 stays
    // last.
    ASSERT_TRUE(inbox.receive("#late", "maya", IRCCaseMapping::rfc1459, now + 2h));
    EXPECT_EQ(inbox.items.size(), 32u);
    EXPECT_EQ(inbox.items.back().channel, "#c31");

    // The first expires exactly at its receipt plus a day: the prune at receipt makes room.
    ASSERT_TRUE(inbox.receive("#late", "maya", IRCCaseMapping::rfc1459, now + 24h));
    EXPECT_EQ(inbox.items.size(), 32u);
    EXPECT_EQ(inbox.items.front().channel, "#c1");
    EXPECT_EQ(inbox.items.back().channel, "#late");
}

TEST(ChannelInvitationInboxTest, PruneDropsExpiredAndUnreadableItems) {
    ChannelInvitationInbox inbox;
    // An expiry equal to now already counts as expired; one second ahead is enough to stay.
    inbox.items = {{"a", "#a", "maya", "", "2026-03-04T00:00:00Z"},
                   {"b", "#b", "maya", "", "not a time"},
                   {"c", "#c", "maya", "", "2026-03-04T00:00:01Z"}};
    inbox.prune(now);
    EXPECT_EQ(channelsOf(inbox), (std::vector<std::string>{"#c"}));
}

TEST(ChannelInvitationInboxTest, DismissComparesIdsExactlyAndJoinedFolds) {
    ChannelInvitationInbox inbox;
    ASSERT_TRUE(inbox.receive("#a", "maya", IRCCaseMapping::rfc1459, now));
    ASSERT_TRUE(inbox.receive("#B", "maya", IRCCaseMapping::rfc1459, now));
    std::string upper = inbox.items[0].id;
    // The cast matters because toupper is undefined for negative char values other than EOF.
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    inbox.dismiss(upper);
    EXPECT_EQ(inbox.items.size(), 2u);
    inbox.dismiss(inbox.items[0].id);
    EXPECT_EQ(channelsOf(inbox), (std::vector<std::string>{"#B"}));
    // joined takes a channel name rather than an id, so #b removes #B.
    inbox.joined("#b", IRCCaseMapping::rfc1459);
    EXPECT_TRUE(inbox.items.empty());
}

TEST(ChannelInvitationInboxTest, ResponseRequestNeedsAllThreeKeys) {
    // The extra key x is ignored, while leaving out action below makes decoding fail.
    auto body = platform::json::parse(R"({"networkId":"n","invitationId":"i","action":"join","x":1})");
    ASSERT_TRUE(body);
    auto request = ChannelInvitationResponseRequest::fromJSON(*body);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->action, "join");
    auto missing = platform::json::parse(R"({"networkId":"n","invitationId":"i"})");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(ChannelInvitationResponseRequest::fromJSON(*missing));
}

}  // namespace
}  // namespace velkin::channels

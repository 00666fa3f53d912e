/*
 * Checks the decisions that lead from an incoming line to a notification, in three steps.
 * IncomingSender::of weighs the sender against the ignore rules, lineNotification combines that
 * standing with the conversation and the text, and deviceWants applies one device's push rule to a
 * candidate. Each step is tested apart with input built by hand, so a failure points to one step.
 */
#include "core/push/NotificationDecision.h"

#include <gtest/gtest.h>

namespace velkin::push {
namespace {

using model::IgnoreAction;

// A list with a single nickname rule. The tests vary the pattern and the action; the identifier is
// the same each time and none of them looks at it.
std::vector<model::IgnoreRule> rulesFor(std::string pattern, IgnoreAction action) {
    return {{"6f1c5d0e-3a4b-4c2d-9e8f-0a1b2c3d4e5f", model::IgnoreKind::nickname, std::move(pattern), action}};
}

TEST(NotificationDecisionTest, SenderStandingFollowsTheIgnoreRulesButNeverForOwnLines) {
    const model::IRCUserIdentity alice{"Alice"};
    const auto mapping = model::IRCCaseMapping::rfc1459;
    EXPECT_EQ(IncomingSender::of(false, alice, std::nullopt, mapping).ignored, std::nullopt);
    // A list of rules that names somebody else leaves the sender as untouched as having no rules
    // at all.
    EXPECT_EQ(IncomingSender::of(false, alice, rulesFor("bob", IgnoreAction::hide), mapping).ignored, std::nullopt);
    EXPECT_EQ(IncomingSender::of(false, alice, rulesFor("alice", IgnoreAction::silence), mapping).ignored,
              IgnoreAction::silence);
    // Letter case does not matter in the match: the patterns "alice" and "ALICE" both apply to the
    // nickname Alice.
    EXPECT_TRUE(IncomingSender::of(false, alice, rulesFor("ALICE", IgnoreAction::hide), mapping).hidden());
    // A rule matching our own nickname never silences what we send.
    const auto own = IncomingSender::of(true, alice, rulesFor("alice", IgnoreAction::hide), mapping);
    EXPECT_TRUE(own.own);
    EXPECT_FALSE(own.hidden());
    EXPECT_EQ(own.ignored, std::nullopt);
}

// The defaults describe an ordinary line from somebody else, and a row names just what differs
// from it. Designated initialisers have to follow the order of declaration, so moving a field here
// breaks the rows that use it.
struct LineCase {
    std::string name;
    bool own = false;
    std::optional<IgnoreAction> ignored;
    bool status = false;
    bool mention = false;
    std::string text = "good morning";
    std::optional<std::vector<std::string>> words;
    LineNotification expected;
    // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its
    // raw bytes.
    friend void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }
};

class LineNotificationTest : public ::testing::TestWithParam<LineCase> {};

// Being our own line outweighs everything and clears all four results. Silencing keeps the unread
// count and the highlight but drops the notification count and the offer, so a silenced mention
// gives {true, true, false, false}. A status conversation still counts the line both ways, yet
// neither highlights nor offers it.
TEST_P(LineNotificationTest, Decides) {
    const auto& c = GetParam();
    const auto got = lineNotification(IncomingSender{c.own, c.ignored}, c.status, c.mention, c.text, c.words);
    EXPECT_EQ(got.highlighted, c.expected.highlighted);
    EXPECT_EQ(got.countsUnread, c.expected.countsUnread);
    EXPECT_EQ(got.countsNotification, c.expected.countsNotification);
    EXPECT_EQ(got.offered, c.expected.offered);
    // notifies sees neither the text nor the mention, so it can agree with offered only while
    // those two have no say in the offer.
    EXPECT_EQ(notifies(IncomingSender{c.own, c.ignored}, c.status), c.expected.offered);
}

// A highlight word matches whatever its letter case and next to punctuation, as in "Coffee?", but
// not as part of a longer word such as "coffeehouse".
const std::vector<std::string> coffee{"coffee"};

// {highlighted, countsUnread, countsNotification, offered}
INSTANTIATE_TEST_SUITE_P(
    Lines, LineNotificationTest,
    ::testing::ValuesIn(std::vector<LineCase>{
        {.name = "plain", .expected = {false, true, true, true}},
        {.name = "mention", .mention = true, .expected = {true, true, true, true}},
        {.name = "highlightWord", .text = "Coffee?", .words = coffee, .expected = {true, true, true, true}},
        {.name = "highlightWordInsideAWord", .text = "coffeehouse", .words = coffee,
         .expected = {false, true, true, true}},
        {.name = "noHighlightWords", .text = "coffee", .expected = {false, true, true, true}},
        {.name = "own", .own = true, .mention = true, .expected = {false, false, false, false}},
        {.name = "ownWithHighlightWord", .own = true, .text = "coffee", .words = coffee,
         .expected = {false, false, false, false}},
        {.name = "silenced", .ignored = IgnoreAction::silence, .expected = {false, true, false, false}},
        {.name = "silencedMention", .ignored = IgnoreAction::silence, .mention = true,
         .expected = {true, true, false, false}},
        {.name = "statusConversation", .status = true, .expected = {false, true, true, false}},
        {.name = "statusConversationMention", .status = true, .mention = true,
         .expected = {false, true, true, false}},
        {.name = "statusConversationHighlightWord", .status = true, .text = "coffee", .words = coffee,
         .expected = {false, true, true, false}},
        {.name = "silencedInStatusConversation", .ignored = IgnoreAction::silence, .status = true,
         .expected = {false, true, false, false}},
    }),
    [](const auto& info) { return info.param.name; });

// An empty rule stands for a device with no choice of its own. The rows fill the fields by
// position, so direct comes before mention.
struct DeviceCase {
    std::string name;
    std::optional<PushPolicy> rule;
    bool direct = false;
    bool mention = false;
    bool wanted = false;
    friend void PrintTo(const DeviceCase& c, std::ostream* out) { *out << c.name; }
};

class DeviceWantsTest : public ::testing::TestWithParam<DeviceCase> {};

// Without a rule a device wants private lines and mentions. That is not the same as
// PushPolicy::mentions, which turns down a private line that has no mention. muted wins even over
// a private mention.
TEST_P(DeviceWantsTest, Decides) {
    const auto& c = GetParam();
    // Just the two flags that the rows vary are set; the candidate's other fields keep their
    // defaults.
    PushCandidate candidate;
    candidate.direct = c.direct;
    candidate.mention = c.mention;
    EXPECT_EQ(deviceWants(c.rule, candidate), c.wanted);
}

INSTANTIATE_TEST_SUITE_P(Rules, DeviceWantsTest,
                         ::testing::ValuesIn(std::vector<DeviceCase>{
                             {"defaultChannelLine", std::nullopt, false, false, false},
                             {"defaultChannelMention", std::nullopt, false, true, true},
                             {"defaultPrivateLine", std::nullopt, true, false, true},
                             {"allChannelLine", PushPolicy::all, false, false, true},
                             {"mentionsChannelLine", PushPolicy::mentions, false, false, false},
                             {"mentionsChannelMention", PushPolicy::mentions, false, true, true},
                             {"mentionsPrivateLine", PushPolicy::mentions, true, false, false},
                             {"mutedPrivateMention", PushPolicy::muted, true, true, false},
                         }),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkin::push

/*
 * Checks how a server's refusal of a channel join becomes a failure code, a retry flag and a
 * sentence for the user. isRefusalNumeric tells whether a numeric is a join refusal at all, and
 * refusal turns one into the failure and its sentence. Less specific numerics share the code
 * unavailable and one general sentence. For a forward, 470, the server's wording is shown, and
 * forwarded puts the target channel in front of it.
 */
#include "core/channels/ChannelJoinFailure.h"

#include <gtest/gtest.h>

#include "core/platform/JSONWriter.h"

namespace velkin::channels {
namespace {

// One numeric with the code and exact sentence expected for it. canRetry is not a column because
// the test expects true for each row.
struct JoinRefusalCase {
    std::string numeric;
    std::string code;
    std::string message;
};

class ChannelJoinFailureTest : public ::testing::TestWithParam<JoinRefusalCase> {};

TEST_P(ChannelJoinFailureTest, MapsNumericToFailureAndSentence) {
    const auto& c = GetParam();
    auto refusal = ChannelJoinFailure::refusal(c.numeric);
    EXPECT_EQ(refusal.failure, (ChannelJoinFailure{c.code, true}));
    EXPECT_EQ(refusal.message, c.message);
    // Pins the key names and their order in the JSON as well as the values.
    EXPECT_EQ(platform::json::written(refusal.failure),
              R"({"code":")" + c.code + R"(","canRetry":true})");
}

const std::string unavailable =
    "The server could not join this channel. Check its name and network requirements before retrying.";

// Test names join code and numeric because unavailable appears twice: unavailable_403 and
// unavailable_489 stay distinct, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Numerics, ChannelJoinFailureTest,
    ::testing::Values(
        JoinRefusalCase{"475", "password", "A channel password is required, or the saved password is no longer correct."},
        JoinRefusalCase{"473", "inviteOnly", "This channel is invite-only. Ask a channel operator for an invitation, then retry."},
        JoinRefusalCase{"474", "banned",
                    "You are banned from this channel. Ask a channel operator to review the ban before retrying."},
        JoinRefusalCase{"471", "full", "This channel is full. Try again when space becomes available."},
        JoinRefusalCase{"403", "unavailable", unavailable}, JoinRefusalCase{"489", "unavailable", unavailable}),
    [](const auto& info) { return info.param.code + "_" + info.param.numeric; });

TEST(ChannelJoinFailureNumericTest, RecognisesOnlyJoinRefusals) {
    for (auto numeric : {"403", "405", "437", "442", "470", "471", "473", "474", "475", "476", "477", "478", "479",
                         "480", "489", "495", "500", "519", "520", "926"})
        EXPECT_TRUE(ChannelJoinFailure::isRefusalNumeric(numeric)) << numeric;
    // 447 and 435 refuse a nickname change, 482 a channel action.
    for (auto numeric : {"447", "435", "482", "401", "JOIN", ""})
        EXPECT_FALSE(ChannelJoinFailure::isRefusalNumeric(numeric)) << numeric;
}

// Only a forward's sentence says where the server put us instead.
TEST(ChannelJoinFailureNumericTest, AForwardShowsTheServersSentence) {
    auto forward = ChannelJoinFailure::refusal("470", "Forwarding to #overflow");
    EXPECT_EQ(forward.failure, (ChannelJoinFailure{"unavailable", true}));
    EXPECT_EQ(forward.message, "IRC 470: Forwarding to #overflow");
    // Without text from the server, a stock sentence follows the same IRC 470 lead.
    EXPECT_EQ(ChannelJoinFailure::refusal("470").message, "IRC 470: The server forwarded this join to another channel.");
    // Text passed with 520 is left out of the message, unlike the text of a 470.
    EXPECT_EQ(ChannelJoinFailure::refusal("520", "Only IRC operators may join #ops (+O is set)").message, unavailable);
}

// A forward that names its target: the sentence names it whatever the server's text says.
TEST(ChannelJoinFailureNumericTest, AForwardNamesTheChannelItWentTo) {
    auto forward = ChannelJoinFailure::forwarded(
        "#overflow", "You may not join this channel, so you are automatically being transferred to the redirected "
                     "channel.");
    EXPECT_EQ(forward.failure, (ChannelJoinFailure{"unavailable", true}));
    // Our sentence comes first, then the server's text after one space. With empty text, as below,
    // no trailing space may remain.
    EXPECT_EQ(forward.message,
              "IRC 470: The server forwarded this join to #overflow. You may not join this channel, so you are "
              "automatically being transferred to the redirected channel.");
    EXPECT_EQ(ChannelJoinFailure::forwarded("#overflow", "").message,
              "IRC 470: The server forwarded this join to #overflow.");
}

}  // namespace
}  // namespace velkin::channels

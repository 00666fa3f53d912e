/*
 * Exercises ChannelTopicState, which puts together a channel's topic from separate replies and
 * from live changes. A call to begin() opens a period in which the text and its metadata may
 * arrive in either order. In these tests a call returns true when it produced a topic to report
 * and false when it was held, repeated or stale, and the result is read from value. A live topic
 * or a no-topic reply closes the period to later replies until the next begin().
 */
#include "core/channels/ChannelTopicState.h"

#include <gtest/gtest.h>

#include "core/model/IRCFormatting.h"
#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

using velkin::channels::ChannelTopic;
using velkin::channels::ChannelTopicState;

namespace {

ChannelTopicState begun() {
    ChannelTopicState state;
    state.begin();
    return state;
}

TEST(ChannelTopicStateTest, InactiveUntilBegun) {
    ChannelTopicState state;
    EXPECT_FALSE(state.initialText("hello"));
    EXPECT_FALSE(state.live("hello", "a!b@c", std::nullopt));
    EXPECT_EQ(state.value, std::nullopt);
}

TEST(ChannelTopicStateTest, MetadataBeforeTextIsHeldForIt) {
    auto state = begun();
    // Nothing can be reported without a text, so this returns false, but setter and time are kept
    // and appear once the text arrives.
    EXPECT_FALSE(state.metadata("alice", "1700000000"));
    EXPECT_TRUE(state.initialText("hello"));
    EXPECT_EQ(state.value, (ChannelTopic{"hello", "alice", "2023-11-14T22:13:20.000Z"}));
}

TEST(ChannelTopicStateTest, TextThenMetadataReportsTwice) {
    auto state = begun();
    EXPECT_TRUE(state.initialText("hello"));
    EXPECT_EQ(state.value, (ChannelTopic{"hello", std::nullopt, std::nullopt}));
    EXPECT_TRUE(state.metadata("alice", "0"));
    EXPECT_EQ(state.value, (ChannelTopic{"hello", "alice", "1970-01-01T00:00:00.000Z"}));
    // A repeated reply counts once.
    EXPECT_FALSE(state.initialText("other"));
}

TEST(ChannelTopicStateTest, NoTopicEndsTheReplies) {
    auto state = begun();
    EXPECT_TRUE(state.noTopic());
    // noTopic() ends the wait for metadata too, so a late setter cannot attach itself to the empty
    // topic.
    EXPECT_FALSE(state.metadata("alice", "1"));
    EXPECT_EQ(state.value, (ChannelTopic{"", std::nullopt, std::nullopt}));
}

TEST(ChannelTopicStateTest, LiveTopicMakesLaterRepliesStale) {
    auto state = begun();
    EXPECT_TRUE(state.live("new", "op!o@h", "2026-01-02T03:04:05.000Z"));
    EXPECT_FALSE(state.initialText("old"));
    EXPECT_FALSE(state.metadata("someone", "1"));
    // The same text, setter and time once more is no change, so it is not reported twice.
    EXPECT_FALSE(state.live("new", "op!o@h", "2026-01-02T03:04:05.000Z"));
    EXPECT_EQ(state.value, (ChannelTopic{"new", "op!o@h", "2026-01-02T03:04:05.000Z"}));
    // The next membership period takes replies again.
    state.begin();
    EXPECT_TRUE(state.initialText("old"));
}

TEST(ChannelTopicStateTest, UnixTimestamps) {
    EXPECT_EQ(ChannelTopicState::unixTimestamp("253402300799"), "9999-12-31T23:59:59.000Z");
    EXPECT_EQ(ChannelTopicState::unixTimestamp("0"), "1970-01-01T00:00:00.000Z");
    // 253402300800 is one second past the last accepted value and would need a five-digit year;
    // the twenty-digit number does not fit in 64 bits.
    for (auto refused : {"", "+1", "-1", "1a", " 1", "253402300800", "99999999999999999999"})
        EXPECT_EQ(ChannelTopicState::unixTimestamp(refused), std::nullopt) << refused;
}

TEST(ChannelTopicStateTest, JSONAlwaysCarriesFormatting) {
    const ChannelTopic topic{"plain words", std::nullopt, std::nullopt};
    auto object = velkin::platform::json::parse(velkin::platform::json::written(topic))->as_object();
    // Two members, text and formatting: an absent setter or time is left out, not written as null.
    EXPECT_EQ(object.size(), 2u);
    EXPECT_EQ(object.at("text"), "plain words");
    using namespace velkin::model;
    auto expected = IRCFormatting::parse("plain words", IRCFormatting::Preformatted::no, IRCFormatting::Prepared::yes);
    ASSERT_TRUE(expected);
    EXPECT_EQ(object.at("formatting"), *velkin::platform::json::parse(velkin::platform::json::written(*expected)));
    // Compares the raw text because a parsed object would not show member order; the 33 characters
    // end at the quote that opens the setAt value.
    EXPECT_EQ(velkin::platform::json::written(ChannelTopic{"t", "a", "b"}).substr(0, 33),
              R"({"text":"t","setBy":"a","setAt":")");
}

}  // namespace

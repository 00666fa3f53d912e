/*
 * Feeds a connected service topic, mode and key lines from a scripted server, then checks both the
 * state given to devices and the saved configuration. The wait is on the saved key because its
 * line is sent last, so the topic and modes before it have been handled when the state is read.
 */
#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include "core/platform/JSON.h"
#include "service/BouncerServiceLiveFixture.h"
#include "support/StateReference.h"

namespace velkin::service {
namespace {

class BouncerServiceChannelStateTest : public testing::BouncerServiceLiveFixture {
protected:
    ChannelState channelState() {
        // An unknown id gives a default ChannelState, so the ASSERT on topic fails cleanly.
        for (const auto& state : stateOf(config.id).channels)
            if (state.id == channel.id) return state;
        return {};
    }

    std::optional<std::string> savedKey() { return (*store->networks())[0].channels[0].joinKey; }
};

TEST_F(BouncerServiceChannelStateTest, TopicModesAndAKeySetOnTheServerReachTheNetwork) {
    connect();
    ASSERT_TRUE(server.expectLine("MODE #velkin"));
    server.send(":irc.test 332 velkin #velkin :Welcome here");
    server.send(":irc.test 324 velkin #velkin +nt");
    server.send(":op!o@h MODE #velkin +k s3cret");
    ASSERT_TRUE(loop.runUntil([&] { return savedKey() == "s3cret"; }));

    const auto state = channelState();
    ASSERT_TRUE(state.topic);
    EXPECT_EQ(state.topic->text, "Welcome here");
    ASSERT_TRUE(state.management);
    EXPECT_TRUE(state.management->modesKnown);
    EXPECT_TRUE(state.management->hasKey);
    EXPECT_TRUE(state.management->topicRestricted);
    // Devices learn that a key is set, never the key.
    EXPECT_EQ(platform::json::serialize(velkin::testing::referenceJSON(state)).find("s3cret"), std::string::npos);

    // The removal carries * instead of the key, so -k has to clear the saved key without comparing
    // its argument.
    server.send(":op!o@h MODE #velkin -k *");
    ASSERT_TRUE(loop.runUntil([&] { return !savedKey(); }));
    EXPECT_FALSE(channelState().management->hasKey);
}

}  // namespace
}  // namespace velkin::service

/*
 * Checks joining and leaving channels against a scripted server, with the test playing the
 * server's part: it expects a line such as JOIN and then sends the reply that confirms it. A join
 * first saves the channel and shows it as joining; it becomes joined only once the loop has read
 * that reply. Other cases cover rejoining a saved channel, refused requests that must leave state
 * untouched, and passwords that must not be stored early. The connected network starts with one
 * saved channel, so a new one is its second.
 */
#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include "core/channels/ChannelRequests.h"
#include "service/BouncerServiceLiveFixture.h"

namespace velkin::service {
namespace {

class BouncerServiceJoinsTest : public testing::BouncerServiceLiveFixture {
protected:
    // Returns a copy of the state at the time of the call, so tests ask again after each change.
    // Names are compared exactly, case included.
    std::optional<ChannelState> channelNamed(const std::string& name) {
        for (const auto& state : stateOf(config.id).channels)
            if (state.name == name) return state;
        return std::nullopt;
    }
};

TEST_F(BouncerServiceJoinsTest, JoinAndLeaveAreConfirmedByTheServer) {
    connect();
    auto joined = service->join({config.id, "#new", std::nullopt});
    ASSERT_TRUE(joined) << joined.error().description;
    auto added = channelNamed("#new");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->status, model::MembershipStatus::joining);  // until the server answers
    EXPECT_TRUE(added->enabled);
    ASSERT_EQ(joined->networks[0].channels.back().id, added->id);
    // Parsing the id and writing it back in lower case must change nothing, which shows that it is
    // a UUID in its canonical form.
    EXPECT_EQ(platform::UUID::parse(added->id)->lowercase(), added->id);

    ASSERT_TRUE(server.expectLine("JOIN #new"));
    server.send(":velkin!u@h JOIN #new");
    ASSERT_TRUE(loop.runUntil([&] { return channelStatus(added->id) == "joined"; }));

    auto saved = store->networks();
    ASSERT_TRUE(saved);
    ASSERT_EQ((*saved)[0].channels.size(), 2u);
    EXPECT_EQ((*saved)[0].channels[1].name, "#new");

    auto left = service->leave(added->id);
    ASSERT_TRUE(left) << left.error().description;
    ASSERT_TRUE(server.expectLine("PART #new :Leaving channel"));
    auto after = channelNamed("#new");
    ASSERT_TRUE(after);
    // Unlike a join, a leave shows its result at once: no PART reply has been sent by the scripted
    // server here. The channel is only disabled, not deleted.
    EXPECT_EQ(after->status, model::MembershipStatus::left);
    EXPECT_FALSE(after->enabled);
    EXPECT_FALSE(after->error);
    EXPECT_FALSE((*store->networks())[0].channels[1].enabled);
    // Leaving again is no error; the channel stays saved.
    EXPECT_TRUE(service->leave(added->id));
    EXPECT_EQ(stateOf(config.id).channels.size(), 2u);
}

TEST_F(BouncerServiceJoinsTest, JoinOfASavedNameReEnablesItWhateverItsCase) {
    connect();
    ASSERT_TRUE(service->leave(channel.id));
    ASSERT_TRUE(server.expectLine("PART #velkin :Leaving channel"));
    server.send(":velkin!u@h PART #velkin");
    // The PONG shows that the service has read everything before the PING, so the PART is dealt
    // with before the next join.
    server.send("PING :settled");
    ASSERT_TRUE(server.expectLine("PONG :settled"));

    auto joined = service->join({config.id, "#VELKIN", std::nullopt});
    ASSERT_TRUE(joined) << joined.error().description;
    const auto& channels = joined->networks[0].channels;
    ASSERT_EQ(channels.size(), 1u);
    // "#VELKIN" matches the saved "#velkin", so the old entry, its id and its spelling are kept,
    // and the JOIN goes out under the saved name.
    EXPECT_EQ(channels[0].id, channel.id);
    EXPECT_EQ(channels[0].name, "#velkin");
    EXPECT_TRUE(channels[0].enabled);
    EXPECT_TRUE(server.expectLine("JOIN #velkin"));
}

TEST_F(BouncerServiceJoinsTest, RefusalsChangeNothing) {
    config = network();
    config.channels = {channel};
    build({config});
    // Every refusal below must leave this revision as it is; a change would mean that devices were
    // told of something that did not happen.
    const auto revision = service->syncJournal().revision();

    EXPECT_TRUE(testing::failsWith(service->join({newID(), "#a", std::nullopt}), 409, "Unknown network."));
    EXPECT_TRUE(testing::failsWith(
        service->join({config.id, "nohash", std::nullopt}), 400,
        "Use one channel beginning with # or &, up to 50 bytes, without spaces, commas, or colons."));
    EXPECT_TRUE(testing::failsWith(service->join({config.id, "#a", "has space"}), 400,
                                   "Use a channel password of 1–128 bytes without spaces, controls, commas, or colons."));
    EXPECT_TRUE(testing::failsWith(service->join({config.id, "#a", "secret"}), 409,
                                   "Connect this network before entering a channel password. It is saved only "
                                   "after the channel confirms your join."));
    // An empty password still counts as one given, unlike an absent one, so it meets the same
    // refusal as "secret".
    EXPECT_TRUE(testing::failsWith(service->join({config.id, "#a", ""}), 409,
                                   "Connect this network before entering a channel password. It is saved only "
                                   "after the channel confirms your join."));
    EXPECT_TRUE(testing::failsWith(service->leave(config.id), 409,
                                   "Unknown conversation. Refresh before sending or changing this channel."));
    EXPECT_EQ(service->syncJournal().revision(), revision);
    EXPECT_EQ((*store->networks())[0].channels.size(), 1u);

    // Without a password a disconnected network saves the channel for its next connection.
    auto joined = service->join({config.id, "#later", std::nullopt});
    ASSERT_TRUE(joined) << joined.error().description;
    EXPECT_EQ((*store->networks())[0].channels.back().name, "#later");
}

TEST_F(BouncerServiceJoinsTest, PasswordIsNeverSavedByTheJoinItself) {
    connect();
    auto joined = service->join({config.id, "#locked", "k3y"});
    ASSERT_TRUE(joined) << joined.error().description;
    EXPECT_TRUE(server.expectLine("JOIN #locked :k3y"));
    // The password has gone to the server but is not in storage, because no JOIN reply has
    // confirmed it yet.
    EXPECT_FALSE((*store->networks())[0].channels.back().joinKey);
    // A joined channel refuses another password.
    server.send(":velkin!u@h JOIN #locked");
    auto id = (*store->networks())[0].channels.back().id;
    ASSERT_TRUE(loop.runUntil([&] { return channelStatus(id) == "joined"; }));
    EXPECT_TRUE(testing::failsWith(service->join({config.id, "#locked", "other"}), 409,
                                   "This channel is already joined or awaiting its join reply."));
}

}  // namespace
}  // namespace velkin::service

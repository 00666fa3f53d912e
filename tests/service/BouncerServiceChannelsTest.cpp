/*
 * Calls the service directly to reorder channels and to receive, expire and merge channel
 * invitations. Each test prepares config, and where needed the store, before build, then acts on
 * the service. Results are checked on both sides, in the state the service reports and in what the
 * store holds, so a change made in only one of them is caught.
 */
#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include "service/BouncerServiceFixture.h"

namespace velkin::service {
namespace {

using namespace std::chrono_literals;

class BouncerServiceChannelsTest : public testing::BouncerServiceFixture {
protected:
    model::NetworkConfiguration config = network();
    model::ChannelConfiguration a = channel("#a"), b = channel("#b"), c = channel("#c");

    // Reads the order from the store rather than the service, so a move made only in memory shows
    // up as a failure. It looks at the first network, which is enough while a test configures just
    // one.
    std::vector<std::string> savedOrder() {
        auto saved = store->networks();
        EXPECT_TRUE(saved);
        std::vector<std::string> names;
        for (const auto& channel : (*saved)[0].channels) names.push_back(channel.name);
        return names;
    }

    static std::vector<std::string> stateOrder(const NetworkState& state) {
        std::vector<std::string> names;
        for (const auto& channel : state.channels) names.push_back(channel.name);
        return names;
    }
};

TEST_F(BouncerServiceChannelsTest, ReorderMovesSavedChannelAndItsStateTogether) {
    config.channels = {a, b, c};
    build({config});
    // The third argument is the channel to land in front of: moving #c before #a turns #a #b #c
    // into #c #a #b.
    auto moved = service->reorderChannel(config.id, c.id, a.id);
    ASSERT_TRUE(moved) << moved.error().description;
    EXPECT_EQ(savedOrder(), (std::vector<std::string>{"#c", "#a", "#b"}));
    EXPECT_EQ(stateOrder(moved->networks[0]), (std::vector<std::string>{"#c", "#a", "#b"}));

    // Ids have to match without regard to letter case, so the upper-case form of a.id must still
    // find #a. With no destination the channel goes to the end: #c #a #b becomes #c #b #a.
    std::string upper = a.id;
    for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    moved = service->reorderChannel(config.id, upper, std::nullopt);
    ASSERT_TRUE(moved) << moved.error().description;
    EXPECT_EQ(savedOrder(), (std::vector<std::string>{"#c", "#b", "#a"}));
    EXPECT_EQ(stateOrder(moved->networks[0]), (std::vector<std::string>{"#c", "#b", "#a"}));
}

TEST_F(BouncerServiceChannelsTest, ReorderRefusesMalformedAndStaleIds) {
    config.channels = {a, b};
    build({config});
    // An id that is not a UUID is a bad request, 400. A well-formed id that names nothing saved is
    // 409, which tells a device that its list is out of date.
    const std::string notUUIDs = "Channel ordering requires exact network and channel UUIDs.";
    EXPECT_TRUE(testing::failsWith(service->reorderChannel(config.id, "#a", std::nullopt), 400, notUUIDs));
    EXPECT_TRUE(testing::failsWith(service->reorderChannel(config.id, a.id, std::string("x")), 400, notUUIDs));
    EXPECT_TRUE(testing::failsWith(service->reorderChannel(newID(), a.id, std::nullopt), 409, "Unknown network."));
    EXPECT_TRUE(testing::failsWith(service->reorderChannel(config.id, newID(), std::nullopt), 409,
                                   "This channel is no longer saved on this network. Refresh before reordering."));
    EXPECT_TRUE(testing::failsWith(service->reorderChannel(config.id, a.id, newID()), 409,
                                   "The destination channel is no longer saved on this network. Refresh before reordering."));
    // None of the refusals above may have touched the saved order.
    EXPECT_EQ(savedOrder(), (std::vector<std::string>{"#a", "#b"}));
}

TEST_F(BouncerServiceChannelsTest, InvitationsExpireOnTheTimerAndAreJournalled) {
    build({config});
    ASSERT_TRUE(service->receiveChannelInvitation(config.id, "#party", model::IRCUserIdentity{"maya"}));
    auto inbox = store->channelInvitations(config.id);
    ASSERT_TRUE(inbox);
    ASSERT_EQ(inbox->items.size(), 1u);
    EXPECT_EQ(stateOf(config.id).channelInvitations.size(), 1u);

    // Counted after the invitation was stored, so that only the expiry can add to it.
    const auto metadata = metadataChanges();
    // The two steps add up to exactly 24 hours: the invitation is still listed 30 seconds before
    // the limit and must be gone at the limit itself. Its removal makes one metadata change, and
    // the first step makes none.
    loop.advance(24h - 30s);
    EXPECT_EQ(stateOf(config.id).channelInvitations.size(), 1u);
    EXPECT_EQ(metadataChanges(), metadata);
    loop.advance(30s);
    EXPECT_TRUE(stateOf(config.id).channelInvitations.empty());
    EXPECT_EQ(metadataChanges(), metadata + 1);
    inbox = store->channelInvitations(config.id);
    ASSERT_TRUE(inbox);
    EXPECT_TRUE(inbox->items.empty());
}

TEST_F(BouncerServiceChannelsTest, ExpiredInvitationsAreDroppedAtStartAndSavedAgain) {
    channels::ChannelInvitationInbox saved;
    saved.items = {{newID(), "#old", "maya", "2020-01-01T00:00:00Z", "2020-01-02T00:00:00Z"}};
    // Saved before build, because the service reads the inbox and drops expired entries while it
    // starts. Both timestamps are in 2020, so this entry is long past its end.
    ASSERT_TRUE(store->saveChannelInvitations(saved, config.id));
    build({config});
    EXPECT_TRUE(stateOf(config.id).channelInvitations.empty());
    auto inbox = store->channelInvitations(config.id);
    ASSERT_TRUE(inbox);
    EXPECT_TRUE(inbox->items.empty());
    // The drop at start is journalled as a single change.
    EXPECT_EQ(metadataChanges(), 1u);
}

TEST_F(BouncerServiceChannelsTest, InvitationWithAnInvalidChannelIsRefused) {
    build({config});
    auto refused = service->receiveChannelInvitation(config.id, "nochannel", model::IRCUserIdentity{"maya"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 400);
    // The channel name is valid here, so the unknown network is the only reason left to refuse.
    EXPECT_TRUE(testing::failsWith(service->receiveChannelInvitation(newID(), "#a", model::IRCUserIdentity{"maya"}), 409,
                                   "Unknown network."));
}

TEST_F(BouncerServiceChannelsTest, CaseMappingChangeReconcilesInvitations) {
    build({config});
    // Under ascii, [ and { are different characters, so #a[b] and #a{b} are two channels. Under
    // rfc1459 they are the two cases of one letter, so both names mean the same channel and a
    // single invitation may remain. The earlier one, from maya, is kept.
    ASSERT_TRUE(service->directMappingChanged(config.id, model::IRCCaseMapping::ascii));
    ASSERT_TRUE(service->receiveChannelInvitation(config.id, "#a[b]", model::IRCUserIdentity{"maya"}));
    ASSERT_TRUE(service->receiveChannelInvitation(config.id, "#a{b}", model::IRCUserIdentity{"theo"}));
    ASSERT_EQ(stateOf(config.id).channelInvitations.size(), 2u);
    ASSERT_TRUE(service->directMappingChanged(config.id, model::IRCCaseMapping::rfc1459));
    auto state = stateOf(config.id);
    ASSERT_EQ(state.channelInvitations.size(), 1u);
    EXPECT_EQ(state.channelInvitations[0].invitedBy, "maya");
    EXPECT_EQ(state.caseMapping, "rfc1459");
    // The mapping is stored too, not only shown in the state.
    auto mapping = store->directMapping(config.id);
    ASSERT_TRUE(mapping);
    EXPECT_EQ(*mapping, model::IRCCaseMapping::rfc1459);
}

}  // namespace
}  // namespace velkin::service

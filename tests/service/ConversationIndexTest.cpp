/*
 * Checks how a conversation id is resolved to its network, kind and position, and which
 * conversations may take a line under a caller's rules. The lookup tests share a fixture that owns
 * the networks and hands the index a callback from slot to record. They change the lists directly
 * and look up again, so a stale answer shows as a wrong place string. The line target tests need
 * no index: each row of a table runs against a freshly built network and expects either a wire
 * target or a refusal.
 */
#include "core/service/ConversationIndex.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace velkin::service {
namespace {

// The defaults describe a joined, enabled channel, so a test spells out status or switch only
// where it matters.
struct Channel {
    std::string id;
    std::string name;
    bool enabled = true;
    MembershipStatus status = MembershipStatus::joined;
};

struct Peer {
    std::string id;
    std::string nickname;
    bool collisionInbox = false;
};

// Builds a network from short lists. The saved switch goes in through the configuration, while the
// membership status can be set only afterwards, on the state the record made from it.
std::unique_ptr<NetworkRecord> record(const std::string& id, const std::vector<Channel>& channels,
                                      const std::vector<Peer>& peers) {
    model::NetworkConfiguration config;
    config.id = id;
    for (const auto& channel : channels) config.channels.push_back({channel.id, channel.name, channel.enabled, {}});
    std::vector<store::DirectConversation> direct;
    for (const auto& peer : peers) direct.push_back({peer.id, id, peer.nickname, peer.collisionInbox, std::nullopt});
    // Under this case mapping "carol" and "CAROL" are one nickname, as are "ME" and the "me" set
    // below; the refusal cases for shared peers and the own nickname depend on it.
    auto network = std::make_unique<NetworkRecord>(std::move(config), std::move(direct), model::IRCCaseMapping::rfc1459);
    // Relies on the record holding one channel state per configured channel, in the same order.
    for (std::size_t i = 0; i < channels.size(); ++i) network->state.channels[i].status = channels[i].status;
    network->state.nick = "me";
    return network;
}

// Appends to the saved list and the shown list alike, so that one position means the same channel
// in both. The index is not told.
void addChannel(NetworkRecord& network, const std::string& id, const std::string& name) {
    network.config.channels.push_back({id, name, true, {}});
    ChannelState shown;
    shown.id = id;
    shown.name = name;
    shown.status = MembershipStatus::joined;
    network.state.channels.push_back(shown);
}

// Removes the same position from both lists; channels behind it move down by one.
void eraseChannel(NetworkRecord& network, std::size_t position) {
    network.config.channels.erase(network.config.channels.begin() + std::ptrdiff_t(position));
    network.state.channels.erase(network.state.channels.begin() + std::ptrdiff_t(position));
}

class ConversationIndexTest : public ::testing::Test {
protected:
    // "network/kind/position", or "none".
    std::string place(const std::string& id) const {
        auto found = index.find(id);
        if (!found) return "none";
        // Indexed by the numeric value of the kind, so the names must stay in the order of the
        // enumerators.
        const char* kinds[] = {"status", "channel", "direct"};
        return found->network->config.id + "/" + kinds[int(found->kind)] + "/" + std::to_string(found->position);
    }

    std::vector<std::unique_ptr<NetworkRecord>> networks;
    // Reads the vector afresh at each call. A slot past the end gives null, which is what a slot
    // remembered from before an erase or clear may meet.
    ConversationIndex index{[this](std::size_t slot) -> NetworkRecord* {
        return slot < networks.size() ? networks[slot].get() : nullptr;
    }};
};

// A network's own id stands for its status conversation, at position 0. Channels and direct
// conversations are counted separately and per network: "c2" is channel 1 of n1, while "c3" starts
// again at 0 on n2.
TEST_F(ConversationIndexTest, FindsEachKindOnItsNetwork) {
    networks.push_back(record("n1", {{"c1", "#one"}, {"c2", "#two"}}, {{"d1", "alice"}}));
    networks.push_back(record("n2", {{"c3", "#three"}}, {{"d2", "bob"}, {"d3", "carol"}}));
    EXPECT_EQ(place("n1"), "n1/status/0");
    EXPECT_EQ(place("c2"), "n1/channel/1");
    EXPECT_EQ(place("d1"), "n1/direct/0");
    EXPECT_EQ(place("n2"), "n2/status/0");
    EXPECT_EQ(place("c3"), "n2/channel/0");
    EXPECT_EQ(place("d3"), "n2/direct/1");
    // Ids compare exactly, as devices send them.
    EXPECT_EQ(place("C1"), "none");
    EXPECT_EQ(place("nobody"), "none");
}

// Nothing tells the index of a change: whatever path adds, closes or moves a conversation or
// a network, the next lookup must see it.
TEST_F(ConversationIndexTest, FollowsEveryChangeOfTheLists) {
    networks.push_back(record("n1", {{"c1", "#one"}, {"c2", "#two"}}, {{"d1", "alice"}, {"d2", "bob"}}));
    networks.push_back(record("n2", {{"c3", "#three"}}, {}));
    ASSERT_EQ(place("c2"), "n1/channel/1");  // built

    // Saved and shown channels are swapped together, since a position must fit both lists.
    std::swap(networks[0]->config.channels[0], networks[0]->config.channels[1]);
    std::swap(networks[0]->state.channels[0], networks[0]->state.channels[1]);
    EXPECT_EQ(place("c2"), "n1/channel/0");
    EXPECT_EQ(place("c1"), "n1/channel/1");

    // After the swap position 0 is "c2", so that one goes and "c1" drops from 1 to 0.
    eraseChannel(*networks[0], 0);
    EXPECT_EQ(place("c2"), "none");
    EXPECT_EQ(place("c1"), "n1/channel/0");

    addChannel(*networks[1], "c4", "#four");
    EXPECT_EQ(place("c4"), "n2/channel/1");

    // Erasing "d1" moves "d2" from position 1 to 0, though "d2" itself was never touched.
    networks[0]->directMessages.erase(0);
    EXPECT_EQ(place("d1"), "none");
    EXPECT_EQ(place("d2"), "n1/direct/0");
    networks[1]->directMessages.add({"d5", "n2", "erin", false, std::nullopt});
    EXPECT_EQ(place("d5"), "n2/direct/0");

    // Networks move and leave: a slot the map remembers now holds another network.
    std::swap(networks[0], networks[1]);
    EXPECT_EQ(place("c4"), "n2/channel/1");
    EXPECT_EQ(place("d2"), "n1/direct/0");
    // The first slot holds n2 since the swap. Its channels and its status id must vanish with it,
    // while n1 slides from slot 1 to slot 0 and stays reachable.
    networks.erase(networks.begin());
    EXPECT_EQ(place("c4"), "none");
    EXPECT_EQ(place("n2"), "none");
    EXPECT_EQ(place("c1"), "n1/channel/0");
    networks.clear();
    EXPECT_EQ(place("c1"), "none");
}

// Conversations come and go by the hundred (peers writing from new nicknames, then closed):
// the map is built again on the way and must drop none that lives.
TEST_F(ConversationIndexTest, ManyConversationsAddedOneByOneThenClosed) {
    networks.push_back(record("n1", {{"c1", "#one"}}, {}));
    networks.push_back(record("n2", {}, {}));
    for (int i = 0; i < 300; ++i) {
        const std::string id = "d" + std::to_string(i);
        // Even numbers go to n1 and odd ones to n2, each at position i / 2: "d7" becomes direct 3
        // of n2. Looking up right after each addition catches a new id missed at any size.
        networks[std::size_t(i % 2)]->directMessages.add({id, "n", "peer" + std::to_string(i), false, std::nullopt});
        ASSERT_EQ(place(id), std::string(i % 2 ? "n2" : "n1") + "/direct/" + std::to_string(i / 2)) << id;
    }
    // Steps of three alternate between even and odd, so older ids of both networks are looked up
    // again.
    for (int i = 0; i < 300; i += 3) EXPECT_NE(place("d" + std::to_string(i)), "none");
    while (networks[0]->directMessages.size() > 1) networks[0]->directMessages.erase(0);
    // Only the last even id, "d298", is left on n1, now at position 0. n2 was not touched, so
    // "d299" keeps position 299 / 2 = 149.
    EXPECT_EQ(place("d0"), "none");
    EXPECT_EQ(place("d298"), "n1/direct/0");
    EXPECT_EQ(place("d299"), "n2/direct/149");
    EXPECT_EQ(place("c1"), "n1/channel/0");
}

// List order decides, not the kind: the direct conversation wins while n1 is first, the channel
// once n2 is. An answer remembered from before the swap would be wrong although its conversation
// still exists.
TEST_F(ConversationIndexTest, AnIdHeldTwiceIsTheFirstNetworksInListOrder) {
    networks.push_back(record("n1", {}, {{"x", "alice"}}));
    networks.push_back(record("n2", {{"x", "#x"}}, {}));
    EXPECT_EQ(place("x"), "n1/direct/0");
    std::swap(networks[0], networks[1]);
    EXPECT_EQ(place("x"), "n2/channel/0");
}

struct LineCase {
    std::string name;
    LineRules rules;
    std::string conversationId;
    std::variant<std::string, LineRefusal> expected;  // the wire target, or the refusal
};

// Differs from the actions rules in the name check alone: "bad nick" is refused here and passed on
// as saved there.
constexpr LineRules sending{LineRules::ChannelSwitch::saved, LineRules::PeerSharing::ordinaryConversations,
                            LineRules::PeerName::serverNickname};
constexpr LineRules actions{LineRules::ChannelSwitch::saved, LineRules::PeerSharing::ordinaryConversations,
                            LineRules::PeerName::asSaved};
// Counts collision inboxes as well, so "bob" beside the inbox "BOB" is refused, where the other
// two rule sets let it through.
constexpr LineRules typing{LineRules::ChannelSwitch::shown, LineRules::PeerSharing::everyConversation,
                           LineRules::PeerName::asSaved};

class LineTargetTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineTargetTest, GoesWhereTheCallersRulesAllow) {
    // One network serves all rows, with a conversation for each outcome: two pairs of peers equal
    // but for case, one peer named like the user, and one name with a space.
    auto network = record("net",
                          {{"joined", "#Joined"},
                           {"parted", "#parted", true, MembershipStatus::left},
                           {"switchedOff", "#off", false, MembershipStatus::joined}},
                          {{"alice", "Alice"},
                           {"bob", "bob"},
                           {"bobInbox", "BOB", true},
                           {"carol1", "carol"},
                           {"carol2", "CAROL"},
                           {"self", "ME"},
                           {"odd", "bad nick"}});
    // The device view of a channel may lag its saved switch: only typing reads the view.
    network->state.channels[2].enabled = true;

    const auto& param = GetParam();
    auto target = ConversationIndex::lineTarget(*network, param.conversationId, param.rules);
    if (const auto* wire = std::get_if<std::string>(&param.expected)) {
        // The streamed text is evaluated only when the assertion fails, so the error is not read
        // from a target that holds a value; the refusal branch mirrors this.
        ASSERT_TRUE(target.has_value()) << int(target.error());
        EXPECT_EQ(target->wireTarget, *wire);
    } else {
        ASSERT_FALSE(target.has_value()) << target->wireTarget;
        EXPECT_EQ(target.error(), std::get<LineRefusal>(param.expected));
    }
}

// Several ids appear under two rule sets to show which rule decides. Row names become test name
// suffixes, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Rules, LineTargetTest,
    ::testing::ValuesIn(std::vector<LineCase>{
        {"StatusIsReadOnly", sending, "net", LineRefusal::statusConversation},
        {"UnknownId", sending, "elsewhere", LineRefusal::unknownConversation},
        {"JoinedChannelByItsSavedName", sending, "joined", std::string("#Joined")},
        {"PartedChannel", actions, "parted", LineRefusal::channelNotJoined},
        {"SwitchedOffWhenSaved", sending, "switchedOff", LineRefusal::channelNotJoined},
        {"SwitchedOnWhenShown", typing, "switchedOff", std::string("#off")},
        {"PeerAlone", sending, "alice", std::string("Alice")},
        {"PeerBesideInboxWhenOrdinaryCount", actions, "bob", std::string("bob")},
        {"PeerBesideInboxWhenEveryCounts", typing, "bob", LineRefusal::peerShared},
        {"CollisionInbox", sending, "bobInbox", LineRefusal::peerShared},
        {"TwoOrdinaryPeers", actions, "carol2", LineRefusal::peerShared},
        {"PeerNowOwnNickname", sending, "self", LineRefusal::ownNickname},
        {"ServerWouldNotSendTheName", sending, "odd", LineRefusal::peerNameInvalid},
        {"NameAsSaved", actions, "odd", std::string("bad nick")},
    }),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkin::service

#include "core/service/Typing.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/irc/IRCClientEvents.h"
#include "core/model/IgnoreRule.h"
#include "core/platform/ASCII.h"
#include "core/platform/Crypto.h"
#include "core/service/ConversationIndex.h"
#include "core/service/SyncJournal.h"

namespace velkin::service {
namespace {

using ircext::TypingStatus;
using std::chrono::seconds;
using Lines = std::vector<std::string>;

std::string randomID() { return platform::UUID::random().lowercase(); }

Lines sorted(Lines lines) {
    std::ranges::sort(lines);
    return lines;
}

// The networks' connections: every tag written, as "<network name> <target> <state>".
class RecordingConnections final : public TypingContext {
public:
    void sendTyping(const std::string& networkId, const std::string& target, TypingStatus state) override {
        sent.push_back(names.at(networkId) + " " + target + " " + std::string(ircext::typingStatusText(state)));
    }

    std::map<std::string, std::string> names;  // by network id
    std::vector<std::string> sent;
};

// Networks "one" and "two", each connected as "velkin" with typing announced, a joined #chan
// and a private conversation with amy. Public: the refusal table's scenes change it.
class TypingTest : public ::testing::Test {
public:
    TypingTest() {
        addNetwork("one");
        addNetwork("two");
        takeJournalled();
    }

    NetworkRecord& addNetwork(const std::string& name, bool typingAnnounced = true) {
        model::NetworkConfiguration config;
        config.id = randomID();
        config.nick = "velkin";
        config.channels.push_back({randomID(), "#chan", true, {}});
        std::vector<store::DirectConversation> direct{{randomID(), config.id, "amy", false, std::nullopt}};
        auto record =
            std::make_unique<NetworkRecord>(std::move(config), std::move(direct), model::IRCCaseMapping::rfc1459);
        record->state.status = ConnectionStatus::connected;
        record->state.channels[0].status = MembershipStatus::joined;
        connections.names[record->config.id] = name;
        networks.push_back(std::move(record));
        if (typingAnnounced) typing.supportChanged(*networks.back(), true);
        return *networks.back();
    }
    NetworkRecord& network(std::size_t slot) { return *networks[slot]; }
    const std::string& networkID(std::size_t slot) { return networks[slot]->config.id; }
    const std::string& channel(std::size_t slot) { return networks[slot]->config.channels[0].id; }
    const std::string& peer(std::size_t slot) { return networks[slot]->directMessages[0].id; }

    Result<TypingResponse> type(const std::string& conversationId, const std::string& principal = "local",
                                TypingStatus state = TypingStatus::active) {
        return typing.setTyping(TypingRequest{conversationId, state}, principal);
    }
    Status show(const std::optional<std::string>& conversationId, const std::string& principal = "local",
                bool interaction = false) {
        return typing.setActiveConversation(ActiveConversationRequest{conversationId, interaction}, principal,
                                            loop.now());
    }
    std::optional<std::string> lastShown(std::size_t slot) {
        return typing.lastShown(networkID(slot), loop.now(), [](const std::string&) { return true; });
    }
    // Another user's tag on a network's connection.
    void tag(std::size_t slot, const std::string& nickname, const std::string& target,
             TypingStatus state = TypingStatus::active) {
        typing.received(network(slot), irc::PeerTyping{target, {nickname, "u", "h", std::nullopt}, state});
    }
    // amy types in #chan and to us on network one and in #chan on network two; bob in #chan
    // on network one.
    void amyAndBobType() {
        tag(0, "amy", "#chan");
        tag(0, "amy", "velkin");
        tag(0, "bob", "#chan");
        tag(1, "amy", "#chan");
        takeJournalled();
    }
    // A conversation's typers as devices see them: "<nickname> <state>" each, or
    // "unavailable", or "none" when it has no typing at all.
    Lines typers(const std::string& conversationId) const {
        auto shown = typing.selectedTyping(conversationId);
        if (!shown) return {"none"};
        if (!shown->supported) return {"unavailable"};
        Lines names;
        for (const auto& user : shown->users)
            names.push_back(user.nickname + " " + std::string(ircext::typingStatusText(user.state)));
        return names;
    }
    Lines takeSent() { return std::exchange(connections.sent, {}); }
    // The conversations journalled as typing changes since the last call, in order.
    Lines takeJournalled() {
        Lines ids;
        for (const auto& entry : journal.entries()) {
            if (entry.revision <= journalRead) continue;
            if (const auto* change = std::get_if<SyncJournal::Typing>(&entry.change))
                ids.push_back(change->conversationId);
        }
        journalRead = journal.revision();
        return ids;
    }

    platform::Loop loop{platform::Loop::Time::manual};
    SyncJournal journal{loop};
    std::uint64_t journalRead = 0;
    std::vector<std::unique_ptr<NetworkRecord>> networks;
    ConversationIndex conversations{[this](std::size_t slot) -> NetworkRecord* {
        return slot < networks.size() ? networks[slot].get() : nullptr;
    }};
    RecordingConnections connections;
    Typing typing{connections, loop, conversations, journal};
};

TEST_F(TypingTest, ADevicesReportGoesToItsConversationsTargetOnItsNetwork) {
    auto answered = type(channel(1));
    ASSERT_TRUE(answered) << answered.error().description;
    EXPECT_TRUE(answered->supported);
    EXPECT_EQ(takeSent(), Lines{"two #chan active"});

    // An id is read in any case; the peer is written to under her saved nickname.
    answered = type(platform::ascii::uppercased(peer(0)), "local", TypingStatus::paused);
    ASSERT_TRUE(answered) << answered.error().description;
    EXPECT_TRUE(answered->supported);
    EXPECT_EQ(takeSent(), Lines{"one amy paused"});

    // The device's own typing is no typer, and nothing was journalled for it.
    EXPECT_EQ(typers(peer(0)), Lines{});
    EXPECT_EQ(typers(channel(1)), Lines{});
    EXPECT_EQ(takeJournalled(), Lines{});
}

struct Refusal {
    std::string name;
    // Changes the networks and gives the conversation the device reports on.
    std::function<std::string(TypingTest&)> scene;
    std::string principal = "local";
    int status = 0;  // 0: answered with `supported` false
    std::string sentence;
};

class TypingRefusalTest : public TypingTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(TypingRefusalTest, NothingIsRecordedOrWritten) {
    const auto& refusal = GetParam();
    const auto conversationId = refusal.scene(*this);
    takeJournalled();
    auto answered = type(conversationId, refusal.principal);
    if (refusal.status) {
        ASSERT_FALSE(answered);
        EXPECT_EQ(answered.error().status, refusal.status);
        EXPECT_EQ(answered.error().description, refusal.sentence);
    } else {
        ASSERT_TRUE(answered) << answered.error().description;
        EXPECT_FALSE(answered->supported);
    }
    // No lease was taken either: none ends or repeats later.
    loop.advance(seconds(40));
    EXPECT_EQ(takeSent(), Lines{});
    EXPECT_EQ(takeJournalled(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TypingRefusalTest,
    ::testing::Values(
        Refusal{"typingNeverAnnounced",
                [](TypingTest& t) { return t.addNetwork("three", false).config.channels[0].id; }},
        Refusal{"supportEnded",
                [](TypingTest& t) {
                    t.typing.supportChanged(t.network(0), false);
                    return t.channel(0);
                }},
        Refusal{"connecting",
                [](TypingTest& t) {
                    t.network(0).state.status = ConnectionStatus::connecting;
                    return t.peer(0);
                }},
        Refusal{"networkSwitchedOff",
                [](TypingTest& t) {
                    t.network(0).config.enabled = false;
                    return t.channel(0);
                }},
        Refusal{"channelNotJoined",
                [](TypingTest& t) {
                    t.network(0).state.channels[0].status = MembershipStatus::left;
                    return t.channel(0);
                }},
        Refusal{"channelSwitchedOffOnScreen",
                [](TypingTest& t) {
                    t.network(0).state.channels[0].enabled = false;
                    return t.channel(0);
                }},
        Refusal{"nicknameSharedWithACollisionInbox",
                [](TypingTest& t) {
                    t.network(0).directMessages.add({randomID(), t.networkID(0), "AMY", true, std::nullopt});
                    return t.peer(0);
                }},
        Refusal{"peerGoesByTheOwnNickname",
                [](TypingTest& t) {
                    t.network(0).state.nick = "Amy";
                    return t.peer(0);
                }},
        Refusal{"statusConversation", [](TypingTest& t) { return t.networkID(0); }, "local", 400,
                "Network status does not support typing."},
        Refusal{"unknownConversation", [](TypingTest&) { return randomID(); }, "local", 409,
                "Unknown conversation. Refresh before using this conversation."},
        Refusal{"notAUUID", [](TypingTest& t) { return t.channel(0) + "x"; }, "local", 400,
                "Specify a saved conversation UUID."},
        Refusal{"unauthenticated", [](TypingTest& t) { return t.channel(0); }, "someone", 401,
                "An authenticated device is required."}),
    [](const auto& info) { return info.param.name; });

struct IncomingTag {
    std::string name;
    std::string sender;
    std::string target;
    std::string shownIn;  // "channel", "peer", or empty for nowhere
};

class TypingIncomingTest : public TypingTest, public ::testing::WithParamInterface<IncomingTag> {};

TEST_P(TypingIncomingTest, ATagIsShownOnlyInTheConversationItBelongsTo) {
    const auto& incoming = GetParam();
    // zed has a conversation and an inbox: her typing could belong to either history.
    network(0).directMessages.add({randomID(), networkID(0), "zed", false, std::nullopt});
    network(0).directMessages.add({randomID(), networkID(0), "ZED", true, std::nullopt});

    tag(0, incoming.sender, incoming.target, TypingStatus::paused);
    const Lines typed{incoming.sender + " paused"};
    EXPECT_EQ(typers(channel(0)), incoming.shownIn == "channel" ? typed : Lines{});
    EXPECT_EQ(typers(peer(0)), incoming.shownIn == "peer" ? typed : Lines{});
    for (std::size_t position = 1; position < network(0).directMessages.size(); ++position)
        EXPECT_EQ(typers(network(0).directMessages[position].id), Lines{"unavailable"});
    EXPECT_EQ(typers(channel(1)), Lines{});
    EXPECT_EQ(typers(peer(1)), Lines{});

    Lines journalled;
    if (incoming.shownIn == "channel") journalled.push_back(channel(0));
    if (incoming.shownIn == "peer") journalled.push_back(peer(0));
    EXPECT_EQ(takeJournalled(), journalled);
    EXPECT_EQ(takeSent(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(Tags, TypingIncomingTest,
                         ::testing::Values(IncomingTag{"channel", "bob", "#chan", "channel"},
                                           IncomingTag{"channelInAnotherCase", "bob", "#CHAN", "channel"},
                                           IncomingTag{"privateToTheOwnNickname", "Amy", "VELKIN", "peer"},
                                           IncomingTag{"fromTheOwnNickname", "Velkin", "#chan", ""},
                                           IncomingTag{"fromAnInvalidNickname", "9bob", "#chan", ""},
                                           IncomingTag{"channelNotSaved", "bob", "#elsewhere", ""},
                                           IncomingTag{"privateWithoutConversation", "carol", "velkin", ""},
                                           IncomingTag{"privateSharedWithAnInbox", "zed", "velkin", ""},
                                           IncomingTag{"privateToSomeoneElse", "amy", "carol", ""}),
                         [](const auto& info) { return info.param.name; });

TEST_F(TypingTest, AClearedTyperLeavesOneConversationOrAll) {
    amyAndBobType();

    typing.cleared(network(0), irc::TypingCleared{std::string("#CHAN"), "AMY"});
    EXPECT_EQ(typers(channel(0)), Lines{"bob active"});
    EXPECT_EQ(typers(peer(0)), Lines{"amy active"});
    EXPECT_EQ(takeJournalled(), Lines{channel(0)});

    typing.cleared(network(0), irc::TypingCleared{std::string("velkin"), "amy"});
    EXPECT_EQ(typers(peer(0)), Lines{});
    EXPECT_EQ(takeJournalled(), Lines{peer(0)});

    // Without a target: every conversation of the network, and only of that network.
    tag(0, "amy", "#chan");
    tag(0, "amy", "velkin");
    takeJournalled();
    typing.cleared(network(0), irc::TypingCleared{std::nullopt, "amy"});
    EXPECT_EQ(typers(channel(0)), Lines{"bob active"});
    EXPECT_EQ(typers(peer(0)), Lines{});
    EXPECT_EQ(sorted(takeJournalled()), sorted({channel(0), peer(0)}));
    EXPECT_EQ(typers(channel(1)), Lines{"amy active"});
}

TEST_F(TypingTest, SupportEndingDropsEverythingAndTellsEveryConversation) {
    tag(0, "bob", "#chan");
    tag(0, "amy", "velkin");
    ASSERT_TRUE(type(channel(0)));
    EXPECT_EQ(takeSent(), Lines{"one #chan active"});
    takeJournalled();

    // Announced again: nothing changes.
    typing.supportChanged(network(0), true);
    EXPECT_EQ(takeJournalled(), Lines{});

    typing.supportChanged(network(0), false);
    EXPECT_EQ(typers(channel(0)), Lines{"unavailable"});
    EXPECT_EQ(typers(peer(0)), Lines{"unavailable"});
    EXPECT_EQ(typers(channel(1)), Lines{});
    // Each conversation that had typers, then every conversation of the network.
    const Lines both = sorted({channel(0), peer(0)});
    const auto journalled = takeJournalled();
    ASSERT_EQ(journalled.size(), 4u);
    EXPECT_EQ(sorted({journalled[0], journalled[1]}), both);
    EXPECT_EQ(sorted({journalled[2], journalled[3]}), both);

    // The device's lease went without a "done": the connection no longer takes tags.
    loop.advance(seconds(40));
    EXPECT_EQ(takeSent(), Lines{});

    typing.supportChanged(network(0), true);
    EXPECT_EQ(sorted(takeJournalled()), both);
    EXPECT_EQ(typers(channel(0)), Lines{});
    EXPECT_EQ(typers(peer(0)), Lines{});
}

TEST_F(TypingTest, ADevicesScreenKeepsItsTypingOrEndsItOnEveryNetwork) {
    const std::string device = randomID(), other = randomID();
    ASSERT_TRUE(show(channel(0), device));
    ASSERT_TRUE(type(channel(0), device));
    ASSERT_TRUE(type(peer(1), device));
    ASSERT_TRUE(type(peer(0), other, TypingStatus::paused));
    EXPECT_EQ(takeSent(), (Lines{"one #chan active", "two amy active", "one amy paused"}));
    loop.advance(seconds(3));

    // Renewed on the same channel: the device goes on typing.
    ASSERT_TRUE(show(channel(0), device, true));
    loop.advance(seconds(1));
    EXPECT_EQ(takeSent(), Lines{});
    EXPECT_EQ(lastShown(0), channel(0));
    EXPECT_EQ(typing.lastShown(networkID(0), loop.now(), [](const std::string&) { return false; }), std::nullopt);

    // Another channel, here on the other network: its typing ends everywhere, nobody else's.
    ASSERT_TRUE(show(channel(1), device));
    EXPECT_EQ(sorted(takeSent()), (Lines{"one #chan done", "two amy done"}));
    EXPECT_EQ(lastShown(0), std::nullopt);
    EXPECT_EQ(lastShown(1), channel(1));

    // A revoked device: its entry and its typing go.
    ASSERT_TRUE(type(channel(1), device));
    EXPECT_EQ(takeSent(), Lines{"two #chan active"});
    loop.advance(seconds(3));
    typing.clearActiveConversation(device);
    EXPECT_EQ(takeSent(), Lines{"two #chan done"});
    EXPECT_EQ(lastShown(1), std::nullopt);

    // A device's first channel ends its typing too; showing nothing is the same.
    ASSERT_TRUE(show(channel(0), other));
    EXPECT_EQ(takeSent(), Lines{"one amy done"});
    ASSERT_TRUE(type(channel(0), other));
    EXPECT_EQ(takeSent(), Lines{"one #chan active"});
    loop.advance(seconds(3));
    ASSERT_TRUE(show(std::nullopt, other));
    EXPECT_EQ(takeSent(), Lines{"one #chan done"});
    EXPECT_EQ(lastShown(0), std::nullopt);

    // Only a saved channel can be shown.
    for (const auto& id : {peer(0), networkID(0), randomID()}) {
        auto refused = show(id, device);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().status, 409);
        EXPECT_EQ(refused.error().description,
                  "Unknown conversation. Refresh before sending or changing this channel.");
    }
    EXPECT_EQ(takeSent(), Lines{});
}

TEST_F(TypingTest, AnIgnoredUsersTypingIsDropped) {
    amyAndBobType();

    // A rule that only silences hides her typing too, from her next tag on.
    network(0).config.ignoreRules =
        std::vector<model::IgnoreRule>{{randomID(), model::IgnoreKind::nickname, "bob", model::IgnoreAction::silence}};
    tag(0, "bob", "#chan", TypingStatus::paused);
    EXPECT_EQ(typers(channel(0)), Lines{"amy active"});
    EXPECT_EQ(takeJournalled(), Lines{channel(0)});

    // A changed list drops at once whoever it ignores now, in every conversation of the network.
    network(0).config.ignoreRules->push_back(
        {randomID(), model::IgnoreKind::nickname, "amy", model::IgnoreAction::hide});
    typing.ignoreRulesChanged(network(0));
    EXPECT_EQ(typers(channel(0)), Lines{});
    EXPECT_EQ(typers(peer(0)), Lines{});
    EXPECT_EQ(sorted(takeJournalled()), sorted({channel(0), peer(0)}));
    EXPECT_EQ(typers(channel(1)), Lines{"amy active"});
    tag(0, "amy", "#chan");
    EXPECT_EQ(typers(channel(0)), Lines{});
}

TEST_F(TypingTest, ARemovedNetworksTypingAndScreensAreGone) {
    ASSERT_TRUE(show(channel(0)));
    ASSERT_TRUE(type(channel(0)));
    ASSERT_TRUE(type(channel(1)));
    tag(0, "bob", "#chan");
    EXPECT_EQ(takeSent(), (Lines{"one #chan active", "two #chan active"}));

    typing.networkRemoved(networkID(0));
    EXPECT_EQ(lastShown(0), std::nullopt);
    // Were its record still listed, no typing of old would show: only a new announcement brings it.
    EXPECT_EQ(typers(channel(0)), Lines{"unavailable"});
    // Its lease went with it: only the other network's ends.
    loop.advance(seconds(40));
    EXPECT_EQ(takeSent(), Lines{"two #chan done"});
    typing.supportChanged(network(0), true);
    EXPECT_EQ(typers(channel(0)), Lines{});
}

TEST_F(TypingTest, AStoredLineEndsItsDevicesTypingInThatConversationOnly) {
    const std::string other = randomID();
    ASSERT_TRUE(type(channel(0)));
    ASSERT_TRUE(type(peer(0)));
    ASSERT_TRUE(type(peer(1)));
    EXPECT_EQ(takeSent(), (Lines{"one #chan active", "one amy active", "two amy active"}));
    loop.advance(seconds(3));

    typing.lineStored(networkID(0), "local", peer(0));
    EXPECT_EQ(takeSent(), Lines{"one amy done"});
    // In the channel another device pauses: what is left of the channel's typing is hers.
    ASSERT_TRUE(type(channel(0), other, TypingStatus::paused));
    typing.lineStored(networkID(0), "local", channel(0));
    EXPECT_EQ(takeSent(), Lines{"one #chan paused"});
    // A device's line ends nothing of another device, nor on another network.
    typing.lineStored(networkID(1), other, peer(1));
    typing.lineStored(networkID(0), "local", peer(1));
    EXPECT_EQ(takeSent(), Lines{});
}

TEST_F(TypingTest, AnEndedOrClosedConversationLosesItsTypersAndLeases) {
    ASSERT_TRUE(show(channel(1)));
    ASSERT_TRUE(type(channel(0)));
    tag(0, "bob", "#chan");
    tag(0, "amy", "velkin");
    EXPECT_EQ(takeSent(), Lines{"one #chan active"});
    loop.advance(seconds(3));
    takeJournalled();

    typing.conversationEnded(networkID(0), channel(0));
    EXPECT_EQ(typers(channel(0)), Lines{});
    EXPECT_EQ(typers(peer(0)), Lines{"amy active"});
    EXPECT_EQ(takeJournalled(), Lines{channel(0)});
    EXPECT_EQ(takeSent(), Lines{"one #chan done"});

    typing.conversationClosed(networkID(0), peer(0));
    EXPECT_EQ(typers(peer(0)), Lines{});
    EXPECT_EQ(takeJournalled(), Lines{peer(0)});
    // Devices showing another conversation keep showing it; those showing the closed one do not.
    EXPECT_EQ(lastShown(1), channel(1));
    typing.conversationClosed(networkID(1), channel(1));
    EXPECT_EQ(lastShown(1), std::nullopt);
}

TEST_F(TypingTest, ANewCaseMappingStartsTypingOver) {
    tag(0, "amy", "velkin");
    tag(1, "amy", "velkin");
    ASSERT_TRUE(type(channel(0)));
    EXPECT_EQ(takeSent(), Lines{"one #chan active"});
    takeJournalled();

    typing.mappingChanged(networkID(0));
    EXPECT_EQ(typers(peer(0)), Lines{});
    EXPECT_EQ(typers(peer(1)), Lines{"amy active"});
    EXPECT_EQ(takeJournalled(), Lines{peer(0)});
    // Dropped without a line: the device's next report starts afresh.
    loop.advance(seconds(40));
    EXPECT_EQ(takeSent(), Lines{});
}

}  // namespace
}  // namespace velkin::service

// Private conversations followed one change at a time: which conversation a nickname finds,
// the ambiguity and collision-inbox sentences, the partners on the MONITOR list and their
// profiles stay what a fresh start computes through mapping changes, renames onto and away
// from a collision, closes, and quits of partners who share many channels with us.

#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include "core/channels/ChannelRequests.h"
#include "service/BouncerServiceLiveFixture.h"

namespace velkin::service {
namespace {

using ircext::UserProfile;
using testing::failsWith;

const std::string ambiguous(store::DirectConversation::ambiguousSentence);
const std::string inboxSentence(store::DirectConversation::collisionInboxSentence);
constexpr const char* lineTime = "2026-03-04T05:06:07.890Z";

class BouncerServicePartnersTest : public testing::BouncerServiceLiveFixture {
protected:
    static store::DirectConversation saved(std::string nickname, bool collisionInbox = false) {
        return store::DirectConversation{newID(), "", std::move(nickname), collisionInbox, std::nullopt};
    }

    // Builds the service on an unstarted network holding these conversations.
    void buildOffline(std::vector<store::DirectConversation>& conversations, model::IRCCaseMapping mapping) {
        config = network();
        for (auto& conversation : conversations) {
            conversation.networkId = config.id;
            ASSERT_TRUE(store->saveDirectConversation(conversation));
        }
        ASSERT_TRUE(store->saveDirectMapping(config.id, mapping));
        build({config});
    }

    // Connected, then the server offers WHOX and MONITOR; the first MONITOR line is `first`.
    void connectFollowing(const std::vector<store::DirectConversation>& conversations, const std::string& first) {
        connect(conversations);
        server.send(":irc.test 005 velkin WHOX MONITOR=10 :are supported");
        ASSERT_TRUE(server.expectLine(first));
    }

    std::vector<DirectMessageState> direct() { return stateOf(config.id).directMessages; }

    std::optional<DirectMessageState> named(std::string_view nickname) {
        for (const auto& conversation : direct())
            if (conversation.nickname == nickname) return conversation;
        return std::nullopt;
    }

    std::string opened(const std::string& nickname) {
        auto state = service->openDirectMessage({config.id, nickname});
        EXPECT_TRUE(state) << nickname;
        return state ? state->conversationId.value_or("") : "";
    }

    // The conversation a private line from `sender` was stored in.
    std::string landed(const std::string& sender, const std::string& text) {
        EXPECT_TRUE(service->receiveDirectMessage(config.id, sender, text, lineTime, false, std::nullopt, std::nullopt));
        for (const auto& conversation : direct()) {
            auto lines = storedTexts(conversation.id);
            if (!lines.empty() && lines.back() == text) return conversation.id;
        }
        return "";
    }

    // The conversations as a fresh start computes them from the store.
    void expectSameAfterRestart() {
        const auto before = direct();
        service->shutdown();
        build({config});
        EXPECT_EQ(direct(), before);
    }

    std::size_t profileEntries(const std::string& id) {
        std::size_t count = 0;
        for (const auto& entry : service->syncJournal().entries())
            if (auto* profiles = std::get_if<SyncJournal::Profiles>(&entry.change); profiles && profiles->conversationId == id)
                ++count;
        return count;
    }

    std::vector<UserProfile> profilesOf(const std::string& id) {
        auto state = service->state(id);
        EXPECT_TRUE(state && state->profiles);
        return state && state->profiles ? *state->profiles : std::vector<UserProfile>{};
    }

    // Joins a channel whose members are the own nickname and `members`.
    void joinWith(const std::string& name, const std::string& members) {
        ASSERT_TRUE(service->join(channels::JoinRequest{config.id, name, std::nullopt}));
        ASSERT_TRUE(server.expectLine("JOIN " + name));
        server.send(":velkin!v@host.v JOIN " + name);
        server.send(":irc.test 353 velkin = " + name + " :velkin!v@host.v " + members);
        server.send(":irc.test 366 velkin " + name + " :End of NAMES");
    }

    void settleLines() {
        static int pings = 0;
        const auto token = "settle" + std::to_string(++pings);
        server.send("PING :" + token);
        ASSERT_TRUE(server.expectLine("PONG :" + token));
    }
};

TEST_F(BouncerServicePartnersTest, CaseMappingChangesKeepFindingTheRightConversation) {
    std::vector<store::DirectConversation> conversations{saved("[x]"), saved("{x}"), saved("zed")};
    buildOffline(conversations, model::IRCCaseMapping::ascii);
    const auto& square = conversations[0];
    const auto& curly = conversations[1];
    // Under ascii two people.
    EXPECT_EQ(opened("{X}"), curly.id);
    EXPECT_EQ(opened("[X]"), square.id);
    EXPECT_FALSE(named("[x]")->error);

    // Under rfc1459 one nickname that two conversations share.
    ASSERT_TRUE(service->directMappingChanged(config.id, model::IRCCaseMapping::rfc1459));
    EXPECT_EQ(named("[x]")->error, ambiguous);
    EXPECT_EQ(named("{x}")->error, ambiguous);
    EXPECT_TRUE(failsWith(service->openDirectMessage({config.id, "{X}"}), 409, ambiguous));
    const auto inbox = landed("[X]", "to the inbox");
    ASSERT_EQ(direct().size(), 4u);
    EXPECT_EQ(direct()[3].id, inbox);
    EXPECT_EQ(direct()[3].error, inboxSentence);
    EXPECT_EQ(landed("{x}", "to the inbox too"), inbox);

    // Back under ascii each finds its own again; the inbox stays an inbox.
    ASSERT_TRUE(service->directMappingChanged(config.id, model::IRCCaseMapping::ascii));
    EXPECT_FALSE(named("[x]")->error);
    EXPECT_FALSE(named("{x}")->error);
    EXPECT_EQ(direct()[3].error, inboxSentence);
    EXPECT_EQ(opened("{X}"), curly.id);
    EXPECT_EQ(landed("[X]", "square again"), square.id);
    EXPECT_EQ(landed("{x}", "curly again"), curly.id);
    EXPECT_EQ(landed("ZED", "zed"), conversations[2].id);
    expectSameAfterRestart();
}

TEST_F(BouncerServicePartnersTest, NickChangesOntoAndAwayFromACollision) {
    auto alice = saved("alice");
    auto inbox = saved("ALICE", true);
    auto carol = saved("carol");
    // alice shares her nickname with an inbox: only carol is followed.
    connectFollowing({alice, inbox, carol}, "MONITOR + carol");

    // Away from the inbox alice becomes a partner under her new nickname.
    server.send(":alice!a@host.a NICK dave");
    ASSERT_TRUE(server.expectLine("MONITOR + dave"));
    EXPECT_EQ(named("dave")->id, alice.id);
    EXPECT_FALSE(named("dave")->error);
    EXPECT_EQ(named("ALICE")->error, inboxSentence);

    // Onto the inbox's nickname carol is no longer told apart from it.
    server.send(":carol!c@host.c NICK Alice");
    ASSERT_TRUE(server.expectLine("MONITOR - carol"));
    EXPECT_EQ(named("Alice")->id, carol.id);
    EXPECT_FALSE(named("Alice")->error);
    EXPECT_EQ(profilesOf(carol.id), std::vector<UserProfile>{});
    EXPECT_EQ(landed("ALICE", "for carol"), carol.id);

    // Onto another conversation's nickname: both are ambiguous and nobody is followed.
    server.send(":Alice!c@host.c NICK DAVE");
    ASSERT_TRUE(server.expectLine("MONITOR - dave"));
    EXPECT_EQ(named("DAVE")->id, carol.id);
    EXPECT_EQ(named("DAVE")->error, ambiguous);
    EXPECT_EQ(named("dave")->error, ambiguous);
    EXPECT_EQ(named("ALICE")->error, inboxSentence);
    const auto daveInbox = landed("Dave", "which dave");
    EXPECT_NE(daveInbox, alice.id);
    EXPECT_NE(daveInbox, carol.id);
    EXPECT_EQ(named("Dave")->error, inboxSentence);
    settleLines();
    expectSameAfterRestart();
}

TEST_F(BouncerServicePartnersTest, ClosingOneOfTwoConversationsThatFoldAlike) {
    auto dave = saved("dave");
    auto upper = saved("DAVE");
    auto erin = saved("erin");
    auto zed = saved("zed");
    connectFollowing({dave, upper, erin, zed}, "MONITOR + erin,zed");
    EXPECT_EQ(named("dave")->error, ambiguous);
    EXPECT_EQ(named("DAVE")->error, ambiguous);

    ASSERT_TRUE(service->closeConversation({config.id, upper.id}));
    ASSERT_TRUE(server.expectLine("MONITOR + dave"));
    EXPECT_FALSE(named("dave")->error);
    EXPECT_EQ(opened("Dave"), dave.id);
    EXPECT_EQ(landed("DAVE", "one dave"), dave.id);
    EXPECT_EQ(landed("ZED", "zed"), zed.id);

    // Closing one in the middle moves the later ones up and leaves them findable.
    ASSERT_TRUE(service->closeConversation({config.id, erin.id}));
    ASSERT_TRUE(server.expectLine("MONITOR - erin"));
    EXPECT_EQ((std::vector<std::string>{direct()[0].id, direct()[1].id}), (std::vector<std::string>{dave.id, zed.id}));
    EXPECT_EQ(opened("zed"), zed.id);
    EXPECT_EQ(landed("zed", "zed again"), zed.id);
    const auto again = opened("erin");
    EXPECT_EQ(again, direct().back().id);
    EXPECT_NE(again, erin.id);
    EXPECT_EQ(opened("ERIN"), again);
    settleLines();
    expectSameAfterRestart();
}

TEST_F(BouncerServicePartnersTest, QuitOfAPartnerInManyChannelsChangesItsProfileOnce) {
    auto maya = saved("maya");
    auto bob = saved("bob");
    connectFollowing({maya, bob}, "MONITOR + maya,bob");
    server.send(":irc.test 353 velkin = #velkin :velkin!v@host.v maya!m@host.m bob!b@host.b");
    server.send(":irc.test 366 velkin #velkin :End of NAMES");
    joinWith("#two", "maya!m@host.m bob!b@host.b");
    joinWith("#three", "maya!m@host.m");
    ASSERT_TRUE(loop.runUntil([&] {
        auto list = profilesOf(maya.id);
        return list.size() == 2 && list[0].username == "m" && list[1].nickname == "velkin";
    }));
    settleLines();
    const auto mayaEntries = profileEntries(maya.id);
    const auto bobEntries = profileEntries(bob.id);
    const auto bobProfiles = profilesOf(bob.id);

    server.send(":maya!m@host.m QUIT :bye");
    settleLines();
    auto list = profilesOf(maya.id);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (UserProfile{.nickname = "maya", .online = false}));
    EXPECT_EQ(list[1].nickname, "velkin");
    // Read once for the whole line, not once per channel; nobody else was touched.
    EXPECT_EQ(profileEntries(maya.id), mayaEntries + 1);
    EXPECT_EQ(profileEntries(bob.id), bobEntries);
    EXPECT_EQ(profilesOf(bob.id), bobProfiles);

    // A MONITOR reply about bob changes bob's profile alone.
    server.send(":irc.test 730 velkin :bob!b@host.b");
    settleLines();
    EXPECT_EQ(profilesOf(bob.id)[0].online, true);
    EXPECT_EQ(profileEntries(bob.id), bobEntries + 1);
    EXPECT_EQ(profileEntries(maya.id), mayaEntries + 1);

    // Back in one channel maya has her roster profile again.
    server.send(":maya!m@host.m JOIN #two");
    settleLines();
    EXPECT_EQ(profilesOf(maya.id)[0].username, "m");
    EXPECT_EQ(profileEntries(maya.id), mayaEntries + 2);
}

}  // namespace
}  // namespace velkin::service

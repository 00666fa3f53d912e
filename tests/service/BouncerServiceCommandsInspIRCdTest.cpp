// Slash commands, ignore rules and invitations against a real InspIRCd on loopback, with a
// second user as the other side.

#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include "core/store/Store.h"
#include "service/BouncerServiceFixture.h"
#include "support/IRCTestUser.h"
#include "support/InspIRCd.h"

namespace velkin::service {
namespace {

using velkin::testing::InspIRCd;
using velkin::testing::IRCTestUser;

// Past the 30 characters a user may type, within the server's 40.
const std::string longNick = "far" + std::string(32, 'x');

// Each test begins with the bouncer connected as velkin and joined to #room, where peer already
// sits. Commands go out through run, and peerHears shows that they really crossed the server; in
// the other direction peer speaks and the test looks at the stored lines or the state.
class BouncerServiceCommandsInspIRCdTest : public testing::BouncerServiceFixture {
protected:
    // Room for longNick, which has 3 + 32 = 35 characters.
    InspIRCd server{InspIRCd::Options{.maxNick = 40}};
    std::unique_ptr<IRCTestUser> peer;
    model::NetworkConfiguration config;
    std::string room;

    void SetUp() override {
        // The skip leaves SetUp at once, and GoogleTest then does not run the test body.
        if (!InspIRCd::available()) GTEST_SKIP() << "inspircd is not installed";
        BouncerServiceFixture::SetUp();
        ASSERT_TRUE(server.start());
        peer = std::make_unique<IRCTestUser>(loop, IRCTestUser::Options{.nick = "peer"});
        ASSERT_TRUE(peer->connect(server.port()));
        ASSERT_TRUE(peer->join("#room"));

        config = network("127.0.0.1");
        // The port is read after start, so config has to be completed here, ahead of build.
        config.port = server.port();
        config.tls = false;
        config.enabled = true;
        auto channel = BouncerServiceFixture::channel("#room");
        room = channel.id;
        config.channels = {channel};
        build({config});
        service->startEnabledNetworks();
        // Waits for the join and not just the connection, since the tests send to #room straight
        // away.
        ASSERT_TRUE(loop.runUntil([&] {
            auto channels = stateOf(config.id).channels;
            return !channels.empty() && channels[0].status == model::MembershipStatus::joined;
        }));
    }

    // Runs the loop until the future settles and hands back its result. If it does not settle in
    // time, the failure is recorded and an internal error returned, so callers still get a Result
    // to check.
    template <class T>
    Result<T> settle(Future<T> future) {
        std::optional<Result<T>> result;
        future.onSettled([&](Result<T> settled) { result = std::move(settled); });
        EXPECT_TRUE(loop.runUntil([&] { return result.has_value(); }));
        if (!result) return APIError::internal();
        return std::move(*result);
    }

    // A new client id for each call keeps one command from being taken for a repeat of another.
    // Commands such as /me, which act on the open conversation, need conversationId as well.
    Result<CommandResult> run(const std::string& text, std::optional<std::string> conversationId = std::nullopt) {
        return settle(service->commandRoutes().command(CommandRequest{config.id, std::move(conversationId), newID(), text}));
    }

    // The last parameter must equal text exactly, CTCP control bytes included. The target is not
    // compared.
    std::optional<model::IRCMessage> peerHears(const std::string& text) {
        return peer->waitForMessage([&](const model::IRCMessage& m) {
            return m.command == "PRIVMSG" && !m.parameters.empty() && m.parameters.back() == text;
        });
    }
};

TEST_F(BouncerServiceCommandsInspIRCdTest, CommandsReachTheOtherUser) {
    ASSERT_TRUE(run("/msg peer hello there"));
    ASSERT_TRUE(peerHears("hello there"));
    ASSERT_TRUE(run("/me waves", room));
    // The literal is split after \x01 because A and C are hex digits: written in one piece, the
    // escape would swallow them and read as \x01AC.
    ASSERT_TRUE(peerHears("\x01" "ACTION waves\x01"));
    // The colon before the text is IRC's mark for a last parameter with spaces, and it must not
    // reach the reader as part of the message.
    ASSERT_TRUE(run("/privmsg #room :raw line"));
    ASSERT_TRUE(peerHears("raw line"));
}

TEST_F(BouncerServiceCommandsInspIRCdTest, HiddenUserLeavesNoLineAndNoInvitation) {
    // The rule has to be in place before peer says anything, as it is meant to act on lines when
    // they arrive.
    ASSERT_TRUE(service->addIgnoreRule({config.id, model::IgnoreKind::nickname, "peer", model::IgnoreAction::hide}));
    peer->say("#room", "hidden line");
    peer->say("velkin", "hidden private");
    peer->send("INVITE velkin #room2");
    // A marker from another user shows that the hidden lines were handled before it.
    IRCTestUser other(loop, IRCTestUser::Options{.nick = "other"});
    ASSERT_TRUE(other.connect(server.port()));
    ASSERT_TRUE(other.join("#room"));
    other.say("#room", "visible line");
    ASSERT_TRUE(loop.runUntil([&] { return !storedChat(room).empty(); }));
    ASSERT_EQ(storedChat(room).size(), 1u);
    EXPECT_EQ(storedChat(room)[0].text, "visible line");
    // A hidden private line must not open a conversation either.
    EXPECT_TRUE(stateOf(config.id).directMessages.empty());
    EXPECT_TRUE(stateOf(config.id).channelInvitations.empty());
}

TEST_F(BouncerServiceCommandsInspIRCdTest, LongNicknameIsKeptAndAnswered) {
    IRCTestUser far(loop, IRCTestUser::Options{.nick = longNick});
    ASSERT_TRUE(far.connect(server.port()));
    far.say("velkin", "from far away");
    ASSERT_TRUE(loop.runUntil([&] { return !stateOf(config.id).directMessages.empty(); }));
    const auto conversation = stateOf(config.id).directMessages[0].id;
    EXPECT_EQ(storedChat(conversation).at(0).text, "from far away");
    // The reply names the conversation by id, so the nickname is never typed and the 30-character
    // limit does not apply.
    ASSERT_TRUE(settle(sendMessage(model::SendRequest{newID(), conversation, "answered"})));
    ASSERT_TRUE(far.waitForMessage([](const model::IRCMessage& m) { return m.parameters.back() == "answered"; }));
}

TEST_F(BouncerServiceCommandsInspIRCdTest, InvitationIsListedJoinedOrDismissed) {
    ASSERT_TRUE(peer->join("#second"));
    ASSERT_TRUE(peer->join("#third"));
    peer->send("INVITE velkin #second");
    peer->send("INVITE velkin #third");
    ASSERT_TRUE(loop.runUntil([&] { return stateOf(config.id).channelInvitations.size() == 2; }));
    // A copy, so that the second index still names the same invitation after the first answer has
    // changed the inbox.
    const auto invitations = stateOf(config.id).channelInvitations;
    ASSERT_TRUE(service->respondChannelInvitation({config.id, invitations[1].id, "dismiss"}));
    ASSERT_TRUE(service->respondChannelInvitation({config.id, invitations[0].id, "join"}));
    ASSERT_TRUE(loop.runUntil([&] { return stateOf(config.id).channelInvitations.empty(); }));
    // #room plus the one channel that was joined; the dismissed one adds nothing.
    EXPECT_EQ(stateOf(config.id).channels.size(), 2u);
}

TEST_F(BouncerServiceCommandsInspIRCdTest, SettingsChangeRestartsWithTheNewRealName) {
    model::NetworkSettingsRequest request;
    request.networkId = config.id;
    request.realName = "Velkin Renamed";
    ASSERT_TRUE(service->setNetworkSettings(request));
    // The real name is given to the server at registration, so a new one needs a new connection.
    // The QUIT has to be awaited first, otherwise the next wait could succeed on the old
    // connection, which still counts as connected.
    ASSERT_TRUE(peer->waitForMessage([](const model::IRCMessage& m) { return m.command == "QUIT"; }));
    ASSERT_TRUE(loop.runUntil([&] { return stateOf(config.id).status == model::ConnectionStatus::connected; }));
    peer->send("WHOIS velkin");
    // 311 is the WHOIS reply whose last parameter is the real name.
    auto whois = peer->waitForMessage([](const model::IRCMessage& m) { return m.command == "311"; });
    ASSERT_TRUE(whois);
    EXPECT_EQ(whois->parameters.back(), "Velkin Renamed");

    // It survives a restart of the service.
    service->shutdown();
    // The old service is gone, and the loop's ready work has run, before another one is created on
    // the same store.
    service.reset();
    loop.runReady();
    // No configuration is passed in, so the new name can only come from the store.
    auto made = BouncerService::create(*store, loop, false);
    ASSERT_TRUE(made);
    service = testing::ServiceInTurns(std::move(*made), *store);
    EXPECT_EQ(stateOf(config.id).realName, "Velkin Renamed");
}

}  // namespace
}  // namespace velkin::service

// The service against a real InspIRCd on loopback, with a scripted second user in the
// channels. The service's loop runs manual time: the server answers in real time, while
// the service's timers (reconnect delays, the invitation expiry) move only when a test
// advances the clock.

#include "core/service/BouncerService.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/channels/ChannelRequests.h"
#include "core/platform/JSON.h"
#include "core/push/PushCandidate.h"
#include "core/service/InvitationExpiry.h"
#include "core/store/Store.h"
#include "service/BouncerServiceInspIRCdFixture.h"
#include "support/IRCTestUser.h"

namespace velkin::service {
namespace {

using namespace std::chrono_literals;
using velkin::testing::IRCTestUser;

// Each test starts with two users on the server: the service's own, velkin, and the scripted
// `peer`. Tests let the peer join a channel first, because InspIRCd makes the first user in a
// channel its operator, and the peer needs that to set modes and keys.
class BouncerServiceInspIRCdTest : public testing::BouncerServiceInspIRCdFixture {
protected:
    void SetUp() override {
        BouncerServiceInspIRCdFixture::SetUp();
        // A fatal assertion or a skip in the base SetUp returns only from that function. Without
        // this check the peer would go on to connect to a server that may not be running.
        if (IsSkipped() || HasFatalFailure()) return;
        peer = connectPeer();
        ASSERT_TRUE(peer);
    }

    // Held by pointer because the peer's connection dies with the server; the server-loss test
    // puts a fresh user in its place.
    std::unique_ptr<IRCTestUser> peer;
    // Empty until addNetwork has run. The same id also names the network's status conversation,
    // which is why tests read status lines with stored(networkId).
    std::string networkId;

    // The "Connecting to" line shows the address with its port, while "Connected to" and
    // "Disconnected from" show the host alone, so only the first is compared with this.
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(server.port()); }

    // Adds the network as a device would and waits for the welcome.
    void addNetwork(std::optional<std::vector<std::string>> connectCommands = std::nullopt) {
        // A failed assertion here ends only this helper, not the test that called it, which then
        // goes on with an empty networkId.
        networkId = addServerNetwork(std::move(connectCommands));
        ASSERT_FALSE(networkId.empty());
    }

    // Saves and joins a channel the peer is already in; gives its conversation id.
    std::string joinChannel(const std::string& name) {
        // A successful join() means only that the request was accepted; membership follows when
        // the server replies, hence the wait below. The lookup compares names exactly, so it finds
        // the channel only under the spelling passed in. An empty result means it was not found,
        // which callers assert against.
        auto joined = service->join(channels::JoinRequest{networkId, name, std::nullopt});
        EXPECT_TRUE(joined) << (joined ? "" : joined.error().description);
        auto channels = stateOf(networkId).channels;
        auto found = std::ranges::find(channels, name, &ChannelState::name);
        if (found == channels.end()) return "";
        const std::string id = found->id;
        EXPECT_TRUE(waitForChannel(id, "joined"));
        return id;
    }

    // Reads the state anew on each turn of the loop, because stateOf gives a value that would not
    // follow later changes. Waiting here lets server traffic through but does not move the
    // service's timers.
    bool waitForStatus(const std::string& status) {
        return loop.runUntil([&] { return model::wireName(stateOf(networkId).status) == status; });
    }

    std::string channelStatus(const std::string& id) {
        for (const auto& channel : stateOf(networkId).channels)
            if (channel.id == id) return std::string(model::wireName(channel.status));
        // A word that is no membership status, so waiting for an id that does not exist runs out
        // and fails like any other unmet wait.
        return "missing";
    }

    bool waitForChannel(const std::string& id, const std::string& status) {
        return loop.runUntil([&] { return channelStatus(id) == status; });
    }

    // The lines the service wrote itself in the network's status conversation.
    std::vector<std::string> ownStatusLines() {
        // The server's welcome and MOTD share this conversation, so the lines are told apart by
        // sender. That lets tests take back() as the service's latest statement, whatever the
        // server wrote around it.
        std::vector<std::string> lines;
        for (const auto& message : stored(networkId))
            if (message.sender == BouncerService::ownSender) lines.push_back(message.text);
        return lines;
    }

    // Matches on sender and command alone, whatever the channel or text, so a test that cares
    // about those has to check the returned message itself.
    std::optional<model::IRCMessage> peerSees(std::string_view command) {
        return peer->waitForMessage(
            [&](const model::IRCMessage& m) { return m.sender() == "velkin" && m.command == command; });
    }
};

TEST_F(BouncerServiceInspIRCdTest, AddedNetworkConnectsWithItsStatusLines) {
    addNetwork();
    EXPECT_EQ(ownStatusLines(),
              (std::vector<std::string>{"Connecting to " + endpoint() + ".", "Connected to 127.0.0.1 as velkin."}));
    auto state = stateOf(networkId);
    EXPECT_EQ(state.error, std::nullopt);
    // Taken from what the server announced. Under this mapping the characters {}|^ count as the
    // lower case of []\~, which matters when channel names and nicknames are compared.
    EXPECT_EQ(state.caseMapping, "rfc1459");
    // The server's own lines (welcome, MOTD) reached the status conversation too.
    EXPECT_GT(stored(networkId).size(), 2u);
}

TEST_F(BouncerServiceInspIRCdTest, PeerLinesAreStoredWithTheirFlagsAndServerTime) {
    addNetwork();
    ASSERT_TRUE(peer->join("#room"));
    // Saved in other letters than the server writes the channel: still the same channel.
    const auto room = joinChannel("#Room");
    // joinChannel looks for the exact spelling, so a result here shows that the service kept
    // "#Room" as the saved name although the server writes "#room".
    ASSERT_FALSE(room.empty());

    std::vector<push::PushCandidate> pushes;
    service->listenForPushCandidates([&](const push::PushCandidate& candidate) { pushes.push_back(candidate); });
    peer->say("#room", "hello all");
    peer->say("#room", "velkin: are you there?");
    // The server echoes the peer's own line back to it with tags attached. That copy supplies the
    // time the stored line is checked against further down.
    auto echo = peer->waitForMessage([](const model::IRCMessage& m) {
        return m.command == "PRIVMSG" && m.parameters.back() == "velkin: are you there?";
    });
    ASSERT_TRUE(echo);
    // The peer and the service read from separate connections, so the peer having its echo does
    // not mean the service has stored its copy yet.
    ASSERT_TRUE(loop.runUntil([&] { return storedChat(room).size() == 2; }));

    auto lines = storedChat(room);
    EXPECT_EQ(lines[0].text, "hello all");
    EXPECT_FALSE(lines[0].mention);
    EXPECT_TRUE(lines[1].mention);
    EXPECT_EQ(lines[1].sender, "peer");
    EXPECT_FALSE(lines[1].outgoing);
    // The stored time is the server's, as every recipient saw it (to the millisecond).
    ASSERT_TRUE(echo->tags.contains("time"));
    // The first 23 characters run through the milliseconds: in 2030-01-02T03:04:05.678Z they are
    // everything but the Z. Any further digits or zone suffix may differ in form and are left out.
    EXPECT_EQ(lines[1].time.substr(0, 23), echo->tags.at("time").substr(0, 23));

    auto read = store->readState(room);
    ASSERT_TRUE(read);
    // Two lines came from someone else and one of them names velkin, giving 2 unread and 1
    // mention. The notification counts match, so the plain line counts for notification as well.
    EXPECT_EQ(read->unreadCount, 2);
    EXPECT_EQ(read->mentionCount, 1);
    EXPECT_EQ(read->notificationCount, 2);
    EXPECT_EQ(read->notificationMentionCount, 1);
    // Both lines produce a candidate, in the order they were said; the mention flag is what sets
    // the second one apart.
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_TRUE(pushes[1].mention);
    EXPECT_EQ(pushes[1].conversationId, room);
}

// A device's reply goes out as a tagged reply to the peer's line (with the label of the
// echo in front), and the echo binds the stored row to the id every other client got.
TEST_F(BouncerServiceInspIRCdTest, SentReplyTakesTheServerMsgidAndStaysRead) {
    addNetwork();
    ASSERT_TRUE(peer->join("#room"));
    const auto room = joinChannel("#room");
    ASSERT_FALSE(room.empty());
    peer->say("#room", "anyone here?");
    auto question = peer->waitForMessage([](const model::IRCMessage& m) { return m.command == "PRIVMSG"; });
    ASSERT_TRUE(question && question->tags.contains("msgid"));
    // The reply below needs the id of the stored row, so the question must have reached storage
    // and not just the peer.
    ASSERT_TRUE(loop.runUntil([&] { return storedChat(room).size() == 1; }));

    model::SendRequest request;
    request.clientId = platform::UUID::random().lowercase();
    request.conversationId = room;
    request.text = "yes, the bouncer";
    // The device names the line by the service's own id. On the wire the reply has to carry the
    // server's msgid instead, which is compared with the +reply tag once the peer has heard it.
    request.replyToMessageId = storedChat(room)[0].id;
    // Starts empty so that the loop can tell a send still pending from one that has settled, be it
    // with a message or an error.
    std::optional<Result<model::ChatMessage>> sent;
    sendMessage(request).onSettled([&](Result<model::ChatMessage> r) { sent = std::move(r); });
    ASSERT_TRUE(loop.runUntil([&] { return sent.has_value(); }));
    ASSERT_TRUE(*sent) << sent->error().description;
    EXPECT_EQ((*sent)->delivery, model::Delivery::submitted);

    auto heard = peerSees("PRIVMSG");
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->parameters.back(), "yes, the bouncer");
    EXPECT_EQ(heard->tags["+reply"], question->tags.at("msgid"));
    ASSERT_TRUE(heard->tags.contains("msgid"));
    // Looks the row up by the msgid the peer received, which finds it only once the service has
    // read its own echo. A successful lookup may still hold no message, so both layers are checked
    // before the value is copied out.
    std::optional<model::MessageReplyTarget> bound;
    ASSERT_TRUE(loop.runUntil([&] {
        auto found = store->referencedMessage(room, heard->tags.at("msgid"));
        if (found && *found) bound = **found;
        return bound.has_value();
    }));
    // The same id shows that the echo gave its msgid to the row made by the send.
    EXPECT_EQ(bound->messageId, (*sent)->id);
    EXPECT_EQ(storedChat(room).size(), 2u);  // the echo is not stored a second time
    EXPECT_EQ(store->readState(room)->unreadCount, 1);  // the peer's line only
}

// One network passes through loss, reconnect, disconnect, connect and removal. Each stage starts
// from the state the one before it left, so the order of the blocks matters.
TEST_F(BouncerServiceInspIRCdTest, ServerLossReconnectDisconnectAndRemoval) {
    addNetwork();
    ASSERT_TRUE(peer->join("#room"));
    const auto room = joinChannel("#room");
    ASSERT_FALSE(room.empty());

    // The server goes away: the error is the status line and the state's error.
    server.kill();
    ASSERT_TRUE(waitForStatus("reconnecting"));
    const std::string lost = "The IRC connection closed. Retrying in 1s.";
    EXPECT_EQ(stateOf(networkId).error, lost);
    EXPECT_EQ(ownStatusLines().back(), lost);
    // Left describes the present membership only. The channel remains saved, and the reconnect
    // below joins it again without any request from the test.
    EXPECT_EQ(channelStatus(room), "left");

    ASSERT_TRUE(server.start());
    // The old peer lost its connection along with the server. The new one joins #room before the
    // clock moves, so that it is already there to see velkin's JOIN after the reconnect.
    peer = std::make_unique<IRCTestUser>(loop, IRCTestUser::Options{.nick = "peer"});
    ASSERT_TRUE(peer->connect(server.port()));
    ASSERT_TRUE(peer->join("#room"));
    // The retry waits on the manual clock, so it cannot start while the server is still coming up.
    // One second is exactly the delay that the status line promised.
    loop.advance(1s);
    ASSERT_TRUE(waitForStatus("connected"));
    EXPECT_EQ(stateOf(networkId).error, std::nullopt);
    EXPECT_EQ(ownStatusLines().back(), "Connected to 127.0.0.1 as velkin.");
    ASSERT_TRUE(waitForChannel(room, "joined"));
    ASSERT_TRUE(peerSees("JOIN"));

    // A disconnect quits, keeps the saved channel and says so.
    auto disconnected = service->disconnect(networkId);
    ASSERT_TRUE(disconnected) << disconnected.error().description;
    auto quit = peer->waitForMessage([](const model::IRCMessage& m) { return m.command == "QUIT"; });
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->parameters.back(), "Client disconnected");
    auto state = stateOf(networkId);
    // A requested disconnect ends in idle with the network disabled, unlike the lost connection
    // above, which went to reconnecting.
    EXPECT_EQ(state.status, model::ConnectionStatus::idle);
    EXPECT_FALSE(state.enabled);
    EXPECT_EQ(ownStatusLines().back(), "Disconnected from 127.0.0.1.");
    ASSERT_EQ(state.channels.size(), 1u);
    EXPECT_EQ(state.channels[0].status, model::MembershipStatus::left);

    // Only the id is given; the network and its channel come from what was saved, and #room is
    // joined again although the disconnect had marked it left.
    auto connected = service->connect(networkId, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(connected) << connected.error().description;
    ASSERT_TRUE(waitForStatus("connected"));
    ASSERT_TRUE(waitForChannel(room, "joined"));
    auto last = ownStatusLines();
    // The last two lines are compared as a pair, since a connect on request writes both. The size
    // check keeps the index size() - 2 from wrapping around.
    ASSERT_GE(last.size(), 2u);
    EXPECT_EQ(last[last.size() - 2], "Connecting to " + endpoint() + ".");
    EXPECT_EQ(last.back(), "Connected to 127.0.0.1 as velkin.");

    // Removal quits and erases the network's history; devices start over.
    const auto epoch = service->syncJournal().epoch();
    peer->say("#room", "kept until removal");
    // A line must be in storage before the removal; otherwise the empty history checked below
    // would prove nothing.
    ASSERT_TRUE(loop.runUntil([&] { return !storedChat(room).empty(); }));
    auto removed = service->removeNetwork(networkId);
    ASSERT_TRUE(removed) << removed.error().description;
    EXPECT_TRUE(removed->networks.empty());
    ASSERT_TRUE(peer->waitForMessage([](const model::IRCMessage& m) { return m.command == "QUIT"; }));
    EXPECT_TRUE(store->networks()->empty());
    // The history follows in batches after the reply, one batch a millisecond apart.
    for (int batch = 0; batch < 100 && !(stored(networkId).empty() && stored(room).empty()); ++batch)
        loop.advance(std::chrono::milliseconds(1));
    // The loop above stops once both conversations are empty or after 100 batches, so these two
    // checks are what tell a finished erasure from one that gave up.
    EXPECT_TRUE(stored(networkId).empty());
    EXPECT_TRUE(stored(room).empty());
    // A changed epoch tells devices that their old cursors no longer apply.
    EXPECT_NE(service->syncJournal().epoch(), epoch);
}

TEST_F(BouncerServiceInspIRCdTest, ConnectCommandsRunOneByOneThenTheChannelsAreJoined) {
    ASSERT_TRUE(peer->join("#cmd"));
    // One command of each kind: a slash command that sends a message, a raw IRC line passed on to
    // the server, and a join. They run a second apart, the first as soon as the network is
    // connected.
    addNetwork(std::vector<std::string>{"/msg peer hello from connect", "AWAY :set by a connect command",
                                        "/join #cmd"});
    auto heard = peer->waitForMessage([](const model::IRCMessage& m) { return m.command == "PRIVMSG"; });
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->parameters, (std::vector<std::string>{"peer", "hello from connect"}));
    // Lets work that is already due run before the clock moves, so that a timer set by that work
    // is in place when the second passes. The same pair of calls precedes the third command.
    loop.runReady();
    loop.advance(1s);
    // The raw line reached the server: messaging us now answers with our away text.
    peer->say("velkin", "are you away?");
    // 301 is the numeric a server sends to someone who messages an away user; its last parameter
    // is the away text.
    auto away = peer->waitForMessage([](const model::IRCMessage& m) { return m.command == "301"; });
    ASSERT_TRUE(away);
    EXPECT_EQ(away->parameters.back(), "set by a connect command");
    loop.runReady();
    loop.advance(1s);
    // No channel was saved beforehand, so the single entry must come from the /join command, which
    // therefore saves the channel as well as joining it.
    ASSERT_TRUE(loop.runUntil([&] {
        auto channels = stateOf(networkId).channels;
        return channels.size() == 1 && channels[0].name == "#cmd" && channels[0].status == model::MembershipStatus::joined;
    }));
    ASSERT_TRUE(peerSees("JOIN"));

    // The echo of the command's message made no private conversation, and nothing failed.
    auto state = stateOf(networkId);
    EXPECT_EQ(state.status, model::ConnectionStatus::connected);
    EXPECT_EQ(state.error, std::nullopt);
    EXPECT_TRUE(std::ranges::none_of(stored(networkId), [](const model::ChatMessage& m) {
        return m.text.find("hello from connect") != std::string::npos ||
               m.text.starts_with("Connect command");
    }));
}

// Command 1 must fail for the test to mean anything, which it does because the peer already holds
// the nickname it asks for. The word "skipped" in command 2 is what the final check searches for.
TEST_F(BouncerServiceInspIRCdTest, ConnectCommandThatCannotRunIsReportedAndTheRestSkipped) {
    // The server refuses the nickname, which another user holds.
    addNetwork(std::vector<std::string>{"/nick peer", "/msg peer skipped"});
    const std::string sentence =
        "Connect command 1 could not be completed. Check network settings and server replies.";
    ASSERT_TRUE(loop.runUntil([&] { return stateOf(networkId).error == sentence; }));
    // A failed connect command sets the error but leaves the connection up.
    EXPECT_EQ(stateOf(networkId).status, model::ConnectionStatus::connected);
    EXPECT_EQ(ownStatusLines().back(), sentence);
    // Had the next command run a second later, its line would be on its way by now.
    loop.advance(1s);
    loop.runReady();
    // The PING is a fence. The server writes to the peer in order, so anything it had already
    // relayed from velkin stands in front of the PONG, and a look through the received lines is
    // then conclusive. The answer is accepted with or without the colon before the marker.
    peer->send("PING :marker");
    ASSERT_TRUE(peer->waitForLine([](std::string_view l) { return l.ends_with("PONG irc.test :marker") ||
                                                                  l.ends_with("PONG irc.test marker"); }));
    EXPECT_TRUE(std::ranges::none_of(peer->lines(), [](const std::string& l) { return l.ends_with(":skipped"); }));
}

TEST_F(BouncerServiceInspIRCdTest, RefusedJoinIsShownAndAnAcceptedKeyIsSaved) {
    addNetwork();
    ASSERT_TRUE(peer->join("#keyed"));
    peer->send("MODE #keyed +k sekrit");
    // The key has to be in force before velkin tries to join. If the mode were still on its way,
    // the wrong password might be let in.
    ASSERT_TRUE(peer->waitForLine([](std::string_view l) { return l.find("MODE #keyed +k") != l.npos; }));

    // join() succeeds even with a wrong password, since the server has not answered yet. The
    // refusal shows up later as the channel's "error" status.
    ASSERT_TRUE(service->join(channels::JoinRequest{networkId, "#keyed", "wrong"}));
    const auto id = stateOf(networkId).channels.at(0).id;
    ASSERT_TRUE(waitForChannel(id, "error"));
    auto shown = stateOf(networkId).channels.at(0);
    EXPECT_EQ(shown.error, "A channel password is required, or the saved password is no longer correct.");
    EXPECT_EQ(shown.joinFailure, (channels::ChannelJoinFailure{"password", true}));
    // The channel itself is saved, but the refused key is not, so no later connection would try
    // it.
    EXPECT_EQ(store->networks()->at(0).channels.at(0).joinKey, std::nullopt);

    // Joining again under the same name reuses the saved entry: the wait below uses the id from
    // the first attempt, and its error and failure are cleared.
    ASSERT_TRUE(service->join(channels::JoinRequest{networkId, "#keyed", "sekrit"}));
    ASSERT_TRUE(waitForChannel(id, "joined"));
    shown = stateOf(networkId).channels.at(0);
    EXPECT_EQ(shown.error, std::nullopt);
    EXPECT_EQ(shown.joinFailure, std::nullopt);
    // Saved only now that the server took it, so a reconnect joins with it.
    EXPECT_EQ(store->networks()->at(0).channels.at(0).joinKey, "sekrit");
}

TEST_F(BouncerServiceInspIRCdTest, InvitationIsHeldAndExpiresOnTheServiceClock) {
    addNetwork();
    ASSERT_TRUE(peer->join("#secret"));
    // Invite-only is set by the peer as the channel's operator. The 341 awaited below is the
    // server telling the inviter that the invitation was passed on.
    peer->send("MODE #secret +i");
    peer->send("INVITE velkin #secret");
    ASSERT_TRUE(peer->waitForMessage([](const model::IRCMessage& m) { return m.command == "341"; }));
    ASSERT_TRUE(loop.runUntil([&] { return !stateOf(networkId).channelInvitations.empty(); }));
    auto invitation = stateOf(networkId).channelInvitations.at(0);
    EXPECT_EQ(invitation.channel, "#secret");
    EXPECT_EQ(invitation.invitedBy, "peer");
    EXPECT_EQ(store->channelInvitations(networkId)->items.size(), 1u);

    // A day later the service's own 30-second expiry drops it, from storage and from the
    // state (the snapshot would prune by itself, so storage is looked at first).
    loop.setWallTime(loop.wallNow() + 24h - 10s);
    // The expiry timer follows the loop's clock, not the wall clock. After 29 of its 30 seconds
    // the invitation is still stored although the wall clock was set a day on, and the last second
    // below runs the check that drops it.
    loop.advance(InvitationExpiry::interval - 1s);
    EXPECT_EQ(store->channelInvitations(networkId)->items.size(), 1u);
    // Taken just before the expiry runs, so that exactly one metadata change can be pinned on it.
    const auto changes = metadataChanges();
    loop.advance(1s);
    EXPECT_TRUE(store->channelInvitations(networkId)->items.empty());
    EXPECT_EQ(metadataChanges(), changes + 1);
    EXPECT_TRUE(stateOf(networkId).channelInvitations.empty());
}

// WHOIS and CTCP between the bouncer's user and a second user who shares a channel.
TEST_F(BouncerServiceInspIRCdTest, WhoisAndCTCPReachASecondUser) {
    // The real name carries an address on purpose: the profile below is expected to yield one
    // avatar from it while keeping the full text as the real name.
    IRCTestUser maya(loop, IRCTestUser::Options{.nick = "maya", .username = "maya", .realName = "Maya maya@example.org"});
    ASSERT_TRUE(maya.connect(server.port()));
    addNetwork();
    ASSERT_TRUE(maya.join("#room"));
    ASSERT_FALSE(joinChannel("#room").empty());
    // Runs a command as if typed in the status conversation, hence networkId in both places, and
    // waits for its answer. If none comes, the expectation fails and an internal error stands in,
    // so callers can still inspect a result.
    auto run = [&](const std::string& text) {
        std::optional<Result<CommandResult>> result;
        service->commandRoutes().command(CommandRequest{networkId, networkId, newID(), text}).onSettled([&](Result<CommandResult> r) {
            result = std::move(r);
        });
        EXPECT_TRUE(loop.runUntil([&] { return result.has_value(); })) << text;
        return result ? std::move(*result) : Result<CommandResult>(APIError::internal());
    };

    // The nickname is written in other letters than the user's own, since nicknames compare
    // without regard to case.
    auto found = run("/whois Maya");
    ASSERT_TRUE(found) << found.error().description;
    ASSERT_TRUE(found->whois);
    const auto& whois = *found->whois;
    EXPECT_TRUE(whois.complete) << whois.error.value_or("");
    std::vector<std::string> labels;
    for (const auto& detail : whois.details) labels.push_back(detail.label);
    for (const auto* label : {"Username", "Hostname", "Real name", "Server"})
        EXPECT_NE(std::ranges::find(labels, label), labels.end()) << label;
    // The @ is part of the entry: maya was first into #room and so is its operator.
    EXPECT_NE(std::ranges::find(whois.channels, "@#room"), whois.channels.end());
    ASSERT_TRUE(whois.profile);
    EXPECT_EQ(whois.profile->realname, "Maya maya@example.org");
    ASSERT_TRUE(whois.profile->avatars);
    EXPECT_EQ(whois.profile->avatars->size(), 1u);

    // A nickname that is offline is not a failed command. The command succeeds, and the WHOIS
    // inside it is marked incomplete and carries the reason.
    auto absent = run("/whois nobody");
    ASSERT_TRUE(absent) << absent.error().description;
    ASSERT_TRUE(absent->whois);
    EXPECT_FALSE(absent->whois->complete);
    EXPECT_EQ(absent->whois->error, "The server reported that this nickname is not online.");

    ASSERT_TRUE(run("/ctcp maya VERSION"));
    ASSERT_TRUE(maya.waitForMessage([](const model::IRCMessage& m) {
        // A CTCP request is an ordinary PRIVMSG whose text is enclosed in \x01 bytes; the answer
        // below travels as a NOTICE in the same wrapping.
        return m.command == "PRIVMSG" && m.sender() == "velkin" && m.parameters.back() == "\x01VERSION\x01";
    }));
    maya.send("NOTICE velkin :\x01VERSION maya-client 2.0\x01");
    // The reply lands in the network's status conversation, with the \x01 bytes removed and the
    // text reworded into a readable line.
    EXPECT_TRUE(loop.runUntil([&] {
        return std::ranges::any_of(stored(networkId), [](const model::ChatMessage& line) {
            return line.sender == "maya" && line.text == "CTCP VERSION reply: maya-client 2.0";
        });
    }));
}

TEST_F(BouncerServiceInspIRCdTest, TypingCrossesTheServerBothWays) {
    addNetwork();
    ASSERT_TRUE(peer->join("#chan"));
    const auto chan = joinChannel("#chan");
    ASSERT_FALSE(chan.empty());
    // Only a line with "#chan" as its single parameter and the given value in its +typing tag
    // counts, so neither another target nor an earlier state can satisfy the wait.
    auto typed = [&](std::string_view state) {
        return peer->waitForMessage([&](const model::IRCMessage& m) {
            return m.sender() == "velkin" && m.command == "TAGMSG" && m.parameters == std::vector<std::string>{"#chan"} &&
                   m.tags.contains("+typing") && m.tags.at("+typing") == state;
        });
    };
    auto report = [&](ircext::TypingStatus state) {
        auto answered = service->typingRoutes().setTyping(TypingRequest{chan, state}, "local");
        ASSERT_TRUE(answered);
        EXPECT_TRUE(answered->supported);
    };

    report(ircext::TypingStatus::active);
    ASSERT_TRUE(typed("active"));
    // Counting from the first report at 0 s, the second comes at 1 s. The clock then reaches 3 s
    // for the repeat and 7 s for "done", which is six seconds after the second report and not the
    // first.
    loop.advance(1s);
    report(ircext::TypingStatus::active);
    loop.advance(2s);  // the repeat, 3 s after the first line
    ASSERT_TRUE(typed("active"));
    loop.advance(4s);  // 6 s after the last report
    ASSERT_TRUE(typed("done"));

    // Typing again waits for the spacing after "done"; showing another conversation then
    // ends the device's typing at once.
    report(ircext::TypingStatus::active);
    loop.advance(3s);
    ASSERT_TRUE(typed("active"));
    loop.advance(3s);
    ASSERT_TRUE(service->typingRoutes().setActiveConversation(ActiveConversationRequest{std::nullopt, false}, "local",
                                                              loop.now()));
    ASSERT_TRUE(typed("done"));

    // The peer's typing reaches a parked long poll, in the channel and in private.
    auto waitTyping = [&](const std::string& conversationId, std::string_view line) {
        std::optional<std::string> cursor;
        bool sent = false;
        // Each round is one long poll. The count is bounded because a poll may be answered for
        // other reasons than typing, and a test must not go round forever.
        for (int round = 0; round < 10; ++round) {
            auto poll = service->sync(conversationId, cursor);
            // An id means the poll is parked. Only then does the peer type, and only once, so the
            // line has to wake a waiting poll and cannot already be part of an immediate answer.
            if (poll.id && !sent) {
                peer->send(line);
                sent = true;
            }
            std::optional<Result<BouncerSync>> reply;
            poll.future.onSettled([&](Result<BouncerSync> settled) { reply = std::move(settled); });
            EXPECT_TRUE(loop.runUntil([&] { return reply.has_value(); }));
            if (!reply || !*reply) return std::optional<ircext::ConversationTyping>{};
            // Handing the cursor to the next round makes that poll wait for something newer, where
            // no cursor would ask for the state afresh.
            cursor = (*reply)->cursor;
            // A private partner's profile may change first: that wakes the poll too.
            if (sent && (*reply)->typing && !(*reply)->typing->users.empty()) return (*reply)->typing;
        }
        return std::optional<ircext::ConversationTyping>{};
    };
    auto inChannel = waitTyping(chan, "@+typing=paused TAGMSG #chan");
    ASSERT_TRUE(inChannel);
    ASSERT_EQ(inChannel->users.size(), 1u);
    EXPECT_EQ(inChannel->users[0].nickname, "peer");
    EXPECT_EQ(inChannel->users[0].state, ircext::TypingStatus::paused);

    auto opened = service->openDirectMessage(store::DirectOpenRequest{networkId, "peer"});
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->conversationId);
    // The line is addressed to velkin, yet it must show up in the conversation with its sender,
    // whose id was obtained by opening the direct message.
    auto inPrivate = waitTyping(*opened->conversationId, "@+typing=paused TAGMSG velkin");
    ASSERT_TRUE(inPrivate);
    ASSERT_EQ(inPrivate->users.size(), 1u);
    EXPECT_EQ(inPrivate->users[0].state, ircext::TypingStatus::paused);
}

// Channel actions through the service: each reply is the snapshot with the channel
// selected, the peer sees the exact line, and a server refusal is answered with its numeric.
TEST_F(BouncerServiceInspIRCdTest, ChannelActionsAnswerTheSnapshotAndOthersSeeThem) {
    IRCTestUser maya(loop, IRCTestUser::Options{.nick = "maya", .username = "maya"});
    ASSERT_TRUE(maya.connect(server.port()));
    addNetwork();
    ASSERT_TRUE(peer->join("#ops"));
    ASSERT_TRUE(maya.join("#ops"));
    const auto ops = joinChannel("#ops");
    ASSERT_FALSE(ops.empty());
    // The actions below need operator rights, which the peer holds as the first one in the channel
    // and passes on. The wait for "@" further down keeps the first action from being sent before
    // the server has granted them.
    peer->send("MODE #ops +o velkin");

    auto member = [](const BouncerState& snapshot, std::string_view nick) -> std::optional<channels::ChannelMember> {
        if (!snapshot.members) return std::nullopt;
        const auto rows = snapshot.members->decoded();
        for (const auto& row : rows->items)
            if (row.nickname == nick) return row;
        return std::nullopt;
    };
    // A member without prefixes gives an empty string and an absent one gives "?". The two must
    // differ, because a later wait for empty prefixes means that maya is back in the list.
    auto prefixesOf = [&](std::string_view nick) {
        auto snapshot = service->state(ops);
        auto row = snapshot ? member(*snapshot, nick) : std::nullopt;
        return row ? row->prefixes : std::string("?");
    };
    ASSERT_TRUE(loop.runUntil([&] { return prefixesOf("velkin") == "@"; }));

    // Builds the request as JSON, so the parser is exercised too. `fields` is pasted in as it
    // stands and must be valid JSON members: "voice" with "nickname":"maya" ends in
    // ,"action":"voice","nickname":"maya"}.
    auto manage = [&](std::string action, std::string fields) -> Result<BouncerState> {
        auto body = R"({"networkId":")" + networkId + R"(","conversationId":")" + ops + R"(","action":")" + action +
                    "\"" + (fields.empty() ? "" : "," + fields) + "}";
        auto request = model::ChannelManagementRequest::fromJSON(*platform::json::parse(body));
        if (!request) return request.error();
        std::optional<Result<BouncerState>> answer;
        service->manageChannel(*request).onSettled([&](Result<BouncerState> r) { answer = std::move(r); });
        // No answer in time is turned into an internal error, so the caller's own assertion
        // reports it.
        if (!loop.runUntil([&] { return answer.has_value(); })) return APIError::internal();
        if (*answer) {
            EXPECT_EQ((*answer)->conversationId, std::optional<std::string>(ops)) << action;
        }
        return std::move(*answer);
    };
    // The line as `user` received it from us, compared by its parsed parameters.
    auto sees = [&](IRCTestUser& user, std::string_view command, std::vector<std::string> parameters) {
        return user
            .waitForMessage([&](const model::IRCMessage& m) {
                return m.sender() == "velkin" && m.command == command && m.parameters == parameters;
            })
            .has_value();
    };
    // Returns a reference into the snapshot, which has to outlive its use. Taking the first
    // entries is enough, as the test has one network with one channel.
    auto channelOf = [&](const BouncerState& snapshot) -> const ChannelState& {
        return snapshot.networks.at(0).channels.at(0);
    };

    auto topic = manage("topic", R"("text":"fresh topic")");
    ASSERT_TRUE(topic) << topic.error().description;
    ASSERT_TRUE(channelOf(*topic).topic);
    // The new topic is already in the reply, so the action settles only after its effect has
    // reached the service's state.
    EXPECT_EQ(channelOf(*topic).topic->text, "fresh topic");
    EXPECT_TRUE(sees(*peer, "TOPIC", {"#ops", "fresh topic"}));

    auto moderated = manage("moderated", R"("enabled":true)");
    ASSERT_TRUE(moderated) << moderated.error().description;
    ASSERT_TRUE(channelOf(*moderated).management);
    EXPECT_TRUE(channelOf(*moderated).management->moderated);
    EXPECT_TRUE(sees(*peer, "MODE", {"#ops", "+m"}));

    auto voiced = manage("voice", R"("nickname":"maya")");
    ASSERT_TRUE(voiced) << voiced.error().description;
    ASSERT_TRUE(member(*voiced, "maya"));
    EXPECT_EQ(member(*voiced, "maya")->prefixes, "+");
    EXPECT_TRUE(sees(*peer, "MODE", {"#ops", "+v", "maya"}));

    auto kicked = manage("kick", R"("nickname":"maya","text":"take a break")");
    ASSERT_TRUE(kicked) << kicked.error().description;
    EXPECT_FALSE(member(*kicked, "maya"));
    EXPECT_TRUE(sees(*peer, "KICK", {"#ops", "maya", "take a break"}));
    EXPECT_TRUE(sees(maya, "KICK", {"#ops", "maya", "take a break"}));

    ASSERT_TRUE(maya.join("#ops"));
    // Waits until the service has seen maya return, as the actions that follow name her as a
    // member.
    ASSERT_TRUE(loop.runUntil([&] { return prefixesOf("maya").empty(); }));
    auto banned = manage("ban", R"("nickname":"maya","mask":"maya!*@*")");
    ASSERT_TRUE(banned) << banned.error().description;
    EXPECT_TRUE(member(*banned, "maya"));  // a ban alone leaves the member in
    EXPECT_TRUE(sees(*peer, "MODE", {"#ops", "+b", "maya!*@*"}));

    auto row = member(*banned, "maya");
    ASSERT_TRUE(row && row->suggestedBanMask);
    const auto suggested = *row->suggestedBanMask;
    // The first mask is already on the ban list, and a server does not announce a ban it already
    // holds. The MODE expected below therefore needs a different mask.
    EXPECT_NE(suggested, "maya!*@*");
    auto kickbanned =
        manage("kickban", R"("nickname":"maya","mask":")" + suggested + R"(","text":"bye")");
    ASSERT_TRUE(kickbanned) << kickbanned.error().description;
    EXPECT_FALSE(member(*kickbanned, "maya"));
    // One action puts two lines on the wire, the ban and the kick, and both are checked.
    EXPECT_TRUE(sees(*peer, "MODE", {"#ops", "+b", suggested}));
    EXPECT_TRUE(sees(*peer, "KICK", {"#ops", "maya", "bye"}));

    // Invited once out of the channel; the server's 341 confirms.
    auto invited = manage("invite", R"("nickname":"maya")");
    ASSERT_TRUE(invited) << invited.error().description;
    EXPECT_TRUE(sees(maya, "INVITE", {"maya", "#ops"}));

    // Removing the key with the wrong text: the server's 467, and nothing changed.
    peer->send("MODE #ops +k sekrit");
    // The key was set by the peer, so the service learns of it from the MODE line. The removal
    // must wait for that, or there would be no key to refuse.
    ASSERT_TRUE(loop.runUntil([&] {
        auto snapshot = service->state(ops);
        return snapshot && channelOf(*snapshot).management && channelOf(*snapshot).management->hasKey;
    }));
    auto wrongKey = manage("key", R"("enabled":false,"text":"wrong")");
    ASSERT_FALSE(wrongKey);
    EXPECT_EQ(wrongKey.error().status, 409);
    EXPECT_EQ(wrongKey.error().description,
              "The IRC server refused this channel action (467). Check your privileges and the channel settings.");
    auto after = service->state(ops);
    ASSERT_TRUE(after);
    EXPECT_TRUE(channelOf(*after).management->hasKey);
    // No join ever supplied this key. It was saved from the channel's mode, and the refused
    // removal leaves it in place for the next connection.
    EXPECT_EQ(store->networks()->at(0).channels.at(0).joinKey, std::optional<std::string>("sekrit"));
}

TEST_F(BouncerServiceInspIRCdTest, ReactionsTravelBothWays) {
    addNetwork();
    ASSERT_TRUE(peer->join("#react"));
    const auto room = joinChannel("#react");
    ASSERT_FALSE(room.empty());
    peer->say("#react", "react to me");
    ASSERT_TRUE(loop.runUntil([&] { return !stored(room).empty() && stored(room).back().text == "react to me"; }));
    // A copy taken before any reaction. Its id addresses the line in the calls below, and it
    // serves as the fallback if a later lookup fails.
    const auto line = stored(room).back();

    // The device's reaction reaches the peer and is confirmed by the server's echo.
    auto reacted = service->messageActionRoutes().reactToMessage(
        {room, line.id, "7d1e2f3a-4b5c-4d6e-8f7a-000000000001", "👍", true});
    std::optional<Result<model::ChatMessage>> outcome;
    reacted.onSettled([&](Result<model::ChatMessage> result) { outcome = std::move(result); });
    auto seen = peer->waitForMessage([](const model::IRCMessage& m) {
        return m.command == "TAGMSG" && m.tags.contains("+draft/react") && m.sender() == "velkin";
    });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->tags.at("+draft/react"), "👍");
    // The peer seeing the reaction does not settle the request; the service has to read its own
    // echo first.
    ASSERT_TRUE(loop.runUntil([&] { return outcome.has_value(); }));
    ASSERT_TRUE(*outcome) << outcome->error().description;
    ASSERT_TRUE((*outcome)->reactions);
    ASSERT_EQ((*outcome)->reactions->size(), 1u);
    EXPECT_TRUE((*outcome)->reactions->front().reacted);

    // The peer's own reaction reaches history.
    const auto msgid = [&] {
        auto own = line;
        // The peer writes raw IRC and so must name the line by the server's msgid, which is looked
        // up here from the service's own id.
        auto target = store->interactionTarget(room, own.id, false);
        return target ? target->serverId : std::string();
    }();
    ASSERT_FALSE(msgid.empty());
    peer->send("@+draft/react=🎉;+reply=" + msgid + " TAGMSG #react");
    ASSERT_TRUE(loop.runUntil([&] {
        // Reads the line from storage again and presents it as a device would get it. Two entries
        // are expected, since the device's 👍 and the peer's 🎉 are different reactions.
        auto shown = service->presented({store->messageForInteraction(room, line.id).value_or(line)}, room, false);
        return shown && shown->front().reactions && shown->front().reactions->size() == 2;
    }));
}

}  // namespace
}  // namespace velkin::service

/*
 * Drives typing notifications and active-channel reports through BouncerService, mostly against a
 * scripted IRC server. Reports from devices enter through TypingRoutes and leave as TAGMSG lines;
 * TAGMSG lines from the server come back as the typing part of snapshots and sync answers. Which
 * channel a device shows also decides where notices are filed, and that is tested offline. Two
 * clocks are in play: the loop's time governs the spacing of typing lines, while the
 * active-channel tests mostly pass in a time they move by hand.
 */
#include "core/service/BouncerService.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/platform/ASCII.h"
#include "core/platform/JSONWriter.h"
#include "service/BouncerServiceLiveFixture.h"

namespace velkin::service {
namespace {

using ircext::ConversationTyping;
using ircext::TypingStatus;
using testing::failsWith;

// Shared ground for the typing tests. Since the status conversation uses the network's id,
// config.id serves as a conversation id throughout.
class BouncerServiceTypingTest : public testing::BouncerServiceLiveFixture {
protected:
    // Has to be set before connect(), when capabilities are negotiated; a test may still replace
    // it until then.
    BouncerServiceTypingTest() { offeredCapabilities = "message-tags"; }

    TypingRoutes& typingRoutes() { return service->typingRoutes(); }

    // "local" is a principal the service accepts. Other names reach the 401 check.
    Result<TypingResponse> type(const std::string& conversationId, TypingStatus state,
                                const std::string& principal = "local") {
        return typingRoutes().setTyping(TypingRequest{conversationId, state}, principal);
    }

    // A PING answered behind whatever the service wrote before it.
    bool nothingWritten() {
        server.send("PING :marker");
        return server.expectLine("PONG :marker") ? true : false;
    }

    // An empty result means that the conversation has no typing at all, which differs from
    // unavailable(). A failed snapshot also gives an empty result but fails the test first.
    std::optional<ConversationTyping> typingIn(const std::string& conversationId) {
        auto snapshot = service->state(conversationId);
        EXPECT_TRUE(snapshot);
        return snapshot ? snapshot->typing : std::nullopt;
    }

    // Each call draws a new id, so two calls with one nickname make two separate conversations.
    static store::DirectConversation saved(std::string nickname) {
        return store::DirectConversation{newID(), "", std::move(nickname), false, std::nullopt};
    }
};

TEST_F(BouncerServiceTypingTest, DeviceReportsBecomeTagLinesAndRefusalsUseTheirSentences) {
    connect();
    // The id is sent in upper case to show that conversation ids match in any case.
    auto answered = type(platform::ascii::uppercased(channel.id), TypingStatus::active);
    ASSERT_TRUE(answered) << answered.error().description;
    EXPECT_TRUE(answered->supported);
    std::string written;
    platform::json::Writer out(written);
    answered->write(out);
    EXPECT_EQ(written, R"({"apiVersion":2,"supported":true})");
    EXPECT_TRUE(server.expectLine("@+typing=active TAGMSG #velkin"));

    // The id of the network stands for its status conversation, which is known but has nobody to
    // type to.
    EXPECT_TRUE(failsWith(type(config.id, TypingStatus::active), 400, "Network status does not support typing."));
    EXPECT_TRUE(failsWith(type(newID(), TypingStatus::active), 409,
                          "Unknown conversation. Refresh before using this conversation."));
    // One character too many makes the id malformed, so this is 400, unlike the well-formed
    // unknown id above, which is 409.
    EXPECT_TRUE(failsWith(type(channel.id + "x", TypingStatus::active), 400, "Specify a saved conversation UUID."));
    EXPECT_TRUE(failsWith(type(channel.id, TypingStatus::active, "someone"), 401,
                          "An authenticated device is required."));

    // A device's message ends its lease there: "done" once the spacing allows.
    loop.advance(std::chrono::seconds(3));
    model::SendRequest request;
    request.conversationId = channel.id;
    request.clientId = newID();
    request.text = "hello";
    auto sent = sendMessage(request, std::nullopt, std::string("local"));
    // The "done" line has to come before the message; the nextLine() below would catch it arriving
    // in between or later.
    EXPECT_TRUE(server.expectLine("@+typing=done TAGMSG #velkin"));
    EXPECT_EQ(server.nextLine(), "PRIVMSG #velkin :hello");
    // The future is settled only after the server has seen the line, since the send is still under
    // way until then.
    EXPECT_TRUE(settle(std::move(sent)));
}

// A refused message stays with the device to be mended, so whoever watches the channel
// keeps seeing it typed; only a stored line ends the lease.
TEST_F(BouncerServiceTypingTest, ARefusedMessageLeavesTheDevicesTyping) {
    connect();
    ASSERT_TRUE(type(channel.id, TypingStatus::active));
    EXPECT_TRUE(server.expectLine("@+typing=active TAGMSG #velkin"));
    loop.advance(std::chrono::seconds(3));

    struct Refusal {
        std::string name;
        model::SendRequest request;
    };
    // Makes a request that is valid for the channel unless an argument spoils it, so each refusal
    // below has a single cause.
    auto request = [&](std::string clientId, std::string text, std::optional<std::int64_t> reply = std::nullopt) {
        model::SendRequest made;
        made.conversationId = channel.id;
        made.clientId = std::move(clientId);
        made.text = std::move(text);
        made.replyToMessageId = reply;
        return made;
    };
    // Each entry breaks one rule. The long text of 600 bytes exceeds what a 512-byte IRC line can
    // carry, and 0 is not a usable message id to reply to.
    const std::vector<Refusal> refusals{
        {"client id", request("not-a-uuid", "hello")},
        {"empty", request(newID(), "")},
        {"too long", request(newID(), std::string(600, 'x'))},
        {"reply id", request(newID(), "hello", 0)},
        {"status", [&] {
             // The status case needs another conversation, which the helper does not take, so a
             // lambda called on the spot changes it.
             auto made = request(newID(), "hello");
             made.conversationId = config.id;
             return made;
         }()},
    };
    for (const auto& refusal : refusals)
        EXPECT_FALSE(settle(sendMessage(refusal.request, std::nullopt, std::string("local")))) << refusal.name;
    // PONG must be the very next line. A "done" or a PRIVMSG written by one of the refused
    // messages would come ahead of it.
    server.send("PING :marker");
    EXPECT_EQ(server.nextLine(), "PONG :marker");

    // The "done" that follows also proves that the lease outlived all the refusals, as there would
    // be nothing to end otherwise.
    auto sent = sendMessage(request(newID(), "hello"), std::nullopt, std::string("local"));
    EXPECT_TRUE(server.expectLine("@+typing=done TAGMSG #velkin"));
    EXPECT_EQ(server.nextLine(), "PRIVMSG #velkin :hello");
    EXPECT_TRUE(settle(std::move(sent)));
}

TEST_F(BouncerServiceTypingTest, UnsupportedOrNotJoinedAnswersUnsupportedAndWritesNothing) {
    // Replaces the constructor's value before connecting, so the server offers no message tags.
    offeredCapabilities = "";
    connect();
    auto answered = type(channel.id, TypingStatus::active);
    ASSERT_TRUE(answered);
    // Lack of support is a successful answer with a flag, not an error, so a device can simply
    // stop reporting.
    EXPECT_FALSE(answered->supported);
    EXPECT_EQ(typingIn(channel.id), ConversationTyping::unavailable());
    EXPECT_TRUE(nothingWritten());
}

TEST_F(BouncerServiceTypingTest, IncomingTagsReachSnapshotAndSync) {
    const auto peer = saved("amy");
    connect({peer});
    // Without a cursor, sync answers at once and gives the starting point for the waiting call
    // below.
    auto first = settle(service->sync(channel.id, std::nullopt).future);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->typing, (ConversationTyping{true, {}}));

    auto parked = service->sync(channel.id, first->cursor);
    // An id means that the call is parked: nothing is newer than the cursor, so it waits for a
    // change.
    ASSERT_TRUE(parked.id);
    server.send("@+typing=paused :amy!a@h TAGMSG #velkin");
    // The typing tag alone has to wake the parked call; no message was stored.
    auto woken = settle(std::move(parked.future));
    ASSERT_TRUE(woken);
    ASSERT_TRUE(woken->typing);
    ASSERT_EQ(woken->typing->users.size(), 1u);
    EXPECT_EQ(woken->typing->users[0].nickname, "amy");
    EXPECT_EQ(woken->typing->users[0].state, TypingStatus::paused);

    // In the private conversation, addressed to our nickname.
    server.send("@+typing=active :AMY!a@h TAGMSG velkin");
    // The sender's "AMY" must find the conversation saved as "amy". The line arrives later through
    // the loop, hence the wait.
    ASSERT_TRUE(loop.runUntil([&] { return typingIn(peer.id) && !typingIn(peer.id)->users.empty(); }));
    // Leaving the channel ends the typer there.
    server.send(":amy!a@h PART #velkin");
    ASSERT_TRUE(loop.runUntil([&] { return typingIn(channel.id)->users.empty(); }));
    // PART ends typing only in the channel that was left; the private conversation keeps its
    // typer.
    EXPECT_EQ(typingIn(peer.id)->users.size(), 1u);
    // Our own nickname never types.
    server.send("@+typing=active :velkin!v@h TAGMSG #velkin");
    // Also acts as a barrier: the PONG shows that the TAGMSG sent before the PING has been
    // handled, so the empty list below is not merely early.
    EXPECT_TRUE(nothingWritten());
    EXPECT_TRUE(typingIn(channel.id)->users.empty());
}

TEST_F(BouncerServiceTypingTest, ChannelTypingIsFoundUnderAnySpellingOfItsName) {
    connect({});
    // Sent first, so it has been handled by the time bob appears. The count of one then shows that
    // typing in an unknown channel is not mixed in here.
    server.send("@+typing=active :amy!a@h TAGMSG #elsewhere");
    server.send("@+typing=active :bob!b@h TAGMSG #VELKIN");
    ASSERT_TRUE(loop.runUntil([&] { return typingIn(channel.id) && !typingIn(channel.id)->users.empty(); }));
    ASSERT_EQ(typingIn(channel.id)->users.size(), 1u);
    EXPECT_EQ(typingIn(channel.id)->users[0].nickname, "bob");
    server.send(":bob!b@h PART #Velkin");
    ASSERT_TRUE(loop.runUntil([&] { return typingIn(channel.id)->users.empty(); }));
}

TEST_F(BouncerServiceTypingTest, SupportFollowsTheConnection) {
    const auto peer = saved("amy");
    connect({peer});
    EXPECT_EQ(typingIn(peer.id), (ConversationTyping{true, {}}));
    EXPECT_EQ(typingIn(config.id), std::nullopt);  // the status conversation has none

    server.send("@+typing=active :bob!b@h TAGMSG #velkin");
    ASSERT_TRUE(loop.runUntil([&] { return !typingIn(channel.id)->users.empty(); }));
    // Both conversations turn unavailable at once, and bob, who was still typing, goes with them.
    ASSERT_TRUE(service->disconnect(config.id));
    EXPECT_EQ(typingIn(channel.id), ConversationTyping::unavailable());
    EXPECT_EQ(typingIn(peer.id), ConversationTyping::unavailable());
}

// Adds a second channel and a time moved by hand, so that reports can expire without waiting or
// running the loop.
class BouncerServiceActiveConversationTest : public BouncerServiceTypingTest {
protected:
    // The qualified name is needed because here a plain "channel" is the fixture's configuration,
    // which hides the function.
    model::ChannelConfiguration second = BouncerServiceFixture::channel("#second");
    // Passed both to show() and to the notice, so the two always agree on what has expired.
    platform::MonoTime now = platform::MonoTime{} + std::chrono::hours(1);

    // The network stays disabled: active channels and the filing of notices need no connection.
    void buildOffline() {
        config = loopbackNetwork();
        config.enabled = false;
        config.channels = {channel, second};
        build({config});
    }
    // An empty id reports that the device shows no channel any more.
    Status show(const std::optional<std::string>& id, const std::string& principal, bool interaction = false) {
        return typingRoutes().setActiveConversation(ActiveConversationRequest{id, interaction}, principal, now);
    }
    // Where a notice from a nickname without a conversation is filed.
    std::string noticeScope() {
        static int count = 0;
        // The number makes each text unique, so the search below cannot hit an earlier notice.
        const std::string text = "notice " + std::to_string(++count);
        EXPECT_TRUE(service->receivePrivateNotice(config.id, model::IRCUserIdentity{"services"}, text,
                                                  "2026-12-14T05:51:54.000Z", false, false, now, std::nullopt));
        // Looks through both channels and the status, and answers the id of the conversation that
        // holds the text, or "" if none does.
        for (const auto& id : {channel.id, second.id, config.id})
            for (const auto& line : stored(id))
                if (line.text == text) return id;
        return "";
    }
};

TEST_F(BouncerServiceActiveConversationTest, NoticesFollowTheMostRecentlyShownChannel) {
    buildOffline();
    const std::string a = newID(), b = newID();
    ASSERT_TRUE(show(channel.id, a));
    ASSERT_TRUE(show(second.id, b));
    EXPECT_EQ(noticeScope(), second.id);
    // Renewed without interaction: the order stays.
    now += std::chrono::seconds(30);
    ASSERT_TRUE(show(channel.id, a));
    EXPECT_EQ(noticeScope(), second.id);
    // The same report with an interaction moves a ahead of b; the plain renewal above only
    // prolonged it.
    ASSERT_TRUE(show(channel.id, a, true));
    EXPECT_EQ(noticeScope(), channel.id);
    // b's entry lives 45 s after its report, a's after its last one.
    now += std::chrono::seconds(15);
    // At 45 s b's report from 0 s has just run out. The one a made at 30 s would last until 75 s,
    // but the empty id withdraws it, so no channel is left and the notice falls to the status.
    ASSERT_TRUE(show(std::nullopt, a));
    EXPECT_EQ(noticeScope(), config.id);

    // The status conversation is a valid UUID but no channel, so it answers 409 where "nope"
    // answers 400.
    EXPECT_TRUE(failsWith(show(config.id, a), 409,
                          "Unknown conversation. Refresh before sending or changing this channel."));
    EXPECT_TRUE(failsWith(show("nope", a), 400, "Specify a channel UUID or null."));
    EXPECT_TRUE(failsWith(show(channel.id, "nobody"), 401, "An authenticated device is required."));
}

TEST_F(BouncerServiceActiveConversationTest, TheHundredAndSecondPrincipalWaitsForPruning) {
    buildOffline();
    ASSERT_TRUE(show(channel.id, "local"));
    now += std::chrono::seconds(1);
    // Together with "local" this makes 101 principals, which is the limit, so the next new one is
    // refused.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(show(channel.id, newID()));
    EXPECT_TRUE(failsWith(show(channel.id, newID()), 429, "Too many active devices. Try again shortly."));
    // 45 s have passed since the report from "local" but only 44 s since the others, so exactly
    // one place comes free.
    now += std::chrono::seconds(44);  // "local" has expired
    EXPECT_TRUE(show(channel.id, newID()));
}

TEST_F(BouncerServiceActiveConversationTest, ARemovedNetworkTakesItsActiveDevicesAlong) {
    config = loopbackNetwork();
    config.enabled = false;
    config.channels = {channel};
    auto other = network("127.0.0.2");
    other.enabled = false;
    other.channels = {second};
    build({config, other});
    // All 101 places are taken by devices on the first network. The time stands still in this
    // test, so expiry cannot free any of them.
    for (int i = 0; i < 101; ++i) ASSERT_TRUE(show(channel.id, newID()));
    EXPECT_TRUE(failsWith(show(second.id, newID()), 429, "Too many active devices. Try again shortly."));
    // Removing the network must drop its devices' entries at once; only then does the device on
    // the other network fit in.
    ASSERT_TRUE(service->removeNetwork(config.id));
    EXPECT_TRUE(show(second.id, newID()));
}

TEST_F(BouncerServiceTypingTest, SwitchingChannelEndsTheDevicesTyping) {
    connect();
    // Uses the loop's time, because the typing lease and its spacing run on that clock too.
    ASSERT_TRUE(typingRoutes().setActiveConversation(ActiveConversationRequest{channel.id, true}, "local", loop.now()));
    ASSERT_TRUE(type(channel.id, TypingStatus::active));
    EXPECT_TRUE(server.expectLine("@+typing=active TAGMSG #velkin"));
    // Moves past the spacing after the "active" line; otherwise "done" would still be held back.
    loop.advance(std::chrono::seconds(3));
    ASSERT_TRUE(
        typingRoutes().setActiveConversation(ActiveConversationRequest{std::nullopt, false}, "local", loop.now()));
    EXPECT_TRUE(server.expectLine("@+typing=done TAGMSG #velkin"));
}


// A collision inbox shares the nickname with the ordinary conversation: typing there could
// belong to either history, just as no profile is looked up for it.
TEST_F(BouncerServiceTypingTest, ANicknameSharedWithACollisionInboxHasNoTyping) {
    const auto peer = saved("amy");
    // Differs from "amy" only in case, which IRC treats as the same nickname.
    auto inbox = saved("AMY");
    inbox.collisionInbox = true;
    const auto alone = saved("zed");
    connect({peer, inbox, alone});
    // The ordinary conversation loses typing as well, not only the inbox, because an incoming tag
    // could not be assigned to either.
    for (const auto& id : {peer.id, inbox.id}) {
        EXPECT_EQ(typingIn(id), ConversationTyping::unavailable());
        auto answered = type(id, TypingStatus::active);
        ASSERT_TRUE(answered);
        EXPECT_FALSE(answered->supported);
    }
    EXPECT_TRUE(nothingWritten());

    // A conversation of its own keeps typing in both directions.
    EXPECT_EQ(typingIn(alone.id), (ConversationTyping{true, {}}));
    // This conversation shows that the connection itself supports typing, so the refusals above
    // come from the shared nickname.
    ASSERT_TRUE(type(alone.id, TypingStatus::active));
    EXPECT_TRUE(server.expectLine("@+typing=active TAGMSG zed"));
    server.send("@+typing=active :ZED!z@h TAGMSG velkin");
    ASSERT_TRUE(loop.runUntil([&] { return !typingIn(alone.id)->users.empty(); }));
}

}  // namespace
}  // namespace velkin::service

// Access lists and the LIST directory through the service, with a live connection to the
// scripted server.

#include "core/service/BouncerService.h"

#include <gtest/gtest.h>

#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"
#include "service/BouncerServiceFixture.h"
#include "support/FakeIRCServer.h"

namespace velkin::service {
namespace {

// Runs the service against a scripted IRC server to check channel directory listings and ban
// lists. SetUp brings one network through registration and into #room, so each test starts
// connected and joined. The tests then start a request, feed the numeric replies by hand and look
// at the settled result. They also cut the connection at different moments, because a finished
// directory stays readable afterwards while a ban list request is refused.
class BouncerServiceChannelListsTest : public testing::BouncerServiceFixture {
protected:
    // Must stay declared before config, whose initializer reads server.port(); members are
    // initialized in declaration order.
    velkin::testing::FakeIRCServer server{loop};
    model::NetworkConfiguration config = [this] {
        auto made = network("127.0.0.1");
        made.port = server.port();
        made.tls = false;
        made.enabled = true;
        made.channels = {channel("#room")};
        return made;
    }();

    void SetUp() override {
        BouncerServiceFixture::SetUp();
        build({config});
        service->startEnabledNetworks();
        ASSERT_TRUE(server.waitForClient());
        ASSERT_EQ(server.nextLine(), "CAP LS 302");
        // An empty capability list leaves nothing to request, so the client's next step is CAP
        // END.
        server.send("CAP * LS :");
        ASSERT_TRUE(server.expectLine("CAP END"));
        server.send(":irc.test 001 velkin :Welcome");
        server.send(":irc.test 376 velkin :End of MOTD");
        ASSERT_TRUE(server.expectLine("JOIN #room"));
        server.send(":velkin!v@host JOIN #room");
        // The @ prefix makes velkin a channel operator; the ban list test expects canRemove to be
        // true.
        server.send(":irc.test 353 velkin = #room :@velkin alice");
        server.send(":irc.test 366 velkin #room :End of NAMES");
        sync();
    }

    // Lines on one connection are handled in order, so the PONG shows that everything sent before
    // the PING has been read. runReady then runs work that is already queued on the loop.
    void sync() {
        server.send("PING :sync");
        ASSERT_TRUE(server.expectLine("PONG :sync"));
        loop.runReady();
    }

    // Asks for rows sorted by name, so #a comes back ahead of #b although the server sends #b
    // first.
    Result<channels::ChannelDirectoryPage> page(const std::string& requestId) {
        return service->channelDirectory({config.id, requestId, "", channels::ChannelDirectoryQuery::Sort::name, 0, 50});
    }
};

TEST_F(BouncerServiceChannelListsTest, DirectoryPagesStayReadableAfterDisconnection) {
    EXPECT_TRUE(testing::failsWith(service->startChannelDirectory({newID(), false}), 409, "Unknown network."));
    EXPECT_TRUE(testing::failsWith(page(newID()), 409, "This channel list is no longer current. Refresh the channel browser."));
    auto started = service->startChannelDirectory({config.id, false});
    ASSERT_TRUE(started) << started.error().description;
    ASSERT_TRUE(server.expectLine("LIST"));
    server.send(":irc.test 322 velkin #b 2 :second");
    server.send(":irc.test 322 velkin #a 1 :first");
    server.send(":irc.test 323 velkin :End of LIST");
    // The 323 has to be handled before the disconnect below, or the listing would not yet be
    // complete.
    sync();

    ASSERT_TRUE(service->disconnect(config.id));
    EXPECT_TRUE(testing::failsWith(service->startChannelDirectory({config.id, false}), 503,
                                   "Connect this network before browsing channels."));
    // Reading needs only the request ID of the finished listing, while starting a new one needs a
    // connection.
    auto rows = page(started->requestId);
    ASSERT_TRUE(rows) << rows.error().description;
    EXPECT_EQ(rows->status, channels::DirectoryStatus::complete);
    ASSERT_EQ(rows->channels.size(), 2u);
    EXPECT_EQ(rows->channels[0].name, "#a");
    EXPECT_TRUE(testing::failsWith(page(newID()), 409, "This channel list is no longer current. Refresh the channel browser."));
}

TEST_F(BouncerServiceChannelListsTest, AccessListAnswersForTheSameConnectionOnly) {
    const auto channelId = config.channels[0].id;
    // Shared with the callback, which may run later from the loop. The optional tells whether the
    // request has settled, and the Result inside it holds the list or the error.
    auto outcome = std::make_shared<std::optional<Result<channels::ChannelBanList>>>();
    service->channelBans({config.id, channelId, false, channels::ChannelListMode::ban})
        .onSettled([outcome](Result<channels::ChannelBanList> list) { *outcome = std::move(list); });
    ASSERT_TRUE(server.expectLine("MODE #room +b"));
    server.send(":irc.test 367 velkin #room a!*@* alice 1700000000");
    server.send(":irc.test 368 velkin #room :End");
    sync();
    ASSERT_TRUE(loop.runUntil([&] { return outcome->has_value(); }));
    ASSERT_TRUE(**outcome) << (*outcome)->error().description;
    // The set time 1700000000 is in Unix seconds and is written as 2023-11-14T22:13:20Z.
    EXPECT_EQ(platform::json::written(*(**outcome)),
              R"({"networkId":")" + config.id + R"(","conversationId":")" + channelId +
                  R"(","items":[{"mask":"a!*@*","setBy":"alice","setAt":"2023-11-14T22:13:20Z"}],)"
                  R"("complete":true,"canRemove":true,"mode":"b"})");

    // A cached answer that arrives after the network was disconnected is refused.
    outcome->reset();
    service->channelBans({config.id, channelId, false, channels::ChannelListMode::ban})
        .onSettled([outcome](Result<channels::ChannelBanList> list) { *outcome = std::move(list); });
    // Disconnecting before the loop runs again puts the change between request and answer. The
    // request further down starts with no connection and gets a different message.
    ASSERT_TRUE(service->disconnect(config.id));
    ASSERT_TRUE(loop.runUntil([&] { return outcome->has_value(); }));
    EXPECT_TRUE(testing::failsWith(**outcome, 409, "This channel connection changed while loading its ban list."));

    // Without the reset, runUntil would return at once on the previous outcome.
    outcome->reset();
    service->channelBans({config.id, channelId, false, channels::ChannelListMode::ban})
        .onSettled([outcome](Result<channels::ChannelBanList> list) { *outcome = std::move(list); });
    ASSERT_TRUE(loop.runUntil([&] { return outcome->has_value(); }));
    EXPECT_TRUE(testing::failsWith(**outcome, 409, "Connect this network before viewing channel bans."));
}

TEST_F(BouncerServiceChannelListsTest, AReconnectionWhileLoadingIsAChangedConnection) {
    auto outcome = std::make_shared<std::optional<Result<channels::ChannelBanList>>>();
    service->channelBans({config.id, config.channels[0].id, false, channels::ChannelListMode::ban})
        .onSettled([outcome](Result<channels::ChannelBanList> list) { *outcome = std::move(list); });
    ASSERT_TRUE(server.expectLine("MODE #room +b"));
    server.send(":irc.test 367 velkin #room a!*@*");
    // The connection drops after one entry and before the closing 368, so the request must settle
    // with an error instead of waiting on or returning a partial list.
    server.disconnect();
    ASSERT_TRUE(loop.runUntil([&] { return outcome->has_value(); }));
    EXPECT_TRUE(testing::failsWith(**outcome, 409, "This channel connection changed while loading its ban list."));
}

}  // namespace
}  // namespace velkin::service

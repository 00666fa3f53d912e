// Channels the server joins us to without a request, then asked for by a device: services'
// joins after a SASL login or an IDENTIFY, the server's own join on connect and an
// operator's forced join, each on a scripted server.

#include "core/service/BouncerService.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "core/channels/ChannelRequests.h"
#include "service/BouncerServiceFixture.h"
#include "support/FakeIRCServer.h"

namespace velkin::service {
namespace {

enum class Login { plain, sasl, identify };

struct ServerJoinCase {
    std::string name;
    Login login;
    std::string channel;
    // Sent once the server has welcomed us, before the end of the MOTD: a server's own join
    // on connect comes with the registration.
    std::vector<std::string> atWelcome;
    // Sent once logged in (services answer the login) and registration is over.
    std::vector<std::string> afterLogin;
};

// What a server sends with its own JOIN of us; none of it is kept.
std::vector<std::string> joinBurst(const std::string& channel) {
    return {":velkin!u@h JOIN :" + channel, ":irc.test 332 velkin " + channel + " :Earlier topic",
            ":irc.test 353 velkin = " + channel + " :velkin early", ":irc.test 366 velkin " + channel + " :End",
            ":early!e@h PRIVMSG " + channel + " :before anyone asked", ":early!e@h PART " + channel};
}

std::vector<std::string> concat(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

class BouncerServiceServerJoinsTest : public testing::BouncerServiceFixture,
                                      public ::testing::WithParamInterface<ServerJoinCase> {
protected:
    velkin::testing::FakeIRCServer server{loop};
    model::NetworkConfiguration config;

    void connect(const ServerJoinCase& c) {
        config = network("127.0.0.1");
        config.port = server.port();
        config.tls = false;
        config.enabled = true;
        if (c.login == Login::sasl) config.sasl = model::SASLCredentials{"alice", "secret"};
        if (c.login == Login::identify) config.connectCommands = std::vector<std::string>{"/msg NickServ IDENTIFY secret"};
        // SASL PLAIN goes over plain text only to a loopback server the daemon was told to
        // trust.
        ASSERT_TRUE(store->saveNetworks({config}));
        auto made = BouncerService::create(*store, loop, true);
        ASSERT_TRUE(made) << made.error().description;
        service = testing::ServiceInTurns(std::move(*made), *store);
        service->startEnabledNetworks();

        ASSERT_TRUE(server.waitForClient());
        ASSERT_EQ(server.nextLine(), "CAP LS 302");
        if (c.login == Login::sasl) {
            server.send(":irc.test CAP * LS :sasl");
            ASSERT_TRUE(server.expectLine("CAP REQ :sasl"));
            server.send(":irc.test CAP velkin ACK :sasl");
            ASSERT_TRUE(server.expectLine("AUTHENTICATE PLAIN"));
            server.send("AUTHENTICATE +");
            ASSERT_TRUE(server.expectLine("AUTHENTICATE AGFsaWNlAHNlY3JldA=="));
            server.send(":irc.test 900 velkin velkin!u@h alice :You are now logged in as alice");
            server.send(":irc.test 903 velkin :SASL authentication successful");
        } else {
            server.send(":irc.test CAP * LS :");
        }
        ASSERT_TRUE(server.expectLine("CAP END"));
        server.send(":irc.test 001 velkin :Welcome");
        for (const auto& line : c.atWelcome) server.send(line);
        server.send(":irc.test 376 velkin :End of /MOTD command.");
        ASSERT_TRUE(loop.runUntil([&] { return stateOf(config.id).status == model::ConnectionStatus::connected; }));
        if (c.login == Login::identify) {
            ASSERT_TRUE(server.expectLine("PRIVMSG NickServ :IDENTIFY secret"));
            server.send(":NickServ!services@services.test NOTICE velkin :You are now identified for velkin.");
        }
        for (const auto& line : c.afterLogin) server.send(line);
        // Past the join of the saved channels after the connect commands.
        loop.advance(std::chrono::seconds(2));
        server.send("PING :settled");
        ASSERT_TRUE(server.expectLine("PONG :settled"));
    }

    std::optional<ChannelState> channelNamed(const BouncerState& state, const std::string& name) {
        for (const auto& network : state.networks)
            for (const auto& channel : network.channels)
                if (channel.name == name) return channel;
        return std::nullopt;
    }

    std::set<std::string> memberNicknames(const std::string& conversationId) {
        auto snapshot = service->state(conversationId);
        if (!snapshot || !snapshot->members) return {};
        auto members = snapshot->members->decoded();
        if (!members || !members->complete) return {};
        std::set<std::string> nicknames;
        for (const auto& member : members->items) nicknames.insert(member.prefixes + member.nickname);
        return nicknames;
    }
};

TEST_P(BouncerServiceServerJoinsTest, TheChannelIsJoinedWhenADeviceAsksAndItsLinesAreStored) {
    const auto& c = GetParam();
    connect(c);
    const std::size_t before = server.transcript().size();

    auto joined = service->join(channels::JoinRequest{config.id, c.channel, std::nullopt});
    ASSERT_TRUE(joined) << joined.error().description;
    // Joined in the answer itself: nothing waits on the server.
    auto shown = channelNamed(*joined, c.channel);
    ASSERT_TRUE(shown);
    // Not taken, the server answers nothing and every wait below would run to its ceiling.
    ASSERT_EQ(shown->status, model::MembershipStatus::joined)
        << "the channel the server put us in was not taken when asked for";
    EXPECT_FALSE(shown->error);

    ASSERT_TRUE(server.expectLine("MODE " + c.channel));
    ASSERT_TRUE(server.expectLine("NAMES " + c.channel));
    ASSERT_TRUE(server.expectLine("TOPIC " + c.channel));
    server.send(":irc.test 324 velkin " + c.channel + " +nt");
    server.send(":irc.test 353 velkin = " + c.channel + " :velkin @alice +bob");
    server.send(":irc.test 353 velkin = " + c.channel + " :carol");
    server.send(":irc.test 366 velkin " + c.channel + " :End of /NAMES list.");
    server.send(":irc.test 332 velkin " + c.channel + " :Ask here");
    server.send(":alice!a@h PRIVMSG " + c.channel + " :hello there");
    ASSERT_TRUE(loop.runUntil([&] { return !storedChat(shown->id).empty(); }));

    EXPECT_EQ(memberNicknames(shown->id), (std::set<std::string>{"velkin", "@alice", "+bob", "carol"}));
    const auto lines = storedChat(shown->id);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "hello there");
    auto state = stateOf(config.id);
    auto channel = std::ranges::find(state.channels, shown->id, &ChannelState::id);
    ASSERT_NE(channel, state.channels.end());
    ASSERT_TRUE(channel->topic);
    EXPECT_EQ(channel->topic->text, "Ask here");

    // No JOIN was written for it, and nothing ends the join later.
    for (auto i = before; i < server.transcript().size(); ++i)
        EXPECT_FALSE(server.transcript()[i].starts_with("JOIN ")) << server.transcript()[i];
    loop.advance(std::chrono::seconds(31));
    server.send("PING :later");
    ASSERT_TRUE(server.expectLine("PONG :later"));
    EXPECT_EQ(channelNamed(*service->state(), c.channel)->status, model::MembershipStatus::joined);
    EXPECT_EQ(server.connectionCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Joins, BouncerServiceServerJoinsTest,
    ::testing::Values(
        ServerJoinCase{"servicesAfterSASL",
                       Login::sasl,
                       "#help",
                       {},
                       concat(joinBurst("#help"),
                              {":ChanServ!services@services.test NOTICE velkin :[#help] Welcome"})},
        ServerJoinCase{"servicesAfterIdentify", Login::identify, "#help", {}, joinBurst("#help")},
        ServerJoinCase{"joinOnConnect", Login::plain, "#lobby", joinBurst("#lobby"), {}},
        ServerJoinCase{"operatorsForcedJoin",
                       Login::plain,
                       "#Forced",
                       {},
                       concat({":irc.test NOTICE velkin :*** An operator forced you to join #forced"},
                              joinBurst("#forced"))}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkin::service

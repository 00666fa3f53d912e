#include "core/irc/IRCSTSSession.h"

#include <gtest/gtest.h>

#include <memory>

namespace velkin::irc {
namespace {

using namespace std::chrono_literals;

model::IRCMessage stsLine(const std::string& text) { return *model::IRCMessage::parse(text); }

model::NetworkConfiguration configured(bool tls, int port) {
    model::NetworkConfiguration config;
    config.host = "IRC.Example.";
    config.tls = tls;
    config.port = port;
    return config;
}

TEST(IRCSTSSessionTest, TheEndpointFollowsPolicyThenLearntPortThenConfiguration) {
    platform::Loop loop{platform::Loop::Time::manual};
    auto store = std::make_shared<IRCStrictTransportSecurity>();
    IRCSTSSession session(store, loop);
    const auto plain = configured(false, 6667);
    EXPECT_FALSE(session.endpoint(plain).tls);
    EXPECT_EQ(session.endpoint(plain).port, 6667);

    // A plaintext advertisement asks for the move and is remembered for the session's life.
    auto upgrade = session.observe(stsLine(":irc.test CAP * LS :sts=port=6697"), false, plain.host, 6667);
    ASSERT_TRUE(upgrade);
    EXPECT_TRUE(*upgrade);
    EXPECT_TRUE(session.finish(plain.host));
    EXPECT_TRUE(session.endpoint(plain).tls);
    EXPECT_EQ(session.endpoint(plain).port, 6697);
    EXPECT_TRUE(store->policies().empty());

    // On TLS the duration is recorded under the normalised host, and its port wins.
    auto recorded = session.observe(stsLine(":irc.test CAP * LS :sts=duration=60,port=1"), true, plain.host, 7000);
    ASSERT_TRUE(recorded);
    EXPECT_FALSE(*recorded);
    ASSERT_TRUE(store->policies().contains("irc.example"));
    EXPECT_EQ(session.endpoint(plain).port, 7000);

    // Its end pushes the expiry forward once; a second end has nothing left to push.
    const double expires = store->policies().at("irc.example").expires;
    loop.advance(30s);
    EXPECT_TRUE(session.finish(plain.host));
    EXPECT_NEAR(store->policies().at("irc.example").expires - expires, 30, 0.5);
    loop.advance(30s);
    EXPECT_TRUE(session.finish(plain.host));
    EXPECT_NEAR(store->policies().at("irc.example").expires - expires, 30, 0.5);
}

}  // namespace
}  // namespace velkin::irc

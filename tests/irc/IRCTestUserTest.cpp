#include "support/IRCTestUser.h"

#include <gtest/gtest.h>

#include "support/InspIRCd.h"

namespace velkin::testing {
namespace {

// Two scripted users meet in a keyed channel on the real server; a wrong key is refused.
TEST(IRCTestUserTest, RegistersJoinsAndExchangesLines) {
    if (!InspIRCd::available()) GTEST_SKIP() << "inspircd is not installed";
    InspIRCd server;
    ASSERT_TRUE(server.start());
    platform::Loop loop;
    IRCTestUser alice(loop, {.nick = "alice"});
    IRCTestUser bob(loop, {.nick = "bob", .capabilities = "echo-message"});
    ASSERT_TRUE(alice.connect(server.port()));
    ASSERT_TRUE(bob.connect(server.port()));

    ASSERT_TRUE(alice.join("#room"));
    alice.send("MODE #room +k secret");
    ASSERT_TRUE(alice.waitForLine([](std::string_view l) { return l.find("MODE #room +k") != l.npos; }));
    EXPECT_FALSE(bob.join("#room", "wrong"));
    ASSERT_TRUE(bob.join("#room", "secret"));

    bob.say("#room", "hello there");
    auto heard = alice.waitForMessage([](const model::IRCMessage& m) { return m.command == "PRIVMSG"; });
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->sender(), "bob");
    EXPECT_EQ(heard->parameters, (std::vector<std::string>{"#room", "hello there"}));
    // The requested capability is on: bob hears his own line back.
    EXPECT_TRUE(bob.waitForLine([](std::string_view l) { return l.ends_with("PRIVMSG #room :hello there"); }));

    bob.quit();
    EXPECT_TRUE(alice.waitForMessage([](const model::IRCMessage& m) { return m.command == "QUIT"; }));
    EXPECT_FALSE(bob.connected());
}

}  // namespace
}  // namespace velkin::testing

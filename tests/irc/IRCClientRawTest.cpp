/*
 * Checks what the client writes for two kinds of outgoing request, typing notices and raw MODE
 * lines. Each case brings up a registered session through IRCClientSession, makes one request on
 * the client and reads the next line the scripted server received. Where a request must write
 * nothing, a PING marker is written straight after it and has to be the next line, so silence is
 * proved by order instead of by a timeout.
 */
#include <gtest/gtest.h>

#include "IRCClientSession.h"
#include "RawWriteStatus.h"

namespace velkin::irc {
namespace {

// Membership reports carry the configured id and not the channel name, so joinChannels waits on
// this id to learn that "#a" is joined.
constexpr const char* typingChannelA = "11111111-1111-4111-8111-111111111111";
constexpr const char* typingChannelB = "22222222-2222-4222-8222-222222222222";

struct TypingLineCase {
    std::string name;
    std::string capabilities;
    std::optional<std::string> deniedTags;  // the CLIENTTAGDENY value
    ircext::TypingStatus state;
    std::string target;
    std::optional<std::string> line;  // none: nothing is written
};

// IRCClientSession already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class IRCClientTypingTest : public IRCClientSession, public ::testing::WithParamInterface<TypingLineCase> {
protected:
    // "#a" joined, "#b" still joining.
    void joinChannels(const TypingLineCase& c) {
        start(configuration({channel(typingChannelA, "#a"), channel(typingChannelB, "#b")}));
        registerWith(c.capabilities);
        ASSERT_TRUE(server.expectLine("JOIN #a"));
        ASSERT_TRUE(server.expectLine("JOIN #b"));
        // Sent ahead of the JOIN echo on the same connection, so the client has taken in the
        // denial list by the time "#a" counts as joined.
        if (c.deniedTags) server.send(":irc.test 005 velkin CLIENTTAGDENY=" + *c.deniedTags + " :are supported");
        server.send(":velkin!u@h JOIN #a");
        // This line has to be taken here, or the test's first nextLine would get it in place of
        // the typing line.
        ASSERT_TRUE(server.expectLine("MODE #a"));
        ASSERT_TRUE(waitForStatus(typingChannelA, "joined"));
    }
};

TEST_P(IRCClientTypingTest, WritesTheTagLineOnlyWhenItMay) {
    const auto& c = GetParam();
    joinChannels(c);
    client->sendTyping(c.state, c.target);
    // A marker behind it shows whether anything was written before.
    (void)client->write("PING marker");
    if (c.line) {
        EXPECT_EQ(server.nextLine(), *c.line);
    }
    // Read in the written cases too, which shows that the request produced exactly one line.
    EXPECT_EQ(server.nextLine(), "PING marker");
}

// "*" denies typing, while "*,-typing" takes it back out of the denial, so that case is written.
// "#b" is configured but not joined, and "#zz" is not configured. "VELKIN" differs from the
// session's nick only in case, so the own-nick check has to ignore case. The space in "a b" would
// split the target in two on the wire. The last argument turns each name into a test name, so
// names must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, IRCClientTypingTest,
    ::testing::Values(
        TypingLineCase{"channel", "message-tags", std::nullopt, ircext::TypingStatus::active, "#a",
                       "@+typing=active TAGMSG #a"},
        TypingLineCase{"nickname", "message-tags", std::nullopt, ircext::TypingStatus::done, "alice",
                       "@+typing=done TAGMSG alice"},
        TypingLineCase{"optedOutOfDenyAll", "message-tags", "*,-typing", ircext::TypingStatus::paused, "#a",
                       "@+typing=paused TAGMSG #a"},
        TypingLineCase{"withoutMessageTags", "", std::nullopt, ircext::TypingStatus::active, "#a", std::nullopt},
        TypingLineCase{"allDenied", "message-tags", "*", ircext::TypingStatus::active, "#a", std::nullopt},
        TypingLineCase{"typingDenied", "message-tags", "typing", ircext::TypingStatus::active, "#a", std::nullopt},
        TypingLineCase{"channelStillJoining", "message-tags", std::nullopt, ircext::TypingStatus::active, "#b",
                       std::nullopt},
        TypingLineCase{"unknownChannel", "message-tags", std::nullopt, ircext::TypingStatus::active, "#zz",
                       std::nullopt},
        TypingLineCase{"ownNickname", "message-tags", std::nullopt, ircext::TypingStatus::active, "VELKIN",
                       std::nullopt},
        TypingLineCase{"invalidNickname", "message-tags", std::nullopt, ircext::TypingStatus::active, "a b",
                       std::nullopt}),
    [](const auto& info) { return info.param.name; });

struct RawModeCase {
    std::string line;
    std::optional<int> refusal;  // none: written as typed
};

class IRCClientRawModeTest : public IRCClientSession, public ::testing::WithParamInterface<RawModeCase> {};

TEST_P(IRCClientRawModeTest, OneAccessListAtATime) {
    const auto& c = GetParam();
    start(configuration());
    registerWith();
    auto sent = client->sendRaw(c.line);
    if (c.refusal) {
        auto result = rawWriteStatus(settle(std::move(sent)));
        // Stops the test on an unexpected success, because the error read below exists only in a
        // failed result.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().status, *c.refusal);
        EXPECT_EQ(result.error().description, "Request one channel access list at a time.");
        (void)client->write("PING marker");
        EXPECT_EQ(server.nextLine(), "PING marker");
        // The future has been moved into settle by now, so a refused case must not reach the
        // second settle below.
        return;
    }
    EXPECT_EQ(server.nextLine(), c.line);
    EXPECT_TRUE(rawWriteStatus(settle(std::move(sent))));
}

// A list mode without a mask asks for that list. "+be" asks for two and is refused with 400, as is
// "b-I", where neither a missing sign nor a change of sign hides the second list. In "+ob bob" the
// o takes bob, leaving b as the single list request. "MODE velkin +bI" targets a nick, so the
// channel list rule does not apply.
INSTANTIATE_TEST_SUITE_P(Cases, IRCClientRawModeTest,
                         ::testing::Values(RawModeCase{"MODE #a +b", std::nullopt},
                                           RawModeCase{"MODE #a +o bob", std::nullopt},
                                           RawModeCase{"MODE #a +b mask!*@*", std::nullopt},
                                           RawModeCase{"MODE #a +ob bob", std::nullopt},
                                           RawModeCase{"MODE #a +be", 400}, RawModeCase{"MODE #a b-I", 400},
                                           RawModeCase{"MODE velkin +bI", std::nullopt}));

}  // namespace
}  // namespace velkin::irc

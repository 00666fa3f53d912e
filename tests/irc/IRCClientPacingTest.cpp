// A device's paste against the scripted server on the manual clock: the lines go out in a
// burst, then at the pacer's rate, with the connection's PING and PONG answers ahead of them;
// what still waits when the connection ends never goes out, and a full queue refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "IRCClientSession.h"
#include "IRCClientTestPeer.h"

namespace velkin::irc {
namespace {

using namespace std::chrono_literals;

constexpr const char* pacingIdA = "11111111-1111-4111-8111-111111111111";

std::string privmsg(int i) { return "PRIVMSG #a :line " + std::to_string(i); }

class IRCClientPacingTest : public IRCClientSession {
protected:
    void joinA() {
        start(configuration({channel(pacingIdA, "#a")}));
        registerWith("");
        ASSERT_TRUE(server.expectLine("JOIN #a"));
        server.send(":velkin!u@h JOIN #a");
        ASSERT_TRUE(server.expectLine("MODE #a"));
        ASSERT_TRUE(waitForStatus(pacingIdA, "joined"));
        // The connection idles long enough for a whole burst again.
        loop.advance(IRCWritePacer::interval * IRCWritePacer::burst);
    }

    Future<MessageWriteOutcome> send(int i) {
        return client->sendMessage("line " + std::to_string(i), pacingIdA, std::nullopt, std::nullopt, 1000 + i, false,
                                   true);
    }

    // The next line the client writes; the heartbeat's PING is answered and noted on the way.
    std::optional<std::string> nextLine() {
        auto line = server.nextLine();
        if (line == "PING :velkin") {
            heartbeats.push_back(waiting);
            server.send(":irc.test PONG irc.test :velkin");
            line = server.nextLine();
        }
        return line;
    }

    // Whether the client answers a PING sent now before writing anything else.
    bool answersAtOnce(const std::string& token) {
        server.send("PING :" + token);
        return nextLine() == "PONG :" + token;
    }

    int waiting = 0;              // lines of the paste not yet read
    std::vector<int> heartbeats;  // how many lines waited when each heartbeat's PING came

    std::vector<Result<MessageWriteOutcome>> settleAll(std::vector<Future<MessageWriteOutcome>>& sends) {
        std::vector<Result<MessageWriteOutcome>> results;
        for (auto& sent : sends) results.push_back(settle(std::move(sent)));
        return results;
    }
};

TEST_F(IRCClientPacingTest, APasteGoesOutInABurstThenAtTheRateWithThePingsAhead) {
    joinA();
    constexpr int lines = 150;
    std::vector<Future<MessageWriteOutcome>> sends;
    for (int i = 0; i < lines; ++i) sends.push_back(send(i));

    // The burst is not delayed; the rest waits, and the server's PING is answered ahead of it.
    for (int i = 0; i < static_cast<int>(IRCWritePacer::burst); ++i) ASSERT_EQ(nextLine(), privmsg(i));
    ASSERT_TRUE(answersAtOnce("burst"));

    for (int i = static_cast<int>(IRCWritePacer::burst); i < lines; ++i) {
        waiting = lines - i;
        loop.advance(IRCWritePacer::interval);
        ASSERT_EQ(nextLine(), privmsg(i));
        // One line a second, no more.
        ASSERT_TRUE(answersAtOnce("t" + std::to_string(i)));
    }
    // Each heartbeat went out while the paste still waited, and the link lived on.
    ASSERT_EQ(heartbeats.size(), 2u);
    EXPECT_GT(heartbeats[0], 60);
    EXPECT_TRUE(client->registered());
    for (const auto& result : settleAll(sends)) EXPECT_TRUE(result && *result == MessageWriteOutcome::written);
}

TEST_F(IRCClientPacingTest, LinesStillWaitingWhenTheConnectionEndsNeverGoOut) {
    joinA();
    std::vector<Future<MessageWriteOutcome>> sends;
    for (int i = 0; i < 9; ++i) sends.push_back(send(i));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(server.nextLine(), privmsg(i));
    server.disconnect();
    auto results = settleAll(sends);
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(results[i]) << i;
        EXPECT_EQ(*results[i], i < 5 ? MessageWriteOutcome::written : MessageWriteOutcome::neverWritten) << i;
    }

    // The next connection writes none of them, however long it runs.
    loop.advance(1s);
    registerWith("");
    ASSERT_TRUE(server.expectLine("JOIN #a"));
    loop.advance(IRCWritePacer::interval * 10);
    ASSERT_TRUE(answersAtOnce("after"));
    for (int i = 5; i < 9; ++i)
        EXPECT_EQ(std::count(server.transcript().begin(), server.transcript().end(), privmsg(i)), 0) << i;
}

TEST_F(IRCClientPacingTest, AFullQueueRefusesADevicesLines) {
    joinA();
    std::vector<Future<MessageWriteOutcome>> sends;
    const int fits = static_cast<int>(IRCWritePacer::burst + IRCWritePacer::maximumWaiting);
    for (int i = 0; i < fits; ++i) sends.push_back(send(i));

    auto refused = settle(send(fits));
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, MessageWriteOutcome::queueFull);
    auto checked = client->validateMessage("more", "#a", std::nullopt, false);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().status, 429);
    EXPECT_EQ(checked.error().description, IRCClient::sendQueueFullText);
    auto typed = settle(client->sendRaw("AWAY :lunch"));
    ASSERT_TRUE(typed && !*typed);
    EXPECT_EQ(typed->error().reason.description, IRCClient::sendQueueFullText);

    // Once a line went out, there is room again.
    loop.advance(IRCWritePacer::interval);
    EXPECT_TRUE(client->validateMessage("more", "#a", std::nullopt, false));
}

}  // namespace
}  // namespace velkin::irc

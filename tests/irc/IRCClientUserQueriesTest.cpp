// CTCP queries with timed PING probes, and the user's own nickname change, against the
// scripted server on the manual clock.

#include <algorithm>

#include "irc/IRCClientSession.h"
#include "RawWriteStatus.h"
#include "support/Patterns.h"

namespace velkin::irc {
namespace {

// Every test begins with a client already logged in as velkin, because SetUp runs the whole
// registration. The helpers turn an exchange into one value to compare: probe gives the token
// written to the server, replyFrom the sentence shown for an answer. Time moves only when a test
// advances the clock, so round trips can be checked to the millisecond.
class IRCClientUserQueriesTest : public IRCClientSession {
protected:
    std::vector<std::string> notices;  // "sender: text"

    void SetUp() override { startRegistered(configuration()); }

    // Builds the client here so that the notice handler can be added to the callbacks before they
    // are moved into it. The handler writes into this fixture's notices.
    void startRegistered(model::NetworkConfiguration config) {
        auto c = callbacks();
        c->onPrivateNotice = [this](const irc::PrivateNotice& event) {
            const auto& sender = event.sender;
            const auto& text = event.text;
            notices.push_back(sender.nickname + ": " + text);
            return Status{};
        };
        client = std::make_unique<IRCClient>(std::move(config), loop, nullptr, std::nullopt, std::move(c));
        client->connect();
        registerWith();
    }

    // Sends a PING probe to `nickname` and gives the token the server saw.
    std::string probe(const std::string& nickname) {
        // An empty PING argument makes the client supply a token of its own and time the answer.
        // An argument given by the caller is sent as it stands.
        auto sent = client->sendCTCP({"PING", ""}, nickname);
        auto line = server.expectPrefix("PRIVMSG " + nickname + " :\x01PING ");
        // ASSERT_TRUE cannot be used in a function that returns a value, so the missing line is
        // recorded here and the check below returns before the empty optional is read.
        EXPECT_TRUE(line);
        EXPECT_TRUE(rawWriteStatus(settle(std::move(sent))));
        if (!line) return "";
        // Cuts out what lies between "PING " and the closing \x01. For "PRIVMSG maya :\x01PING
        // abc\x01", 24 characters long, "PING " is found at 15, so the token starts at 20 and has
        // 24 - 15 - 6 = 3 characters; the 6 covers "PING " and the final \x01.
        return line->substr(line->find("PING ") + 5, line->size() - line->find("PING ") - 6);
    }

    // The description the client reports for a reply, or "" when none arrives.
    std::string replyFrom(const std::string& sender, const std::string& text) {
        // The count is taken before sending, so a notice left from an earlier reply cannot pass
        // for this one.
        const auto before = notices.size();
        server.send(":" + sender + "!u@h NOTICE velkin :\x01" + text + "\x01");
        if (!loop.runUntil([&] { return notices.size() > before; })) return "";
        return notices.back();
    }

    // Everything written before it has reached the server when the marker arrives.
    bool nothingWrittenBefore(const std::string& marker) {
        (void)client->write(marker);
        // A line written earlier would come out here in place of the marker. If no line comes at
        // all, the comparison is false too.
        return server.nextLine() == marker;
    }
};

TEST_F(IRCClientUserQueriesTest, QueriesAreWrittenAndPingRepliesShowTheirRoundTrip) {
    ASSERT_TRUE(rawWriteStatus(settle(client->sendCTCP({"VERSION", ""}, "maya"))));
    EXPECT_EQ(server.nextLine(), "PRIVMSG maya :\x01VERSION\x01");
    ASSERT_TRUE(rawWriteStatus(settle(client->sendCTCP({"PING", "mine"}, "maya"))));
    EXPECT_EQ(server.nextLine(), "PRIVMSG maya :\x01PING mine\x01");
    EXPECT_EQ(replyFrom("maya", "PING mine"), "maya: CTCP PING reply: mine");

    const std::string token = probe("maya");
    // The token is thirteen digits, a hyphen and an identifier in the form of a version 4 UUID, 50
    // characters in all.
    EXPECT_TRUE(velkin::testing::matchWhole(token, "[0-9]{13}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"))
        << token;
    loop.advance(1234ms);
    // The right token from the wrong sender is shown as plain text and must not use up the probe:
    // the reply from MAYA below is still timed. That one also shows that the nickname is matched
    // without regard to letter case.
    EXPECT_EQ(replyFrom("someone", "PING " + token), "someone: CTCP PING reply: " + token);
    EXPECT_EQ(replyFrom("maya", "PING other"), "maya: CTCP PING reply: other");
    EXPECT_EQ(replyFrom("MAYA", "PING " + token), "MAYA: CTCP PING reply: 1234 ms");
    // Matched once: the probe is gone.
    EXPECT_EQ(replyFrom("maya", "PING " + token), "maya: CTCP PING reply: " + token);

    // The first probe is 60,001 ms old when its answer comes, too old to be timed, so its token is
    // shown as text. The second, sent after the minute had passed, is 1 ms old.
    const std::string late = probe("maya");
    loop.advance(60s);
    const std::string fresh = probe("maya");
    loop.advance(1ms);
    EXPECT_EQ(replyFrom("maya", "PING " + late), "maya: CTCP PING reply: " + late);
    EXPECT_EQ(replyFrom("maya", "PING " + fresh), "maya: CTCP PING reply: 1 ms");
}

TEST_F(IRCClientUserQueriesTest, TheThirtyThirdProbeEvictsTheOldest) {
    std::vector<std::string> tokens;
    // The bound is inclusive, so one probe more than the limit is sent. The clock stands still
    // meanwhile, which is why the second and the last both show 5 ms afterwards.
    for (std::size_t i = 0; i <= IRCClient::maximumCTCPPings; ++i) tokens.push_back(probe("maya"));
    loop.advance(5ms);
    EXPECT_EQ(replyFrom("maya", "PING " + tokens[0]), "maya: CTCP PING reply: " + tokens[0]);
    EXPECT_EQ(replyFrom("maya", "PING " + tokens[1]), "maya: CTCP PING reply: 5 ms");
    EXPECT_EQ(replyFrom("maya", "PING " + tokens.back()), "maya: CTCP PING reply: 5 ms");
}

TEST_F(IRCClientUserQueriesTest, QueryRefusals) {
    struct Case {
        std::string nickname;
        model::CTCP::Request request;
        int status;
        std::string sentence;
    };
    // VELKIN is the client's own nickname in other letters, so the comparison ignores case. The
    // tab in the last row is a control character inside an otherwise short argument.
    const std::vector<Case> cases{
        {"VELKIN", {"VERSION", ""}, 400, "Choose another nickname for the CTCP query."},
        {"#chan", {"VERSION", ""}, 400, "Send CTCP to one nickname, not a channel or wildcard target."},
        {"ma?a", {"VERSION", ""}, 400, "Send CTCP to one nickname, not a channel or wildcard target."},
        {"maya", {"ACTION", "waves"}, 400, "Use /me in a conversation to send an action."},
        {"maya", {"PING", "a\tb"}, 400,
         "Use a CTCP request of up to 32 ASCII letters and arguments of up to 256 UTF-8 bytes, without controls or "
         "line breaks."},
    };
    for (const auto& c : cases) {
        auto result = rawWriteStatus(settle(client->sendCTCP(c.request, c.nickname)));
        ASSERT_FALSE(result) << c.nickname;
        EXPECT_EQ(result.error().status, c.status) << c.nickname;
        EXPECT_EQ(result.error().description, c.sentence) << c.nickname;
    }
    // One marker covers all the rows: had a refused query been written, its line would come out
    // first.
    EXPECT_TRUE(nothingWrittenBefore("PING :marker"));

    // The query is checked before the connection: a channel target is refused as such.
    client->stop();
    auto channel = rawWriteStatus(settle(client->sendCTCP({"VERSION", ""}, "#chan")));
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.error().description, "Send CTCP to one nickname, not a channel or wildcard target.");
    auto offline = rawWriteStatus(settle(client->sendCTCP({"VERSION", ""}, "maya")));
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().status, 503);
    EXPECT_EQ(offline.error().description, "Connect this network before sending a CTCP query.");
}

TEST_F(IRCClientUserQueriesTest, ConfirmedNicknameIsUsedByTheNextConnection) {
    // The same spelling is no change; another letter case is one.
    ASSERT_TRUE(settle(client->changeNickname("velkin")));
    EXPECT_TRUE(nothingWrittenBefore("PING :marker"));

    auto change = client->changeNickname("Maya");
    ASSERT_EQ(server.nextLine(), "NICK Maya");
    // Refused by the client itself while the first change waits. The first is not disturbed and
    // still succeeds below.
    auto second = settle(client->changeNickname("other"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().status, 409);
    EXPECT_EQ(second.error().description, "A nickname change is already awaiting confirmation.");

    // The server answers with "maya" where "Maya" was asked for. A difference in letter case alone
    // still confirms the change, and the client takes over the server's spelling.
    server.send(":velkin!u@h NICK :maya");
    ASSERT_TRUE(settle(std::move(change)));
    EXPECT_EQ(client->nick(), "maya");
    EXPECT_EQ(statuses.back(), (StatusReport{"connected", std::nullopt}));

    server.disconnect();
    ASSERT_TRUE(loop.runUntil([&] { return statuses.back().status == "reconnecting"; }));
    loop.advance(1s);
    // The login is scripted only as far as the NICK line, which must carry the confirmed nickname
    // and not the configured one.
    ASSERT_TRUE(server.waitForClient());
    ASSERT_EQ(server.nextLine(), "CAP LS 302");
    server.send(":irc.test CAP * LS :");
    EXPECT_EQ(server.nextLine(), "NICK maya");
}

TEST_F(IRCClientUserQueriesTest, ChangeEndings) {
    const std::string refused = "The IRC server refused the nickname change (NNN). Choose another nickname.";
    struct Case {
        std::string reply;
        std::string numeric;
    };
    // Each refusal must end its change, or the next round would be told that one is already
    // waiting. That refusal is a 409 too, so the sentence is compared as well. The 461 row names
    // the command, not a nickname, and must still be matched to the change.
    for (const auto& c : std::vector<Case>{{":irc.test 433 velkin maya :Nickname is already in use", "433"},
                                           {":irc.test 432 velkin maya :Erroneous nickname", "432"},
                                           {":irc.test 436 velkin maya :Nickname collision", "436"},
                                           {":irc.test 437 velkin maya :Nick/channel is temporarily unavailable", "437"},
                                           {":irc.test 461 velkin NICK :Not enough parameters", "461"}}) {
        auto change = client->changeNickname("maya");
        ASSERT_EQ(server.nextLine(), "NICK maya");
        server.send(c.reply);
        auto result = settle(std::move(change));
        std::string sentence = refused;
        sentence.replace(sentence.find("NNN"), 3, c.numeric);
        ASSERT_FALSE(result) << c.numeric;
        EXPECT_EQ(result.error().status, 409);
        EXPECT_EQ(result.error().description, sentence);
        EXPECT_EQ(statuses.back(), (StatusReport{"connected", sentence}));
        EXPECT_TRUE(client->registered());
    }
    // A refusal with no change waiting is still shown.
    server.send(":irc.test 433 velkin maya :Nickname is already in use");
    // The last row left a sentence with (461), so finding (433) proves a new report. With 433 as
    // the last row this wait would end at once and prove nothing.
    ASSERT_TRUE(loop.runUntil([&] { return statuses.back().error && statuses.back().error->find("(433)") != std::string::npos; }));

    auto renamed = client->changeNickname("maya");
    ASSERT_EQ(server.nextLine(), "NICK maya");
    // The server's word counts even when the change fails: the caller gets an error, yet nick()
    // follows to maya_.
    server.send(":velkin!u@h NICK :maya_");
    auto different = settle(std::move(renamed));
    ASSERT_FALSE(different);
    EXPECT_EQ(different.error().status, 409);
    EXPECT_EQ(different.error().description,
              "The server changed your nickname to a different value. Refresh before retrying.");
    EXPECT_EQ(client->nick(), "maya_");

    auto silent = client->changeNickname("quiet");
    ASSERT_EQ(server.nextLine(), "NICK quiet");
    // The server stays silent, so only the clock can end this change. It frees the way for the
    // next one, which is written below.
    loop.advance(IRCNicknameChange::confirmationTime);
    auto timedOut = settle(std::move(silent));
    ASSERT_FALSE(timedOut);
    const std::string unconfirmed =
        "The server did not confirm the nickname change. Check your current nickname before retrying.";
    EXPECT_EQ(timedOut.error().status, 504);
    EXPECT_EQ(timedOut.error().description, unconfirmed);
    EXPECT_EQ(statuses.back(), (StatusReport{"connected", unconfirmed}));

    auto closing = client->changeNickname("gone");
    ASSERT_EQ(server.nextLine(), "NICK gone");
    // Stopping settles the waiting change with an error instead of leaving its caller without an
    // answer.
    client->stop();
    auto closed = settle(std::move(closing));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().status, 503);
    EXPECT_EQ(closed.error().description, "The IRC connection closed before confirming the nickname change.");
    auto offline = settle(client->changeNickname("later"));
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().description, "Connect this network before changing its nickname.");
}

TEST_F(IRCClientUserQueriesTest, WhoisIsSharedAndEndsWithTheServerOrTheClock) {
    const std::string busy =
        "A previous WHOIS is still awaiting the server. Wait for it to finish, or reconnect this network.";
    // One slot for each caller a lookup accepts, empty until that caller is answered. The vector
    // is never resized, so the callbacks can write to their slots by index.
    std::vector<std::optional<Result<ircext::WhoisResult>>> answers(ircext::WhoisLookup::maximumWaiters);
    for (std::size_t i = 0; i < answers.size(); ++i)
        client->whois(i % 2 ? "Maya" : "maya").onSettled([&answers, i](Result<ircext::WhoisResult> r) {
            answers[i] = std::move(r);
        });
    // Both spellings joined a single lookup, written once in the first caller's spelling.
    EXPECT_EQ(server.nextLine(), "WHOIS maya maya");
    // MAYA is refused because the lookup has no room for another caller, omar because a different
    // nickname is being looked up. Both get the same sentence.
    for (const auto* nickname : {"MAYA", "omar"}) {
        auto refused = settle(client->whois(nickname).then([](const ircext::WhoisResult&) {}));
        ASSERT_FALSE(refused) << nickname;
        EXPECT_EQ(refused.error().status, 409);
        EXPECT_EQ(refused.error().description, busy);
    }
    server.send(":irc.test 311 velkin Maya mu host * :Maya");
    server.send(":irc.test 318 velkin Maya :End of /WHOIS list.");
    ASSERT_TRUE(loop.runUntil([&] { return std::ranges::all_of(answers, [](const auto& a) { return a.has_value(); }); }));
    for (const auto& answer : answers) {
        ASSERT_TRUE(*answer);
        EXPECT_TRUE((*answer)->complete);
        EXPECT_EQ((*answer)->details.size(), 3u);
    }

    // A raw WHOIS takes the same road and is not written as typed.
    auto typed = client->sendRaw("whois omar");
    EXPECT_EQ(server.nextLine(), "WHOIS omar omar");
    loop.advance(ircext::WhoisLookup::timeLimit);
    // A time-out is no answer: nobody knows what the server made of the line.
    auto timedOut = settle(std::move(typed));
    // The outer result says whether the call failed, the inner optional whether an ending was
    // reported. Here the call succeeded and its ending is unconfirmed.
    ASSERT_TRUE(timedOut && *timedOut);
    EXPECT_EQ(**timedOut, RawWriteEnding::unconfirmed);
    // The time-out answers the caller but does not free the lookup: even the same nickname is
    // refused until the server ends it or the network reconnects.
    auto waiting = settle(client->whois("omar").then([](const ircext::WhoisResult&) {}));
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().description, busy);
    // A refusal of the command itself ends the lookup: no end of reply would follow it.
    server.send(":irc.test 263 velkin WHOIS :Server load is temporarily too heavy");
    // Asks again until the lookup is free. A refused attempt settles with the busy error, while an
    // accepted one stays pending and stops the loop, so the attempt that ends the wait is also the
    // one that writes the line below.
    ASSERT_TRUE(loop.runUntil([&] { return !client->whois("zed").settled(); }));
    EXPECT_EQ(server.nextLine(), "WHOIS zed zed");
    EXPECT_FALSE(rawWriteStatus(settle(client->sendRaw("WHOIS a b"))));
}

}  // namespace
}  // namespace velkin::irc

/*
 * Runs an IRCClient over a loopback connection against a fake server and checks both sides: the
 * lines the server reads and the status reports the client raises. The fixture's callbacks turn
 * status events into comparable reports, while its helpers start the client, play the server's
 * half of registration and wait for results. Time is manual, so timeouts, heartbeats and retry
 * delays elapse when a test advances the loop, which lets it check the millisecond before a
 * deadline. Parameterized suites cover refusals and servers that fall silent. The last suite swaps
 * the socket for a scripted transport, so that it can deliver events from an attempt the client
 * has already dropped.
 */
#include "core/irc/IRCClient.h"

#include <gtest/gtest.h>

#include "core/irc/IRCTransport.h"
#include "irc/IRCClientTestPeer.h"
#include "support/FakeIRCServer.h"
#include "support/IRCClientRecorder.h"
#include "support/InspIRCd.h"

namespace velkin::irc {
namespace {

using namespace std::chrono_literals;

// Holds the status as its wire name together with the error and nickname, so one comparison checks
// all three and a failure prints readable text.
struct Report {
    std::string status;
    std::optional<std::string> error;
    std::string nick;
    bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Report& r) {
    return out << r.status << " [" << r.error.value_or("-") << "] " << r.nick;
}

class IRCClientTest : public ::testing::Test {
protected:
    // Declared before the server and the client, which both use it. Members are destroyed in
    // reverse order, so the client goes first, while the loop and the vectors its callbacks write
    // to still exist.
    platform::Loop loop{platform::Loop::Time::manual};
    velkin::testing::FakeIRCServer server{loop};
    std::vector<Report> reports;
    // What stopped the client, beside each report.
    std::vector<irc::ErrorSource> sources;
    std::vector<bool> typingSupport;
    // What the client gets back when it asks to save the casemapping. The default lets
    // registration go on; a test assigns an APIError to make the save fail.
    Status caseMappingResult;
    // Optional hook that runs inside the client's own status callback, so a test can stop or
    // destroy the client in the middle of a report.
    std::function<void(const Report&)> onReport;
    std::unique_ptr<IRCClient> client;

    // The smallest plain-text setup: no password, ident, real name or SASL. Tests that need one of
    // these change the returned copy before calling start.
    model::NetworkConfiguration configuration() {
        model::NetworkConfiguration config;
        config.id = "0c5d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b";
        config.host = "127.0.0.1";
        config.port = server.port();
        config.tls = false;
        config.nick = "velkin";
        return config;
    }

    std::shared_ptr<velkin::testing::IRCClientRecorder> callbacks() {
        auto c = std::make_shared<velkin::testing::IRCClientRecorder>();
        c->onStatus = [this](const irc::StatusChange& event) {
            const auto& status = event.status;
            const auto& error = event.error;
            const auto& nick = event.nick;
            reports.push_back({std::string(model::wireName(status)), error, nick});
            sources.push_back(event.source);
            // Comes last because the hook may destroy the client that is making this call. The
            // report passed on lives in the fixture, not in the client, but a later push_back may
            // move it, so a hook should read it before causing another report.
            if (onReport) onReport(reports.back());
        };
        c->onCaseMapping = [this](model::IRCCaseMapping) { return caseMappingResult; };
        c->onTypingSupportChanged = [this](bool allowed) { typingSupport.push_back(allowed); };
        c->onInteractionSupportChanged = [] {};
        return c;
    }

    void start(model::NetworkConfiguration config, std::shared_ptr<TLSClientContext> tls = nullptr,
               std::optional<std::string> hostedIdent = std::nullopt) {
        // The member is set before connect() runs, so an onReport hook can already reach the
        // client when the first report arrives.
        client = std::make_unique<IRCClient>(std::move(config), loop, std::move(tls), std::move(hostedIdent),
                                             callbacks());
        client->connect();
    }

    // The count is a total since the start of the test, not a number of new reports. A surplus
    // report also satisfies it, so tests that forbid one check the size separately.
    bool waitForReports(std::size_t count) {
        return loop.runUntil([&] { return reports.size() >= count; });
    }

    // A server without capabilities: an empty final listing.
    void acceptAndList(std::string_view listing = "CAP * LS :") {
        // A failed ASSERT returns from this helper only, which is why it returns void; the calling
        // test carries on after it.
        ASSERT_TRUE(server.waitForClient());
        ASSERT_EQ(server.nextLine(), "CAP LS 302");
        server.send(listing);
    }

    // Expects an attempt that is under way but has not been listed yet. Waiting for CAP END also
    // uses up the NICK and USER lines, so the next line a test reads is one sent after
    // registration.
    void registerPlain() {
        acceptAndList();
        ASSERT_TRUE(server.expectLine("CAP END"));
        server.send(":irc.test 001 velkin :Welcome");
        // Counted here rather than assumed to be 1, because the backoff test calls this after 15
        // reports: the first connecting one, then two for each of seven refusals.
        auto count = reports.size();
        ASSERT_TRUE(waitForReports(count + 1));
        ASSERT_EQ(reports.back().status, "connected");
    }

    // Returns the lines in order, including the last one. It also ends when no line comes, so a
    // missing line shows up as a failed comparison that lists what was sent instead.
    std::vector<std::string> linesUntil(std::string_view last) {
        std::vector<std::string> lines;
        while (auto line = server.nextLine()) {
            lines.push_back(*line);
            if (*line == last) break;
        }
        return lines;
    }
};

TEST_F(IRCClientTest, RegistersWithCapabilitiesAndIdentity) {
    auto config = configuration();
    config.serverPassword = "hunter2";
    config.ident = "vk";
    config.realName = "Velkin User";
    start(config);
    ASSERT_TRUE(server.waitForClient());
    EXPECT_EQ(server.nextLine(), "CAP LS 302");
    // The star before the colon means more of the list follows. The client must hold its request
    // until the second line, then ask once for the known names of both, sorted and without
    // "unknown".
    server.send(":irc.test CAP * LS * :server-time multi-prefix");
    server.send(":irc.test CAP * LS :batch unknown");
    EXPECT_EQ(linesUntil("CAP REQ :batch multi-prefix server-time"),
              (std::vector<std::string>{"PASS :hunter2", "NICK velkin", "USER vk 0 * :Velkin User",
                                        "CAP REQ :batch multi-prefix server-time"}));
    server.send(":irc.test CAP velkin ACK :batch multi-prefix server-time");
    EXPECT_EQ(server.nextLine(), "CAP END");
    // The welcome names a different nickname from the one requested. The client takes over
    // velkin_, and keeps the sender irc.test as the registered server.
    server.send(":irc.test 001 velkin_ :Welcome to the network");
    ASSERT_TRUE(waitForReports(2));
    EXPECT_EQ(reports, (std::vector<Report>{{"connecting", std::nullopt, "velkin"},
                                            {"connected", std::nullopt, "velkin_"}}));
    EXPECT_TRUE(client->registered());
    EXPECT_EQ(IRCClientTestPeer::registeredServer(*client), "irc.test");
    EXPECT_TRUE(client->registration().enabledCapabilities().contains("batch"));

    // A second welcome changes nothing.
    server.send(":other 001 someone :Welcome");
    // Lines are handled in order, so the PONG proves that the second welcome was already
    // processed. Without this exchange the checks below could pass simply because the line had not
    // been read yet.
    server.send("PING :sync");
    EXPECT_EQ(server.nextLine(), "PONG :sync");
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(client->nick(), "velkin_");
}

TEST_F(IRCClientTest, ServerWithoutCapabilitiesGetsIdentityAtOnce) {
    start(configuration());
    ASSERT_TRUE(server.waitForClient());
    EXPECT_EQ(server.nextLine(), "CAP LS 302");
    // 421 is the unknown-command reply. The client takes it as the end of capability negotiation
    // and sends the identity it had been holding back for the list.
    server.send(":irc.test 421 * CAP :Unknown command");
    EXPECT_EQ(server.nextLine(), "NICK velkin");
    // With no ident or real name configured, the nickname serves as the user name and "IRC client"
    // as the real name.
    EXPECT_EQ(server.nextLine(), "USER velkin 0 * :IRC client");
    // A second trigger does not send the identity again.
    server.send(":irc.test 421 * CAP :Unknown command");
    // Since the very next line is the PONG, nothing was sent in answer to the repeated 421.
    server.send("PING :x");
    EXPECT_EQ(server.nextLine(), "PONG :x");
}

TEST_F(IRCClientTest, AuthenticatesWithSASLPlain) {
    auto config = configuration();
    config.sasl = model::SASLCredentials{"alice", "secret"};
    start(config);
    // The value lists the mechanisms on offer. The client requests the bare capability name and
    // then picks PLAIN.
    acceptAndList(":irc.test CAP * LS :sasl=PLAIN,EXTERNAL");
    EXPECT_EQ(linesUntil("CAP REQ :sasl"),
              (std::vector<std::string>{"NICK velkin", "USER velkin 0 * :IRC client", "CAP REQ :sasl"}));
    server.send(":irc.test CAP * ACK :sasl");
    EXPECT_EQ(server.nextLine(), "AUTHENTICATE PLAIN");
    server.send("AUTHENTICATE +");
    // The configured account and password go out in one Base64 line, and only after the server's
    // plus sign asks for them.
    EXPECT_EQ(server.nextLine(), "AUTHENTICATE AGFsaWNlAHNlY3JldA==");
    server.send(":irc.test 900 velkin velkin!velkin@host alice :You are now logged in as alice");
    server.send(":irc.test 903 velkin :SASL authentication successful");
    EXPECT_EQ(server.nextLine(), "CAP END");
    server.send(":irc.test 001 velkin :Welcome");
    ASSERT_TRUE(waitForReports(2));
    EXPECT_EQ(reports.back().status, "connected");
}

// One way for a server to turn the registration down, with the exact sentence the user should see.
// The sentence has no "Retrying in" ending because no retry follows.
struct ClientRefusalCase {
    std::string name;
    // Picks both the credentials in the configuration and the sasl entry in the server's list, so
    // the two always agree.
    bool sasl;
    std::vector<std::string> lines;  // sent after the empty or SASL listing
    std::string sentence;
};

// Uses WithParamInterface because IRCClientTest already derives from testing::Test; TestWithParam
// would bring in a second Test base.
class IRCClientRefusalTest : public IRCClientTest, public ::testing::WithParamInterface<ClientRefusalCase> {};

// Refusals that cannot succeed on retry stop the client for good; a live link gets a QUIT.
TEST_P(IRCClientRefusalTest, StopsWithTheSentence) {
    const auto& c = GetParam();
    auto config = configuration();
    if (c.sasl) config.sasl = model::SASLCredentials{"alice", "wrong"};
    start(config);
    acceptAndList(c.sasl ? "CAP * LS :sasl" : "CAP * LS :");
    // The script is sent without waiting for the client's replies; the client still works through
    // the lines in order.
    for (const auto& line : c.lines) server.send(line);
    // The connecting report is the first, the refusal the second.
    ASSERT_TRUE(waitForReports(2));
    EXPECT_EQ(reports.back(), (Report{"error", c.sentence, "velkin"}));
    EXPECT_EQ(sources.back(), irc::ErrorSource::connection) << "a refusal is no storage failure";
    EXPECT_FALSE(client->enabled());
    EXPECT_TRUE(server.expectLine("QUIT :Client disconnected"));
    EXPECT_FALSE(server.nextLine());  // closed after the QUIT
    // Longer than the 30 s maximum of the backoff, so a retry that was wrongly scheduled would
    // have opened a second connection by now.
    loop.advance(60s);
    EXPECT_EQ(server.connectionCount(), 1u);
}

// The first three cases have credentials and end before SASL succeeds: by a 904, by a welcome that
// comes too early and by an ERROR. The others are numeric replies, whose number opens the
// sentence. 433 is absent since a nickname in use is retried, as the backoff test shows. The names
// become part of the test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Refusals, IRCClientRefusalTest,
    ::testing::Values(
        ClientRefusalCase{"SASLRejected",
                    true,
                    {"CAP * ACK :sasl", "AUTHENTICATE +", ":irc.test 904 velkin :SASL authentication failed"},
                    "SASL authentication failed. Check the account name and password, then reconnect."},
        ClientRefusalCase{"WelcomeBeforeSASL",
                    true,
                    {"CAP * ACK :sasl", ":irc.test 001 velkin :Welcome"},
                    "The server welcomed this connection before SASL succeeded. Authentication stopped."},
        ClientRefusalCase{"ErrorBeforeSASL",
                    true,
                    {"ERROR :Closing link"},
                    "The server closed registration before SASL authentication completed. Check the account "
                    "settings, then reconnect."},
        ClientRefusalCase{"ErroneousNickname",
                    false,
                    {":irc.test 432 * velkin :Erroneous nickname"},
                    "IRC 432: Registration was refused. Check the nickname and account settings."},
        ClientRefusalCase{"MissingParameters",
                    false,
                    {":irc.test 461 * USER :Not enough parameters"},
                    "IRC 461: Registration was refused. Check the network and account settings."},
        ClientRefusalCase{"PasswordMismatch",
                    false,
                    {":irc.test 464 * :Password incorrect"},
                    "IRC 464: Registration was refused. Check the network and account settings."}),
    [](const auto& info) { return info.param.name; });

TEST_F(IRCClientTest, CaseMappingThatCannotBeSavedStops) {
    // Makes the save fail when the welcome arrives. The client must then stop with a storage error
    // and not count as registered, although the server accepted it.
    caseMappingResult = APIError{500, "Disk full."};
    start(configuration());
    acceptAndList();
    server.send(":irc.test 001 velkin :Welcome");
    ASSERT_TRUE(waitForReports(2));
    EXPECT_EQ(reports.back(), (Report{"error", "Cannot persist server casemapping: Disk full.", "velkin"}));
    EXPECT_EQ(sources.back(), irc::ErrorSource::storage);
    EXPECT_FALSE(client->registered());
}

// Refused nicknames are retried with the same nickname after 1, 2, 4, 8, 16 and then 30 s;
// a welcome starts the sequence again.
TEST_F(IRCClientTest, BacksOffOnRepeatedNicknameRefusals) {
    start(configuration());
    // The delay doubles up to 16 and is then held at 30 instead of reaching 32. The second 30
    // shows that the limit stays in force.
    for (int delay : {1, 2, 4, 8, 16, 30, 30}) {
        acceptAndList();
        ASSERT_TRUE(server.expectLine("NICK velkin"));
        const auto before = reports.size();
        server.send(":irc.test 433 * velkin :Nickname is already in use");
        ASSERT_TRUE(waitForReports(before + 1));
        EXPECT_EQ(reports.back(),
                  (Report{"reconnecting",
                          "The nickname is temporarily unavailable. Retrying in " + std::to_string(delay) + "s.",
                          "velkin"}));
        // Stops one millisecond short of the deadline to prove the delay is not shorter than
        // announced; the next millisecond must start the attempt.
        loop.advance(std::chrono::seconds(delay) - 1ms);
        EXPECT_EQ(reports.size(), before + 1) << "retried early";
        loop.advance(1ms);
        // A reconnecting report without an error marks the start of the new attempt, while the one
        // with an error announced the wait.
        EXPECT_EQ(reports.back(), (Report{"reconnecting", std::nullopt, "velkin"}));
    }
    // Completes the eighth attempt, which the last advance has just started.
    registerPlain();
    EXPECT_EQ(client->attempts(), 0);
    // After a welcome a refused nickname leaves the link alone.
    server.send(":irc.test 433 velkin other :Nickname is already in use");
    server.send("PING :still");
    EXPECT_EQ(server.nextLine(), "PONG :still");
    EXPECT_TRUE(client->registered());

    server.disconnect();
    const auto before = reports.size();
    ASSERT_TRUE(waitForReports(before + 1));
    // The announced 1 s shows that the welcome reset the sequence; otherwise the wait would still
    // be 30 s.
    EXPECT_EQ(reports.back(), (Report{"reconnecting", "The IRC connection closed. Retrying in 1s.", "velkin"}));
}

TEST_F(IRCClientTest, ErrorLineAndTheCloseThatFollowsReportOnce) {
    start(configuration());
    registerPlain();
    server.send("ERROR :Closing link: (velkin@127.0.0.1) [Killed (oper (bye))]");
    // Connecting, connected and then the loss make three.
    ASSERT_TRUE(waitForReports(3));
    EXPECT_EQ(reports.back(),
              (Report{"reconnecting", "Closing link: (velkin@127.0.0.1) [Killed (oper (bye))]. Retrying in 1s.",
                      "velkin"}));
    EXPECT_FALSE(server.nextLine());  // the client closed the link
    // The condition is never met, so this simply runs the loop for 100 ms and gives the close that
    // follows the ERROR time to raise a second report.
    loop.runUntil([] { return false; }, 100ms);
    EXPECT_EQ(reports.size(), 3u);
    // Losing the link also withdraws typing support, so the last value recorded must be false.
    EXPECT_FALSE(typingSupport.back());
}

TEST_F(IRCClientTest, RegistrationTimesOut) {
    start(configuration());
    ASSERT_TRUE(server.waitForClient());
    ASSERT_EQ(server.nextLine(), "CAP LS 302");
    // The registration limit is 30 s. After 29 s the connecting report is still the only one, and
    // one more second ends the attempt.
    loop.advance(29s);
    EXPECT_EQ(reports.size(), 1u);
    loop.advance(1s);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports.back(), (Report{"reconnecting", "IRC registration timed out. Retrying in 1s.", "velkin"}));
    EXPECT_FALSE(server.nextLine());
}

struct SilentServerCase {
    std::string name;
    std::vector<std::string> answers;  // the server's lines before it falls silent
    std::string lastSent;              // the client's last line before the silence
    // Its status also selects the branch of the test: "error" expects a permanent stop, anything
    // else a retry.
    Report outcome;
};

// Lets a failed test name the case; without it GoogleTest would print the raw bytes of the struct.
void PrintTo(const SilentServerCase& c, std::ostream* out) { *out << c.name; }

class IRCClientSilentServerTest : public IRCClientTest, public ::testing::WithParamInterface<SilentServerCase> {};

// A server that falls silent before the welcome of a network with SASL: only a server that
// took up SASL and then left the credentials unanswered stops the network for good; one that
// never began SASL says nothing of the account, and the attempt is retried with the backoff.
TEST_P(IRCClientSilentServerTest, StopsOnlyWhenTheCredentialsWentUnanswered) {
    const auto& c = GetParam();
    auto config = configuration();
    config.sasl = model::SASLCredentials{"alice", "secret"};
    start(config);
    ASSERT_TRUE(server.waitForClient());
    for (const auto& line : c.answers) server.send(line);
    // Makes sure the client has reached the intended step before time moves, since the step it
    // waits in decides the outcome.
    ASSERT_TRUE(server.expectLine(c.lastSent));
    loop.advance(30s - 1ms);
    EXPECT_EQ(reports.size(), 1u);
    loop.advance(1ms);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports.back(), c.outcome);
    // A permanent stop says QUIT and opens no second connection, even after 60 s.
    if (c.outcome.status == "error") {
        EXPECT_FALSE(client->enabled());
        EXPECT_TRUE(server.expectLine("QUIT :Client disconnected"));
        loop.advance(60s);
        EXPECT_EQ(server.connectionCount(), 1u);
        return;
    }
    EXPECT_TRUE(client->enabled());
    EXPECT_FALSE(server.nextLine());  // the silent link is given up
    // The first backoff delay is 1 s. The new attempt starts over from the capability list,
    // keeping nothing of the earlier negotiation.
    loop.advance(1s);
    ASSERT_TRUE(server.waitForClient());
    EXPECT_EQ(server.nextLine(), "CAP LS 302");
    EXPECT_EQ(reports.back(), (Report{"reconnecting", std::nullopt, "velkin"}));
}

// Each case goes one step further than the one before. In the first three the credentials were
// never sent, so the client retries and names the request left unanswered. In the fourth they were
// sent and got no verdict, so it stops.
INSTANTIATE_TEST_SUITE_P(
    Silences, IRCClientSilentServerTest,
    ::testing::Values(
        SilentServerCase{"NoCapabilityList",
                         {},
                         "CAP LS 302",
                         {"reconnecting",
                          "The IRC server did not answer the capability list request, so SASL authentication never "
                          "began. Retrying in 1s.",
                          "velkin"}},
        SilentServerCase{"NoCapabilityAnswer",
                         {"CAP * LS :sasl"},
                         "CAP REQ :sasl",
                         {"reconnecting",
                          "The IRC server did not answer the capability request, so SASL authentication never began. "
                          "Retrying in 1s.",
                          "velkin"}},
        SilentServerCase{"NoSASLAnswer",
                         {"CAP * LS :sasl", "CAP * ACK :sasl"},
                         "AUTHENTICATE PLAIN",
                         {"reconnecting",
                          "The IRC server did not answer the SASL authentication request, so SASL authentication "
                          "never began. Retrying in 1s.",
                          "velkin"}},
        SilentServerCase{"NoVerdictOnTheCredentials",
                         {"CAP * LS :sasl", "CAP * ACK :sasl", "AUTHENTICATE +"},
                         "AUTHENTICATE AGFsaWNlAHNlY3JldA==",
                         {"error", "SASL authentication timed out. Check the account settings, then reconnect.",
                          "velkin"}}),
    [](const auto& info) { return info.param.name; });

// A server that hangs for a while: the heartbeat gives the link up, the attempts find the
// server silent and keep retrying with the backoff, and once it answers again the network
// registers by itself.
TEST_F(IRCClientTest, SASLNetworkComesBackAfterItsServerHung) {
    auto config = configuration();
    config.sasl = model::SASLCredentials{"alice", "secret"};
    start(config);
    // Used for the first registration and again after the outage, so it counts reports from the
    // current total. A 903 alone completes SASL here; no 900 is sent.
    auto registerWithSASL = [&] {
        acceptAndList("CAP * LS :sasl");
        ASSERT_TRUE(server.expectLine("CAP REQ :sasl"));
        server.send("CAP * ACK :sasl");
        ASSERT_TRUE(server.expectLine("AUTHENTICATE PLAIN"));
        server.send("AUTHENTICATE +");
        ASSERT_TRUE(server.expectLine("AUTHENTICATE AGFsaWNlAHNlY3JldA=="));
        server.send(":irc.test 903 velkin :SASL authentication successful");
        ASSERT_TRUE(server.expectLine("CAP END"));
        const auto before = reports.size();
        server.send(":irc.test 001 velkin :Welcome");
        ASSERT_TRUE(waitForReports(before + 1));
        ASSERT_EQ(reports.back(), (Report{"connected", std::nullopt, "velkin"}));
    };
    registerWithSASL();

    // The server stops answering.
    loop.advance(60s);
    EXPECT_EQ(server.nextLine(), "PING :velkin");
    loop.advance(60s);
    EXPECT_EQ(reports.back(), (Report{"reconnecting", "IRC heartbeat timed out. Retrying in 1s.", "velkin"}));
    // The value is the wait announced after this round's failure, and half of it is the wait
    // before the round. The first round waits 1 s and announces 2 s; the second waits 2 s and
    // announces 4 s.
    for (int delay : {2, 4}) {
        loop.advance(std::chrono::seconds(delay / 2));
        ASSERT_TRUE(server.waitForClient());
        ASSERT_EQ(server.nextLine(), "CAP LS 302");
        // The attempt uses up its full 30 s registration limit, as the server accepts the
        // connection but does not answer.
        loop.advance(30s);
        EXPECT_EQ(reports.back(),
                  (Report{"reconnecting",
                          "The IRC server did not answer the capability list request, so SASL authentication never "
                          "began. Retrying in " +
                              std::to_string(delay) + "s.",
                          "velkin"}));
    }

    // It answers again.
    loop.advance(4s);
    registerWithSASL();
    EXPECT_TRUE(client->enabled());
    EXPECT_TRUE(client->registration().authenticated());
    EXPECT_EQ(client->attempts(), 0);
}

TEST_F(IRCClientTest, SASLConnectionLostBeforeAuthenticationSaysSo) {
    auto config = configuration();
    config.sasl = model::SASLCredentials{"alice", "secret"};
    start(config);
    acceptAndList("CAP * LS :sasl");
    ASSERT_TRUE(server.expectLine("CAP REQ :sasl"));
    // A dropped link at this stage is retried, whereas an ERROR line before SASL completes stops
    // the client, as the refusal cases show.
    server.disconnect();
    ASSERT_TRUE(waitForReports(2));
    EXPECT_EQ(reports.back(),
              (Report{"reconnecting", "The IRC connection failed before authentication completed. Retrying in 1s.",
                      "velkin"}));
}

TEST_F(IRCClientTest, HeartbeatPingsAndGivesUpWithoutPong) {
    start(configuration());
    registerPlain();
    loop.advance(60s);
    EXPECT_EQ(server.nextLine(), "PING :velkin");
    // This answer must clear the outstanding PING; otherwise the next 60 s would end the link
    // instead of producing a second PING.
    server.send(":irc.test PONG irc.test :velkin");
    server.send("PING :sync");
    ASSERT_EQ(server.nextLine(), "PONG :sync");  // the PONG above has been read by now
    loop.advance(60s);
    EXPECT_EQ(server.nextLine(), "PING :velkin");
    EXPECT_EQ(reports.size(), 2u);
    loop.advance(60s);
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports.back(), (Report{"reconnecting", "IRC heartbeat timed out. Retrying in 1s.", "velkin"}));
}

TEST_F(IRCClientTest, PingTooLongToEchoInOneLineGoesUnanswered) {
    start(configuration());
    registerPlain();
    // "PONG :" and the token fill the 510 bytes of a line before its CR LF, and no more.
    const std::string longest(504, 'a');
    server.send("PING :" + longest);
    EXPECT_EQ(server.nextLine(), "PONG :" + longest);
    // One character more makes the reply 6 + 505 = 511 bytes, over the limit. The client drops it
    // rather than sending a cut token, so the next reply is for "sync".
    server.send("PING :" + longest + "b");
    server.send("PING :sync");
    EXPECT_EQ(server.nextLine(), "PONG :sync");
}

TEST_F(IRCClientTest, ConnectTimesOutWhenTheTLSHandshakeNeverCompletes) {
    auto tls = TLSClientContext::make();
    ASSERT_TRUE(tls);
    auto config = configuration();
    config.tls = true;
    start(config, *tls);
    ASSERT_TRUE(server.waitForClient());  // the plain server never answers the handshake
    // The TCP connection is already accepted, so this shows that the 15 s connect limit covers the
    // TLS handshake too. It is separate from the 30 s allowed for registration.
    loop.advance(15s - 1ms);
    EXPECT_EQ(reports.size(), 1u);
    loop.advance(1ms);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports.back(),
              (Report{"reconnecting", "Connecting to the IRC server timed out. Retrying in 1s.", "velkin"}));
    // The client must still be set to TLS after the failure, and not fall back to plain text for
    // the retry.
    EXPECT_TRUE(IRCClientTestPeer::transportTLS(*client));
}

TEST_F(IRCClientTest, RefusedConnectionIsRetried) {
    auto config = configuration();
    // Nothing listens on this port, so the connection is refused.
    config.port = velkin::testing::freeLoopbackPort();
    start(config);
    ASSERT_TRUE(waitForReports(2));
    EXPECT_EQ(reports.back().status, "reconnecting");
    // The reason in front is left open; only the announced delay is checked.
    EXPECT_TRUE(reports.back().error->ends_with(". Retrying in 1s.")) << *reports.back().error;
}

TEST_F(IRCClientTest, StopWritesQuitThenCloses) {
    start(configuration());
    registerPlain();
    // Taken before the stop to show that stopping raises the generation.
    const auto generation = client->generation();
    client->stop();
    EXPECT_EQ(server.nextLine(), "QUIT :Client disconnected");
    EXPECT_FALSE(server.nextLine());
    EXPECT_GT(client->generation(), generation);
    EXPECT_FALSE(client->connected());
    // Long enough for two heartbeat intervals and for any backoff delay. The report count stays at
    // 2, so the stop itself raises no report either.
    loop.advance(120s);  // no heartbeat, no retry
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_EQ(reports.size(), 2u);
    client->connect();  // a stopped client stays stopped
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(IRCClientTest, StopBeforeConnectingRaisesTheGenerationOnly) {
    client = std::make_unique<IRCClient>(configuration(), loop, nullptr, std::nullopt, callbacks());
    client->stop();
    EXPECT_EQ(client->generation(), 1);
    EXPECT_TRUE(reports.empty());
}

TEST_F(IRCClientTest, StoppingFromTheConnectingReportPreventsTheConnect) {
    // The connecting report comes before a connection is opened, so a stop made inside it must
    // still prevent one.
    onReport = [this](const Report& r) {
        if (r.status == "connecting") client->stop();
    };
    start(configuration());
    // Runs the loop for 200 ms so that a connection opened by mistake would have time to reach the
    // server.
    loop.runUntil([] { return false; }, 200ms);
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST_F(IRCClientTest, DestroyingTheClientFromAReportIsSafe) {
    onReport = [this](const Report& r) {
        // Destroys the client while its own callback is still running, so the client may not touch
        // its members once the report returns. The check for an error selects the report that
        // announces the wait, when a retry is about to be due.
        if (r.status == "reconnecting" && r.error) client.reset();
    };
    start(configuration());
    acceptAndList();
    server.send(":irc.test 433 * velkin :Nickname is already in use");
    ASSERT_TRUE(waitForReports(2));
    EXPECT_FALSE(client);
    // A retry timer that outlived the client would fire in this minute and act on a destroyed
    // object or add a report.
    loop.advance(60s);
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(IRCClientTest, SavedSettingsApplyAtTheNextAttempt) {
    start(configuration());
    acceptAndList();
    ASSERT_TRUE(server.expectLine("NICK velkin"));
    auto saved = configuration();
    saved.nick = "renamed";
    saved.ident = "rn";
    // The running attempt has already sent the old nickname and goes on with it. The new nickname
    // and ident appear when the next attempt registers.
    client->setSavedConnectionSettings(saved);
    server.send(":irc.test 433 * velkin :Nickname is already in use");
    ASSERT_TRUE(waitForReports(2));
    loop.advance(1s);
    acceptAndList();
    EXPECT_EQ(server.nextLine(), "NICK renamed");
    EXPECT_EQ(server.nextLine(), "USER rn 0 * :IRC client");
}

TEST_F(IRCClientTest, HostedIdentIsCheckedAndUsed) {
    start(configuration(), nullptr, "qor12");
    acceptAndList();
    ASSERT_TRUE(server.expectLine("USER qor12 0 * :IRC client"));

    // The first client goes before the list is cleared, so none of its reports can be counted for
    // the second.
    client = nullptr;
    reports.clear();
    // Differs from the accepted form by its leading zero. The refusal is the only report, with no
    // connecting report before it.
    start(configuration(), nullptr, "qor012");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back(),
              (Report{"error", "Hosted bouncer identity is invalid. Refresh your account to reconnect.", "velkin"}));
    EXPECT_FALSE(client->enabled());
}

// Each attempt's transport as the test scripts it: its events are the test's to call, also
// after the client dropped it, as a transport that broke its promise would.
struct ScriptedAttempt {
    IRCTransport::Events events;
    // Set by close(), closeAfterWrites() and the destructor alike. The test shares ownership of
    // the record, so it can read this after the transport is gone.
    bool closed = false;
};

// Opens no socket: it only notes when the client lets go of it, and the test raises the events
// itself.
class ScriptedTransport final : public IRCTransport {
public:
    ScriptedTransport(platform::Loop& loop, std::shared_ptr<ScriptedAttempt> attempt)
        : loop(loop), attempt(std::move(attempt)) {}
    ~ScriptedTransport() override { attempt->closed = true; }
    // The future is ready at once: success while open, the 503 error once closed. The text is
    // discarded, since this suite checks state rather than lines.
    Future<void> write(std::string) override {
        if (attempt->closed) return makeReadyFuture<void>(loop, APIError{503, "The IRC connection closed."});
        return makeReadyFuture<void>(loop, {});
    }
    void close() override { attempt->closed = true; }
    void closeAfterWrites(platform::Duration) override { attempt->closed = true; }

private:
    platform::Loop& loop;
    std::shared_ptr<ScriptedAttempt> attempt;
};

struct LateEventCase {
    std::string name;
    std::function<void(IRCTransport::Events&)> deliver;
};

void PrintTo(const LateEventCase& c, std::ostream* out) { *out << c.name; }

// Stands apart from IRCClientTest because it needs no server, only the client, a loop and the
// scripted transports.
class IRCClientLateEventTest : public ::testing::TestWithParam<LateEventCase> {};

TEST_P(IRCClientLateEventTest, EventOfAnEarlierAttemptLeavesTheCurrentOneAlone) {
    platform::Loop loop{platform::Loop::Time::manual};
    std::vector<std::shared_ptr<ScriptedAttempt>> attempts;
    std::vector<std::string> statuses;
    auto callbacks = std::make_shared<velkin::testing::IRCClientRecorder>();
    callbacks->onStatus = [&](const irc::StatusChange& event) {
        const auto& status = event.status;
        statuses.emplace_back(model::wireName(status));
    };
    model::NetworkConfiguration config;
    config.id = "0c5d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b";
    config.host = "irc.test";
    config.port = 6667;
    config.nick = "velkin";
    // The last argument is the factory the client calls for each attempt. It keeps the events in a
    // shared record, so they can still be called after the client has dropped the transport.
    IRCClient client(config, loop, nullptr, std::nullopt, callbacks, nullptr, nullptr, nullptr,
                     [&](const IRCTransport::Endpoint&, IRCTransport::Events events) {
                         attempts.push_back(std::make_shared<ScriptedAttempt>(ScriptedAttempt{std::move(events)}));
                         return std::make_unique<ScriptedTransport>(loop, attempts.back());
                     });
    client.connect();
    ASSERT_EQ(attempts.size(), 1u);
    attempts[0]->events.connected();
    // Ends the first attempt; the retry is due after 1 s and puts the second attempt in place.
    attempts[0]->events.failed(APIError{503, "The IRC connection closed."});
    loop.advance(1s);
    ASSERT_EQ(attempts.size(), 2u);
    ASSERT_TRUE(attempts[0]->closed);
    attempts[1]->events.connected();
    loop.runReady();
    ASSERT_TRUE(client.connected());
    // Generation and report count are noted while the second attempt is connected, so any effect
    // of the late event shows as a difference.
    const auto generation = client.generation();
    const auto reported = statuses.size();

    // The event belongs to the first attempt. If the client acted on it, a late failure would end
    // the healthy link and a late welcome would register it without its own server having said so.
    GetParam().deliver(attempts[0]->events);
    loop.runReady();
    EXPECT_TRUE(client.connected());
    EXPECT_FALSE(attempts[1]->closed);
    EXPECT_EQ(client.generation(), generation);
    EXPECT_EQ(statuses.size(), reported);
}

INSTANTIATE_TEST_SUITE_P(
    Events, IRCClientLateEventTest,
    ::testing::Values(
        LateEventCase{"connected", [](IRCTransport::Events& events) { events.connected(); }},
        LateEventCase{"line", [](IRCTransport::Events& events) { events.line(":irc.test 001 velkin :Welcome"); }},
        LateEventCase{"failed",
                      [](IRCTransport::Events& events) { events.failed(APIError{503, "The IRC connection closed."}); }}),
    [](const ::testing::TestParamInfo<LateEventCase>& info) { return info.param.name; });

}  // namespace
}  // namespace velkin::irc

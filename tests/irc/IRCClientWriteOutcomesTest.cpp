// Every command that reports how its line's write ended, against every fate the line can
// meet, on the scripted server (over TLS, which a REGISTER needs) and the manual clock: only a
// line that went out whole, and was answered where an answer is awaited, ends `written`; one
// whose write broke off or whose answer never came ends `unconfirmed`; a refusal before the
// line went out, or by its answer, keeps its sentence.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "IRCTLSFixture.h"
#include "core/irc/IRCClient.h"
#include "support/IRCClientRecorder.h"

namespace velkin::irc {
namespace {

using namespace std::chrono_literals;

enum class Fate {
    answered,         // the line goes out; the server answers what is awaited
    unanswered,       // the line goes out; the server stays silent past the time limit
    refusedBefore,    // the connection is gone before the command is given
    refusedByAnswer,  // the line goes out; the server refuses it
    transportFailed,  // the connection was reset: the write breaks off
};

struct OutcomeCase {
    std::string name;
    std::function<Future<RawWriteOutcome>(IRCClient&)> command;
    Fate fate;
    std::optional<std::string> line;  // what the server reads, when the line goes out
    std::vector<std::string> answer;  // what the server says to it
    std::string outcome;              // "written", "unconfirmed[ status sentence]", "refused status sentence"
    // Another outcome as true to the fate, where the order of two endings is the loop's to pick.
    std::optional<std::string> orOutcome = std::nullopt;
};

std::string described(const Result<RawWriteOutcome>& settled) {
    if (!settled) return "failed " + std::to_string(settled.error().status) + " " + settled.error().description;
    if (!*settled) {
        const auto& reason = settled->error().reason;
        return "refused " + std::to_string(reason.status) + " " + reason.description;
    }
    if (**settled == RawWriteEnding::written) return "written";
    const auto& reason = (*settled)->reason;
    return reason ? "unconfirmed " + std::to_string(reason->status) + " " + reason->description : "unconfirmed";
}

class IRCClientWriteOutcomesTest : public IRCTLSFixture, public ::testing::WithParamInterface<OutcomeCase> {
protected:
    std::unique_ptr<IRCClient> client;

    void connect() {
        model::NetworkConfiguration config;
        config.id = "0c5d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b";
        config.host = "127.0.0.1";
        config.port = secure->port();
        config.tls = true;
        config.nick = "velkin";
        auto callbacks = std::make_shared<velkin::testing::IRCClientRecorder>();
        callbacks->onServerLine = [](const irc::ServerLine&) { return Status{}; };
        client = std::make_unique<IRCClient>(std::move(config), loop, tls, std::nullopt, std::move(callbacks));
        client->connect();
        ASSERT_TRUE(secure->waitForClient());
        ASSERT_EQ(secure->nextLine(), "CAP LS 302");
        secure->send(":irc.test CAP * LS :draft/account-registration");
        ASSERT_TRUE(secure->expectPrefix("CAP REQ"));
        secure->send(":irc.test CAP velkin ACK :draft/account-registration");
        ASSERT_TRUE(secure->expectLine("CAP END"));
        secure->send(":irc.test 001 velkin :Welcome");
        ASSERT_TRUE(loop.runUntil([&] { return client->registered(); }));
    }

    Result<RawWriteOutcome> settle(Future<RawWriteOutcome> future) {
        std::optional<Result<RawWriteOutcome>> result;
        future.onSettled([&](Result<RawWriteOutcome> s) { result = std::move(s); });
        if (!loop.runUntil([&] { return result.has_value(); })) return APIError{599, "unsettled"};
        return *result;
    }
};

TEST_P(IRCClientWriteOutcomesTest, TellsTheFateOneWay) {
    const auto& c = GetParam();
    connect();
    if (c.fate == Fate::refusedBefore) {
        secure->disconnect();
        ASSERT_TRUE(loop.runUntil([&] { return !client->registered(); }));
    }
    if (c.fate == Fate::transportFailed) secure->reset();
    auto future = c.command(*client);
    if (c.line) {
        ASSERT_TRUE(secure->expectLine(*c.line));
        for (const auto& line : c.answer) secure->send(line);
    }
    // Every time limit of these commands has passed.
    if (c.fate == Fate::unanswered) loop.advance(IRCAccountRegistrationWait::timeLimit);
    EXPECT_THAT(described(settle(std::move(future))),
                ::testing::AnyOf(::testing::Eq(c.outcome), ::testing::Eq(c.orOutcome.value_or(c.outcome))));
}

Future<RawWriteOutcome> typed(IRCClient& client, std::string line) { return client.sendRaw(std::move(line)); }

std::function<Future<RawWriteOutcome>(IRCClient&)> typedLine(std::string line) {
    return [line](IRCClient& client) { return typed(client, line); };
}

Future<RawWriteOutcome> ctcpVersion(IRCClient& client) { return client.sendCTCP({"VERSION", ""}, "alice"); }
Future<RawWriteOutcome> ctcpPing(IRCClient& client) { return client.sendCTCP({"PING", ""}, "alice"); }
Future<RawWriteOutcome> connectCommand(IRCClient& client) {
    return client.writeComposed("PRIVMSG NickServ :IDENTIFY secret");
}

const std::string notConnected = "refused 503 The IRC network is not connected.";
const std::string registrationUnconfirmed =
    "unconfirmed 503 Account creation could not be confirmed. Check whether the account exists before trying again.";

std::vector<OutcomeCase> outcomeCases() {
    std::vector<OutcomeCase> cases{
        // A line no answer is awaited for is written once it went out whole.
        {"RawAnswered", typedLine("AWAY :lunch"), Fate::answered, "AWAY :lunch", {}, "written"},
        {"RawRefusedBefore", typedLine("AWAY :lunch"), Fate::refusedBefore, std::nullopt, {}, notConnected},
        {"RawTransportFailed", typedLine("AWAY :lunch"), Fate::transportFailed, std::nullopt, {}, "unconfirmed"},
        {"ListAnswered", typedLine("LIST"), Fate::answered, "LIST", {}, "written"},
        {"ListTransportFailed", typedLine("LIST"), Fate::transportFailed, std::nullopt, {}, "unconfirmed"},
        {"MonitorAnswered", typedLine("MONITOR + alice"), Fate::answered, "MONITOR + alice", {}, "written"},
        {"MonitorTransportFailed", typedLine("MONITOR + alice"), Fate::transportFailed, std::nullopt, {},
         "unconfirmed"},
        {"WhoAnswered", typedLine("WHO alice"), Fate::answered, "WHO alice", {}, "written"},
        {"WhoRefusedBefore", typedLine("WHO alice"), Fate::refusedBefore, std::nullopt, {}, notConnected},
        {"WhoTransportFailed", typedLine("WHO alice"), Fate::transportFailed, std::nullopt, {}, "unconfirmed"},
        {"CTCPAnswered", ctcpVersion, Fate::answered, "PRIVMSG alice :\x01VERSION\x01", {}, "written"},
        {"CTCPRefusedBefore", ctcpVersion, Fate::refusedBefore, std::nullopt, {},
         "refused 503 Connect this network before sending a CTCP query."},
        {"CTCPTransportFailed", ctcpVersion, Fate::transportFailed, std::nullopt, {}, "unconfirmed"},
        {"CTCPPingTransportFailed", ctcpPing, Fate::transportFailed, std::nullopt, {}, "unconfirmed"},
        {"ConnectCommandAnswered", connectCommand, Fate::answered, "PRIVMSG NickServ :IDENTIFY secret", {},
         "written"},
        {"ConnectCommandRefusedBefore", connectCommand, Fate::refusedBefore, std::nullopt, {}, notConnected},
        // Its write broke off after it was handed over: it may have gone out, so it was not refused.
        {"ConnectCommandTransportFailed", connectCommand, Fate::transportFailed, std::nullopt, {}, "unconfirmed"},

        // A typed WHOIS is written only once the server answered it.
        {"WhoisAnswered",
         typedLine("WHOIS alice"),
         Fate::answered,
         "WHOIS alice alice",
         {":irc.test 311 velkin alice al host.a * :Alice", ":irc.test 318 velkin alice :End of WHOIS"},
         "written"},
        {"WhoisAnsweredNotOnline",
         typedLine("WHOIS alice"),
         Fate::answered,
         "WHOIS alice alice",
         {":irc.test 401 velkin alice :No such nick", ":irc.test 318 velkin alice :End of WHOIS"},
         "written"},
        {"WhoisUnanswered", typedLine("WHOIS alice"), Fate::unanswered, "WHOIS alice alice", {}, "unconfirmed"},
        {"WhoisRefusedBefore", typedLine("WHOIS alice"), Fate::refusedBefore, std::nullopt, {}, notConnected},
        {"WhoisTransportFailed", typedLine("WHOIS alice"), Fate::transportFailed, std::nullopt, {}, "unconfirmed"},

        // A REGISTER is written once the server accepted it, refused by its refusal, and keeps
        // its own sentences for not knowing.
        {"RegisterAnswered",
         typedLine("REGISTER * * secret"),
         Fate::answered,
         "REGISTER * * secret",
         {":irc.test REGISTER SUCCESS velkin :Account created"},
         "written"},
        {"RegisterRefusedByAnswer",
         typedLine("REGISTER * * secret"),
         Fate::refusedByAnswer,
         "REGISTER * * secret",
         {":irc.test FAIL REGISTER ACCOUNT_EXISTS velkin :exists"},
         "refused 409 That account already exists. Sign in with SASL or choose another nickname."},
        {"RegisterUnanswered", typedLine("REGISTER * * secret"), Fate::unanswered, "REGISTER * * secret", {},
         "unconfirmed 504 The network did not confirm account creation. Check whether the account exists before "
         "trying again."},
        {"RegisterRefusedBefore", typedLine("REGISTER * * secret"), Fate::refusedBefore, std::nullopt, {},
         notConnected},
        // The broken write and the connection's end that follows it are both news of a line
        // that may have gone out: whichever the loop hands over first gives the sentence.
        {"RegisterTransportFailed", typedLine("REGISTER * * secret"), Fate::transportFailed, std::nullopt, {},
         registrationUnconfirmed,
         "unconfirmed 503 The connection changed before confirming account creation. Check whether the account "
         "exists before trying again."},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Fates, IRCClientWriteOutcomesTest, ::testing::ValuesIn(outcomeCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velkin::irc

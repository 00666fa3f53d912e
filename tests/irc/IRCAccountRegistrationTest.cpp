/*
 * Checks account registration in three stages: make() validating a raw REGISTER line, outcome()
 * reading a server reply, and an IRCClient carrying out the whole exchange with a fake server. The
 * client tests call start() for capability negotiation, then welcome() to complete the connection,
 * and then sendRaw(), whose future settledOf() drives to its end on the shared loop. The
 * recorder's callbacks collect what the client reports meanwhile, so a test can compare the
 * future's result with the messages shown to the user.
 */
#include "core/irc/IRCAccountRegistration.h"
#include "RawWriteStatus.h"

#include <gtest/gtest.h>

#include "core/irc/IRCClient.h"
#include "support/IRCClientRecorder.h"
#include "irc/IRCClientTestPeer.h"
#include "irc/IRCTLSFixture.h"

namespace velkin::irc {
namespace {

using namespace std::chrono_literals;

// Sentences that more than one check expects. They are compared in full, so a change of wording in
// the client fails these tests.
const std::string usage = "Use /register * email password to create an account for your current nickname.";
const std::string badAccount = "Choose an account name or use * for your current nickname.";
const std::string notNick =
    "This network requires the account name to match your current nickname. Use * or change your nickname first.";
const std::string badEmail = "Enter a valid email address for account registration.";
const std::string created =
    "Account created and signed in. Add this account to network settings to sign in automatically next time.";

// The current nickname passed in is {velkin} under rfc1459, which is why the account name [Velkin]
// counts as the same name while "other" needs custom-account-name.
TEST(IRCAccountRegistrationTest, Validation) {
    struct Case {
        std::string line;
        // The capability's value as the network sent it. An absent value and an empty one both
        // impose no requirement here.
        std::optional<std::string> capability;
        std::optional<std::string> refusal;  // none: accepted
    };
    // Password limits count UTF-8 bytes, not letters. A minimum of 0, +8, eight or a number too
    // large to hold is ignored, so the one-byte password passes under each of them. A capability
    // token counts by its name, so custom-account-name with a value after it still lifts the
    // nickname rule.
    const std::vector<Case> cases = {
        {"REGISTER * * secret", std::nullopt, std::nullopt},
        {"REGISTER * * secret", "", std::nullopt},
        {"REGISTER * * secret", "email-required", badEmail},
        {"REGISTER * me@example.org secret", "email-required", std::nullopt},
        {"REGISTER [Velkin] * secret", std::nullopt, std::nullopt},  // {velkin} under rfc1459
        {"REGISTER other * secret", std::nullopt, notNick},
        {"REGISTER other * secret", "custom-account-name", std::nullopt},
        {"REGISTER other * secret", "custom-account-name=,x", std::nullopt},
        {"REGISTER * a@b@c secret", std::nullopt, badEmail},
        {"REGISTER * @example.org secret", std::nullopt, badEmail},
        {"REGISTER * me@ secret", std::nullopt, badEmail},
        {"REGISTER * noat secret", std::nullopt, badEmail},
        {"REGISTER * * :two words", std::nullopt, std::nullopt},
        {"REGISTER * * :", std::nullopt, "Enter a password for the new account."},
        {"REGISTER a\u00a0b * secret", "custom-account-name", badAccount},
        {"REGISTER a\u2028b * secret", "custom-account-name", badAccount},
        {"REGISTER * * 1234567", "min-password-length=8",
         "This network requires a password of at least 8 UTF-8 bytes."},
        {"REGISTER * * \u00e9\u00e9\u00e9\u00e9", "min-password-length=8", std::nullopt},  // 8 bytes, 4 letters
        {"REGISTER * * 123456789", "max-password-length=8,min-password-length=2",
         "This network allows passwords of at most 8 UTF-8 bytes."},
        {"REGISTER * * 1", "min-password-length=0", std::nullopt},
        {"REGISTER * * 1", "min-password-length=+8", std::nullopt},
        {"REGISTER * * 1", "min-password-length=eight", std::nullopt},
        {"REGISTER * * 1", "min-password-length=99999999999999999999999", std::nullopt},
        {"REGISTER * * 1", "min-password-length=8,min-password-length=1", std::nullopt},  // the later wins
        {"REGISTER * *", std::nullopt, usage},
        {"REGISTER * * a b", std::nullopt, usage},
        {"PRIVMSG * * secret", std::nullopt, usage},
    };
    for (const auto& c : cases) {
        auto made = IRCAccountRegistration::make(c.line, c.capability, "{velkin}", model::IRCCaseMapping::rfc1459);
        if (!c.refusal) {
            EXPECT_TRUE(made) << c.line << " / " << c.capability.value_or("-") << ": "
                              << (made ? "" : made.error().description);
            continue;
        }
        // This has to be an ASSERT: error() may be read only when make() really returned one.
        ASSERT_FALSE(made) << c.line;
        EXPECT_EQ(made.error().status, 400);
        EXPECT_EQ(made.error().description, *c.refusal) << c.line;
    }
    // The raw-line check's own refusal passes through.
    EXPECT_FALSE(IRCAccountRegistration::make("REGISTER * * a\x01", std::nullopt, "velkin",
                                              model::IRCCaseMapping::rfc1459));
    // The colon that marks a last parameter with spaces is not part of the password, but the line
    // to send keeps it, or the server would read two parameters.
    auto made = IRCAccountRegistration::make("REGISTER * * :my secret", std::nullopt, "velkin",
                                             model::IRCCaseMapping::ascii);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->password, "my secret");
    EXPECT_EQ(made->line, "REGISTER * * :my secret");
}

// An outcome has three forms: nothing when the line is no registration reply, a string to show on
// success, and an APIError for a failure or a pending verification.
TEST(IRCAccountRegistrationTest, Replies) {
    // The parse result is dereferenced unchecked, so each line given to this helper must be a
    // well-formed IRC message.
    auto outcome = [](const std::string& line) { return IRCAccountRegistration::outcome(*model::IRCMessage::parse(line)); };
    ASSERT_TRUE(outcome(":irc.test REGISTER SUCCESS velkin :Account created"));
    EXPECT_EQ(std::get<std::string>(*outcome("REGISTER SUCCESS velkin")), created);
    // The last row repeats a known code in lower case. Codes match exactly, so it gets the general
    // sentence used for unknown codes.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"NEED_NICK", "Choose a nickname before creating an account."},
        {"ACCOUNT_NAME_MUST_BE_NICK", "The account name must match your current nickname."},
        {"BAD_ACCOUNT_NAME", "This network does not allow that account name."},
        {"ACCOUNT_EXISTS", "That account already exists. Sign in with SASL or choose another nickname."},
        {"WEAK_PASSWORD",
         "The password does not meet this network's strength requirements. Try a longer password with uppercase and "
         "lowercase letters, numbers, and symbols."},
        {"UNACCEPTABLE_PASSWORD", "This network does not accept that password."},
        {"INVALID_EMAIL", "This network rejected the email address. Check it and try again."},
        {"UNACCEPTABLE_EMAIL", "This email address is not available for account registration."},
        {"ALREADY_AUTHENTICATED", "You are already signed in to an IRC account."},
        {"COMPLETE_CONNECTION_REQUIRED", "Finish connecting before creating an account."},
        {"TEMPORARILY_UNAVAILABLE", "Account registration is temporarily unavailable. Try again later."},
        {"account_exists",
         "The network could not create the account. Check its registration requirements before trying again."},
    };
    for (const auto& [code, sentence] : failures) {
        auto result = outcome(":irc.test FAIL REGISTER " + code + " * :text");
        ASSERT_TRUE(result) << code;
        EXPECT_EQ(std::get<APIError>(*result).status, 409);
        EXPECT_EQ(std::get<APIError>(*result).description, sentence);
    }
    auto verification = outcome(":irc.test REGISTER VERIFICATION_REQUIRED velkin :check mail");
    ASSERT_TRUE(verification);
    EXPECT_EQ(std::get<APIError>(*verification).status, 409);
    // In turn: success without an account name, two replies sent by users rather than a server, a
    // FAIL for another command, an unknown subcommand, a FAIL without a code, and an unrelated
    // command.
    for (const char* none : {"REGISTER SUCCESS", ":nick!u@h REGISTER SUCCESS velkin", ":nick@h FAIL REGISTER X *",
                             "FAIL JOIN ACCOUNT_EXISTS x", "REGISTER OTHER x", "FAIL REGISTER", "NOTICE x :y"})
        EXPECT_FALSE(outcome(none)) << none;
}

// Holds its own copies of the event's text, so a test can look at a message after the callback has
// returned.
struct ServerMessage {
    std::string sender;
    std::string text;
    std::string time;
};

// The loop, the TLS context and the TLS server named secure come from the base fixture. Client and
// server share that loop, so nothing moves on either side until a test runs it.
class AccountRegistrationClientTest : public IRCTLSFixture {
protected:
    std::unique_ptr<IRCClient> client;
    std::vector<ServerMessage> serverMessages;
    // What the client hears back when it hands over a server line. The default lets it carry on;
    // setting an error plays a store that could not save the message.
    Status serverMessageResult;
    std::vector<std::optional<std::string>> errors;

    // Connects a client and plays the server's side up to CAP END, stopping short of the welcome.
    // A failed ASSERT in here leaves this helper alone, and the calling test still continues.
    void start(bool useTLS, velkin::testing::FakeIRCServer& server, const std::string& capabilities) {
        model::NetworkConfiguration config;
        config.id = "0c5d4d5e-5b4b-4a5e-9a4e-3b4d5e6f7a8b";
        config.host = "127.0.0.1";
        config.port = server.port();
        config.tls = useTLS;
        config.nick = "velkin";
        auto callbacks = std::make_shared<velkin::testing::IRCClientRecorder>();
        callbacks->onServerLine = [this](const irc::ServerLine& event) {
            const auto& sender = event.sender;
            const auto& text = event.text;
            const auto& time = event.time;
            serverMessages.push_back({sender, text, time});
            return serverMessageResult;
        };
        callbacks->onStatus = [this](const irc::StatusChange& event) {
            const auto& status = event.status;
            const auto& error = event.error;
            if (status == model::ConnectionStatus::error) errors.push_back(error);
        };
        client = std::make_unique<IRCClient>(std::move(config), loop, tls, std::nullopt, std::move(callbacks));
        client->connect();
        ASSERT_TRUE(server.waitForClient());
        ASSERT_EQ(server.nextLine(), "CAP LS 302");
        server.send(":irc.test CAP * LS :" + capabilities);
        // The client asks for the capability when the server offers it, and needs the ACK before
        // it ends negotiation. The ACK carries the bare name even when the offer had a value, as
        // in draft/account-registration=custom-account-name.
        if (capabilities.find("draft/account-registration") != std::string::npos) {
            ASSERT_TRUE(server.expectPrefix("CAP REQ"));
            server.send(":irc.test CAP velkin ACK :draft/account-registration");
        }
        ASSERT_TRUE(server.expectLine("CAP END"));
    }

    // Must follow start(). The 001 line is what makes registered() true, and a reply to REGISTER
    // is treated as one only after it.
    void welcome(velkin::testing::FakeIRCServer& server) {
        server.send(":irc.test 001 velkin :Welcome");
        ASSERT_TRUE(loop.runUntil([&] { return client->registered(); }));
    }

    // Runs the loop until the future settles. The outer optional is empty if it never did, and the
    // Status inside tells success from refusal, hence the double checks in the tests.
    std::optional<Status> settledOf(Future<RawWriteOutcome>& future) {
        std::optional<Status> result;
        future.onSettled([&](Result<RawWriteOutcome> s) { result = rawWriteStatus(s); });
        loop.runUntil([&] { return result.has_value(); });
        return result;
    }

    // Whether the server's next line is a PONG to a ping sent now: everything the client
    // wrote before it has arrived.
    bool quiet(velkin::testing::FakeIRCServer& server, std::vector<std::string>& seen) {
        server.send("PING :sync");
        while (auto line = server.nextLine()) {
            if (*line == "PONG :sync") return true;
            // Lines that arrive ahead of the PONG are kept for the caller, which can then show
            // that the client wrote nothing else.
            seen.push_back(*line);
        }
        return false;
    }
};

TEST_F(AccountRegistrationClientTest, ASuccessfulRegistration) {
    // The custom-account-name value is needed here because the account velkinacct differs from the
    // nickname velkin.
    start(true, *secure, "draft/account-registration=custom-account-name");
    // Before the welcome a reply is left to the usual handling.
    secure->send(":irc.test REGISTER SUCCESS early :done");
    welcome(*secure);
    for (const auto& message : serverMessages) EXPECT_NE(message.text, created);

    // The password has a space in it, so the whole text after the colon must reach the server
    // unchanged and must later be redacted as one piece.
    auto future = client->sendRaw("REGISTER velkinacct me@example.org :hunter2 two");
    EXPECT_EQ(secure->nextLine(), "REGISTER velkinacct me@example.org :hunter2 two");
    // A second request while the first waits is refused and writes nothing.
    auto second = client->sendRaw("REGISTER * * other");
    auto refused = settledOf(second);
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error().status, 409);
    EXPECT_EQ(refused->error().description, "Wait for the previous account registration to finish.");

    // A user's line is no reply.
    secure->send(":mallory!m@h REGISTER SUCCESS velkinacct :fake");
    // The time tag and the server's name have to come through to the recorded message, although
    // its text is replaced by the client's own sentence.
    secure->send("@time=2026-01-02T03:04:05.678Z :irc.test REGISTER SUCCESS velkinacct :Account created");
    auto result = settledOf(future);
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    ASSERT_FALSE(serverMessages.empty());
    EXPECT_EQ(serverMessages.back().sender, "irc.test");
    EXPECT_EQ(serverMessages.back().text, created);
    EXPECT_EQ(serverMessages.back().time, "2026-01-02T03:04:05.678Z");
    // Success also signs the client in: its own identity takes the account name given in the
    // reply.
    ASSERT_TRUE(IRCClientTestPeer::ownIdentity(*client));
    EXPECT_EQ(IRCClientTestPeer::ownIdentity(*client)->account, "velkinacct");

    // A later line that repeats the password shows it redacted.
    secure->send(":irc.test NOTICE velkin :your password is hunter2 two");
    // The success sentence does not contain the word "password", so finding it in the last message
    // means the notice has arrived.
    ASSERT_TRUE(loop.runUntil([&] { return serverMessages.back().text.find("password") != std::string::npos; }));
    EXPECT_EQ(serverMessages.back().text.find("hunter2"), std::string::npos) << serverMessages.back().text;
    EXPECT_NE(serverMessages.back().text.find("[redacted]"), std::string::npos);
}

TEST_F(AccountRegistrationClientTest, RefusalsAndRepliesWithoutARequest) {
    start(true, *secure, "draft/account-registration");
    welcome(*secure);
    // Both rounds use one connection. The second request is accepted because the first reply,
    // though a failure, ended the wait; otherwise it would be refused with 409 and never reach the
    // server.
    for (const auto& [reply, sentence] : std::vector<std::pair<std::string, std::string>>{
             {":irc.test FAIL REGISTER ACCOUNT_EXISTS velkin :exists",
              "That account already exists. Sign in with SASL or choose another nickname."},
             {":irc.test REGISTER VERIFICATION_REQUIRED velkin :mail",
              "This network requires account verification. Follow its registration instructions before signing in."},
         }) {
        auto future = client->sendRaw("REGISTER * * secret");
        EXPECT_EQ(secure->nextLine(), "REGISTER * * secret");
        secure->send(reply);
        auto result = settledOf(future);
        ASSERT_TRUE(result && !*result);
        EXPECT_EQ(result->error().status, 409);
        EXPECT_EQ(result->error().description, sentence);
        // The user sees the sentence among the server messages as well as in the result of the
        // request.
        EXPECT_EQ(serverMessages.back().text, sentence);
    }
    // With nothing pending a reply is still shown.
    const auto shown = serverMessages.size();
    // The code is unknown, so the general sentence is expected. The count taken beforehand tells
    // this message from the earlier ones.
    secure->send(":irc.test FAIL REGISTER SOMETHING_NEW * :new");
    ASSERT_TRUE(loop.runUntil([&] { return serverMessages.size() > shown; }));
    EXPECT_EQ(serverMessages.back().text,
              "The network could not create the account. Check its registration requirements before trying again.");
    // A validation refusal sends nothing.
    auto invalid = client->sendRaw("REGISTER other * secret");
    auto refused = settledOf(invalid);
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error().description, notNick);
    std::vector<std::string> seen;
    EXPECT_TRUE(quiet(*secure, seen));
    EXPECT_TRUE(seen.empty());
}

TEST_F(AccountRegistrationClientTest, TimeOutAndConnectionChange) {
    start(true, *secure, "draft/account-registration");
    welcome(*secure);
    auto future = client->sendRaw("REGISTER * * secret");
    EXPECT_EQ(secure->nextLine(), "REGISTER * * secret");
    // The limit is 15 seconds on the manual clock: after 14 the request is still pending, and one
    // more second settles it with 504.
    loop.advance(14s);
    EXPECT_TRUE(IRCClientTestPeer::accountRegistrationPending(*client));
    loop.advance(1s);
    auto result = settledOf(future);
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().status, 504);
    EXPECT_EQ(result->error().description,
              "The network did not confirm account creation. Check whether the account exists before trying again.");

    // The time-out freed the place for a new request. This one is ended by the disconnect instead,
    // with 503 and its own sentence, because the account may exist in either case.
    auto changed = client->sendRaw("REGISTER * * secret");
    EXPECT_EQ(secure->nextLine(), "REGISTER * * secret");
    secure->disconnect();
    result = settledOf(changed);
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().status, 503);
    EXPECT_EQ(result->error().description,
              "The connection changed before confirming account creation. Check whether the account exists before "
              "trying again.");
}

TEST_F(AccountRegistrationClientTest, AStoreFailureStopsTheClient) {
    start(true, *secure, "draft/account-registration");
    welcome(*secure);
    auto future = client->sendRaw("REGISTER * * secret");
    EXPECT_EQ(secure->nextLine(), "REGISTER * * secret");
    // Set only after the welcome, so the failure meets the registration reply and not the lines of
    // the connection's start.
    serverMessageResult = APIError{500, "disk full"};
    secure->send(":irc.test REGISTER SUCCESS velkin :ok");
    auto result = settledOf(future);
    ASSERT_TRUE(result && !*result);
    // The server reported success, yet the request fails with 500, since the message saying so
    // could not be stored. The client also disables itself and reports an error status.
    EXPECT_EQ(result->error().status, 500);
    EXPECT_EQ(result->error().description,
              "The account registration response could not be saved. Check its status before trying again.");
    EXPECT_FALSE(client->enabled());
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "Cannot persist account registration status.");
}

// The capability is offered, so the missing TLS alone causes the refusal, and the password is
// never written to the plain connection.
TEST_F(AccountRegistrationClientTest, NeedsTLSAndTheCapability) {
    velkin::testing::FakeIRCServer plain(loop);
    start(false, plain, "draft/account-registration");
    welcome(plain);
    auto future = client->sendRaw("REGISTER * * secret");
    auto result = settledOf(future);
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().status, 400);
    EXPECT_EQ(result->error().description, "Account registration requires a secure TLS connection.");
    std::vector<std::string> seen;
    EXPECT_TRUE(quiet(plain, seen));
    EXPECT_TRUE(seen.empty());
}

// The lower-case command is still recognised as a registration; it is refused for lack of the
// capability and not passed on as an ordinary raw line.
TEST_F(AccountRegistrationClientTest, NeedsTheCapability) {
    start(true, *secure, "sasl");
    welcome(*secure);
    auto future = client->sendRaw("register * * secret");
    auto result = settledOf(future);
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().status, 409);
    EXPECT_EQ(result->error().description,
              "This network does not support IRCv3 account registration. Follow its account setup instructions "
              "instead.");
}

}  // namespace
}  // namespace velkin::irc

/*
 * Drives the client side of IRC capability and SASL negotiation with raw protocol lines and checks
 * what it answers, with no socket involved. Each line is parsed and handed to the registration
 * object, which gives back the lines to send or an error. The tests follow its phases from the
 * listing through requests and the SASL exchange to completion or failure, and then the changes a
 * server may announce after registration. Tables of cases cover the failures and the cutting of
 * long SASL payloads. Every test builds its own registration, so no state passes between tests.
 */
#include "core/irc/IRCRegistration.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace velkin::irc {
namespace {

using RegistrationLines = std::vector<std::string>;

// Not a void function, so gtest's ASSERT macros cannot be used here. The raw line goes into the
// failure message, which shows which step of a long exchange did not parse.
Result<RegistrationLines> feed(IRCRegistration& registration, std::string_view line) {
    auto message = model::IRCMessage::parse(line);
    EXPECT_TRUE(message) << line;
    return registration.receive(*message);
}

// Feeds lines that must all succeed and gives the answer to the last.
RegistrationLines feedAll(IRCRegistration& registration, std::initializer_list<std::string_view> lines) {
    RegistrationLines last;
    for (auto line : lines) {
        auto answer = feed(registration, line);
        EXPECT_TRUE(answer) << line << ": " << (answer ? "" : answer.error().description);
        // Answers to earlier lines are dropped. A test that cares about an answer in the middle of
        // an exchange has to feed that line in a call of its own.
        last = answer ? *answer : RegistrationLines{};
    }
    return last;
}

// The PLAIN message for this account is NUL, five name bytes, NUL and six password bytes. Those 13
// bytes become 20 Base64 characters ending in "==", the payload SASLPlainExchange expects.
const model::SASLCredentials account{"alice", "secret"};

TEST(IRCRegistrationTest, WithoutCredentialsNothingSupportedEndsAtOnce) {
    IRCRegistration registration;
    // Neither offered name is supported, so there is nothing to request and the listing itself is
    // answered with the end of negotiation.
    EXPECT_EQ(feedAll(registration, {":irc.test CAP * LS :foo bar=1"}), RegistrationLines{"CAP END"});
    EXPECT_EQ(registration.phase(), IRCRegistration::Phase::complete);
    EXPECT_TRUE(registration.canRegister());
    // "cap-notify" counts as enabled although it was neither offered nor requested: a server turns
    // it on by itself for clients that ask for the listing with version 302.
    EXPECT_EQ(registration.enabledCapabilities(), (std::set<std::string>{"cap-notify"}));
}

TEST(IRCRegistrationTest, MultiLineListingAnswersOnlyAfterTheLastLine) {
    IRCRegistration registration;
    // The lone "*" before the colon says more listing lines follow. Requesting now would miss
    // "message-tags", which "batch" and "server-time" are later joined with in one request.
    EXPECT_EQ(feedAll(registration, {"CAP * LS * :server-time batch"}), RegistrationLines{});
    EXPECT_EQ(feedAll(registration, {"CAP * LS :message-tags foo"}),
              RegistrationLines{"CAP REQ :batch message-tags server-time"});
    // One request may be acknowledged over several lines. "message-tags" is still open after this
    // one, so the phase stays and CAP END waits for the next ACK.
    EXPECT_EQ(feedAll(registration, {"CAP * ACK :batch server-time"}), RegistrationLines{});
    EXPECT_EQ(registration.phase(), IRCRegistration::Phase::requesting);
    EXPECT_EQ(feedAll(registration, {"CAP * ACK :message-tags"}), RegistrationLines{"CAP END"});
    EXPECT_EQ(registration.enabledCapabilities(),
              (std::set<std::string>{"batch", "cap-notify", "message-tags", "server-time"}));
}

TEST(IRCRegistrationTest, RequestsEverySupportedCapabilityInOneSortedLine) {
    IRCRegistration registration;
    // "sasl" is left out of the request because there are no credentials, "cap-notify" because it
    // needs no asking, and "unknown" because the client does not support it.
    std::string offer = "CAP * LS :sasl cap-notify unknown";
    // The offer is built from supported(), but the expected request is written out, so a
    // capability added there fails this test until it is added to the text below too.
    for (const auto& name : IRCRegistration::supported()) offer += " " + name;
    EXPECT_EQ(feedAll(registration, {offer}),
              RegistrationLines{"CAP REQ :account-notify account-tag away-notify batch chghost draft/account-registration "
                    "draft/message-redaction draft/multiline echo-message extended-join extended-monitor "
                    "invite-notify labeled-response message-tags multi-prefix server-time setname "
                    "userhost-in-names"});
}

TEST(IRCRegistrationTest, DependentCapabilitiesNeedWhatTheyNeedOffered) {
    IRCRegistration without;
    // "labeled-response" and "draft/multiline" are both offered, but "batch", which they depend
    // on, is not. Only "message-tags" can stand alone.
    EXPECT_EQ(feedAll(without, {"CAP * LS :draft/multiline=max-bytes=4096 message-tags labeled-response"}),
              RegistrationLines{"CAP REQ :message-tags"});
    IRCRegistration with;
    EXPECT_EQ(feedAll(with, {"CAP * LS :draft/multiline=max-bytes=4096 message-tags batch"}),
              RegistrationLines{"CAP REQ :batch draft/multiline message-tags"});
    EXPECT_EQ(with.capabilityValues().at("draft/multiline"), "max-bytes=4096");
}

TEST(IRCRegistrationTest, ReadsCapabilityTokens) {
    IRCRegistration registration;
    (void)feedAll(registration, {"CAP * LS :x= y=1=2 --z -w v=1 v"});
    // "x=" has an empty value, "y=1=2" is split at the first "=" only, and names starting with "-"
    // are no offers. "v" comes twice: the later token without a value wipes the "1" of the earlier
    // one.
    EXPECT_EQ(registration.availableCapabilities(), (std::set<std::string>{"v", "x", "y"}));
    EXPECT_EQ(registration.capabilityValues(), (std::map<std::string, std::string>{{"x", ""}, {"y", "1=2"}}));
}

// CAP NEW may come at any time and as often as a server likes: the names the client never
// asks for are kept only up to a bound, and one it does ask for still counts after that.
TEST(IRCRegistrationTest, OfferedNamesTheClientNeverAsksForStayBounded) {
    IRCRegistration registration;
    EXPECT_EQ(feedAll(registration, {"CAP * LS :foo"}), RegistrationLines{"CAP END"});
    for (int line = 0; line < 50; ++line) {
        std::string offer = "CAP * NEW :";
        // The numbers run from 0 to 4999 without repeats, so the sizes checked below stay small
        // because of the bound and not because names coincide.
        for (int i = 0; i < 100; ++i) offer += " x" + std::to_string(line * 100 + i) + "=v";
        (void)feedAll(registration, {offer});
    }
    EXPECT_LE(registration.availableCapabilities().size(), IRCRegistration::maximumOfferedNames);
    EXPECT_LE(registration.capabilityValues().size(), IRCRegistration::maximumOfferedNames);
    EXPECT_EQ(feedAll(registration, {"CAP * NEW :server-time=1"}), RegistrationLines{"CAP REQ :server-time"});
    EXPECT_EQ(registration.capabilityValues().at("server-time"), "1");
}

TEST(IRCRegistrationTest, IgnoresCapabilityLinesFromUsers) {
    IRCRegistration registration;
    // A nick!user@host prefix marks the sender as a user. The line must not even count as the
    // listing, so the phase stays where it began.
    EXPECT_EQ(feedAll(registration, {":nick!user@host CAP * LS :server-time"}), RegistrationLines{});
    EXPECT_EQ(registration.phase(), IRCRegistration::Phase::listing);
    EXPECT_TRUE(registration.availableCapabilities().empty());
}

TEST(IRCRegistrationTest, SASLPlainExchange) {
    IRCRegistration registration(account);
    // With credentials given, registering has to wait until SASL has succeeded, not just until the
    // capabilities are settled.
    EXPECT_FALSE(registration.canRegister());
    // "sasl" gets a request of its own because a server accepts or refuses a CAP REQ as a whole: a
    // refused optional name would otherwise take it along. The mechanism name matches in any
    // letter case.
    EXPECT_EQ(feedAll(registration, {"CAP * LS :sasl=EXTERNAL,plain server-time"}),
              (RegistrationLines{"CAP REQ :sasl", "CAP REQ :server-time"}));
    // SASL does not begin on its own ACK. The exchange starts once the other request has been
    // settled as well.
    EXPECT_EQ(feedAll(registration, {"CAP * ACK :sasl"}), RegistrationLines{});
    EXPECT_EQ(feedAll(registration, {"CAP * ACK :server-time"}), RegistrationLines{"AUTHENTICATE PLAIN"});
    EXPECT_EQ(feedAll(registration, {"AUTHENTICATE +"}), RegistrationLines{"AUTHENTICATE AGFsaWNlAHNlY3JldA=="});
    EXPECT_FALSE(registration.canRegister());
    EXPECT_EQ(feedAll(registration, {":irc.test 903 * :SASL authentication successful"}), RegistrationLines{"CAP END"});
    EXPECT_TRUE(registration.authenticated());
    EXPECT_TRUE(registration.canRegister());
    // Once authenticated, late failure numerics change nothing.
    EXPECT_EQ(feedAll(registration, {":irc.test 904 * :failed"}), RegistrationLines{});
    EXPECT_EQ(registration.phase(), IRCRegistration::Phase::complete);
}

TEST(IRCRegistrationTest, SASLWithoutMechanismListIsAccepted) {
    IRCRegistration registration(account);
    // A bare "sasl" names no mechanisms, so PLAIN is simply tried. "sasl=" is different: it gives
    // an empty list and fails, as the EmptyMechanisms case shows.
    EXPECT_EQ(feedAll(registration, {"CAP * LS :sasl"}), RegistrationLines{"CAP REQ :sasl"});
    EXPECT_EQ(feedAll(registration, {"CAP * ACK :sasl"}), RegistrationLines{"AUTHENTICATE PLAIN"});
}

TEST(IRCRegistrationTest, WelcomeBeforeSASLLeavesEverythingAsItIs) {
    IRCRegistration registration(account);
    (void)feedAll(registration, {"CAP * LS :sasl", "CAP * ACK :sasl"});
    // A welcome in the middle of the exchange neither completes nor fails it. The phase still
    // waits for the challenge, and canRegister() stays false.
    EXPECT_EQ(feedAll(registration, {":irc.test 001 me :Welcome"}), RegistrationLines{});
    EXPECT_EQ(registration.phase(), IRCRegistration::Phase::challenge);
    EXPECT_FALSE(registration.canRegister());
}

// A run of server lines for a registration with credentials. The name becomes part of the gtest
// name, so it has to be unique and made of letters, digits or underscores.
struct FailureCase {
    std::string name;
    std::vector<std::string_view> lines;  // the last one fails
    std::string sentence;
};

class IRCRegistrationFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(IRCRegistrationFailureTest, FailsWith401AndThenIgnoresEverything) {
    const auto& c = GetParam();
    IRCRegistration registration(account);
    // Stops before the last line: everything up to there has to be accepted, or the failure would
    // be pinned on the wrong line.
    for (std::size_t i = 0; i + 1 < c.lines.size(); ++i) ASSERT_TRUE(feed(registration, c.lines[i])) << c.lines[i];
    auto failure = feed(registration, c.lines.back());
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().status, 401);
    EXPECT_EQ(failure.error().description, c.sentence);
    EXPECT_EQ(registration.phase(), IRCRegistration::Phase::failed);
    // feedAll also expects success here, so after the one error later lines give empty answers and
    // no further errors, even lines that would have moved a live exchange on.
    EXPECT_EQ(feedAll(registration, {"CAP * ACK :sasl", "AUTHENTICATE +", "903 * :ok"}), RegistrationLines{});
    EXPECT_FALSE(registration.canRegister());
}

// These sentences are shared by several cases and compared in full, so rewording one in the
// registration code means changing it here too.
const std::string notAdvertised = "This server does not advertise SASL PLAIN authentication.";
const std::string refused = "The server refused the required SASL capability.";
const std::string authenticationFailed =
    "SASL authentication failed. Check the account name and password, then reconnect.";

// The phase decides the outcome. Removing "sasl" before its ACK counts as a refusal, after it as
// disabling. A "+" challenge is right in itself but fails before the ACK, while an abort (906)
// fails even then.
INSTANTIATE_TEST_SUITE_P(
    Failures, IRCRegistrationFailureTest,
    ::testing::Values(
        FailureCase{"NoSASL", {"CAP * LS :server-time"}, notAdvertised},
        FailureCase{"EmptyMechanisms", {"CAP * LS :sasl="}, notAdvertised},
        FailureCase{"NoPlain", {"CAP * LS :sasl=EXTERNAL"}, notAdvertised},
        FailureCase{"Nak", {"CAP * LS :sasl", "CAP * NAK :sasl"}, refused},
        FailureCase{"AckRemoved", {"CAP * LS :sasl", "CAP * ACK :-sasl"}, refused},
        FailureCase{"Disabled",
                    {"CAP * LS :sasl server-time", "CAP * ACK :sasl", "CAP * ACK :-sasl"},
                    "The server disabled the required SASL capability."},
        FailureCase{"Deleted", {"CAP * LS :sasl", "CAP * DEL :sasl"}, "The server removed the required SASL capability."},
        FailureCase{"ChallengeNotPlus",
                    {"CAP * LS :sasl", "CAP * ACK :sasl", "AUTHENTICATE abc"},
                    "The server sent an unsupported SASL challenge. Authentication stopped."},
        FailureCase{"ChallengeTooEarly",
                    {"CAP * LS :sasl", "AUTHENTICATE +"},
                    "The server sent an unsupported SASL challenge. Authentication stopped."},
        FailureCase{"SuccessOutOfSequence",
                    {"CAP * LS :sasl", "CAP * ACK :sasl", "903 * :ok"},
                    "The server completed SASL out of sequence. Authentication stopped."},
        FailureCase{"Rejected",
                    {"CAP * LS :sasl", "CAP * ACK :sasl", "AUTHENTICATE +", "904 * :bad"},
                    authenticationFailed},
        FailureCase{"Aborted", {"CAP * LS :sasl", "906 * :aborted"}, authenticationFailed},
        FailureCase{"MechanismList",
                    {"CAP * LS :sasl", "CAP * ACK :sasl", "908 * EXTERNAL,SCRAM :are available"},
                    "This server does not support SASL PLAIN authentication."},
        FailureCase{"NoCapabilities",
                    {"421 * CAP :Unknown command"},
                    "This server does not support the required SASL authentication."}),
    [](const auto& info) { return info.param.name; });

TEST(IRCRegistrationTest, MechanismListNamingPlainIsNoFailure) {
    IRCRegistration registration(account);
    (void)feedAll(registration, {"CAP * LS :sasl", "CAP * ACK :sasl"});
    // 908 only lists what the server can do. It is fatal when PLAIN is missing, as in the
    // MechanismList case, and otherwise leaves the exchange waiting for its challenge.
    EXPECT_EQ(feedAll(registration, {"908 * EXTERNAL,plain :are available"}), RegistrationLines{});
    EXPECT_EQ(registration.phase(), IRCRegistration::Phase::challenge);
}

TEST(IRCRegistrationTest, PartialAcknowledgementKeepsWaiting) {
    IRCRegistration registration;
    (void)feedAll(registration, {"CAP * LS :batch server-time"});
    // The request named both capabilities, so "batch" is not enabled until "server-time" is
    // acknowledged too. A name nobody asked for changes nothing.
    EXPECT_EQ(feedAll(registration, {"CAP * ACK :batch unrequested"}), RegistrationLines{});
    EXPECT_EQ(registration.phase(), IRCRegistration::Phase::requesting);
    EXPECT_FALSE(registration.enabledCapabilities().contains("batch"));
}

TEST(IRCRegistrationTest, RefusedRequestEnablesNothingAndNegotiationGoesOn) {
    IRCRegistration registration(account);
    (void)feedAll(registration, {"CAP * LS :sasl batch server-time", "CAP * ACK :sasl"});
    // A NAK settles a request just as an ACK does. It was the last one open, so SASL starts now,
    // and "sasl" itself is untouched because it was requested apart.
    EXPECT_EQ(feedAll(registration, {"CAP * NAK :batch server-time"}), RegistrationLines{"AUTHENTICATE PLAIN"});
    EXPECT_EQ(registration.enabledCapabilities(), (std::set<std::string>{"cap-notify", "sasl"}));
}

TEST(IRCRegistrationTest, ServerWithoutCapabilityNegotiationRegistersWithout) {
    IRCRegistration registration;
    (void)feedAll(registration, {"CAP * LS * :batch"});
    // The half-received listing is given up and no CAP END is sent, as the server does not know
    // the command. With credentials the same line is a failure, as the NoCapabilities case shows.
    EXPECT_EQ(feedAll(registration, {"421 * CAP :Unknown command"}), RegistrationLines{});
    EXPECT_EQ(registration.phase(), IRCRegistration::Phase::complete);
    // Not even "cap-notify" remains, unlike after a listing that offered nothing useful.
    EXPECT_TRUE(registration.enabledCapabilities().empty());
}

TEST(IRCRegistrationTest, ChangesAfterRegistration) {
    IRCRegistration registration;
    (void)feedAll(registration, {"CAP * LS :batch labeled-response message-tags draft/multiline=max-bytes=100",
                                 "CAP * ACK :batch draft/multiline labeled-response message-tags",
                                 ":irc.test 001 me :Welcome"});
    ASSERT_TRUE(registration.enabledCapabilities().contains("draft/multiline"));

    // Losing "batch" takes what needs it along, though those stay advertised.
    EXPECT_EQ(feedAll(registration, {"CAP * DEL :batch"}), RegistrationLines{});
    // "labeled-response" and "draft/multiline" go with "batch", while "message-tags" does not
    // depend on it and stays.
    EXPECT_EQ(registration.enabledCapabilities(), (std::set<std::string>{"cap-notify", "message-tags"}));
    EXPECT_TRUE(registration.availableCapabilities().contains("labeled-response"));
    EXPECT_FALSE(registration.availableCapabilities().contains("batch"));

    // A new offer is requested without "sasl" and never ends negotiation a second time.
    EXPECT_EQ(feedAll(registration, {"CAP * NEW :batch sasl"}), RegistrationLines{"CAP REQ :batch draft/multiline labeled-response"});
    // The request named the two dependent capabilities again because they had stayed advertised
    // and only "batch" was missing. This ACK enables all three together.
    EXPECT_EQ(feedAll(registration, {"CAP * ACK :batch draft/multiline labeled-response"}), RegistrationLines{});
    EXPECT_TRUE(registration.enabledCapabilities().contains("labeled-response"));
}

// A size of 0 stands for the "+" that closes a payload whose last piece is full. The list must not
// be empty, since the test reads its last element.
struct ChunkCase {
    std::size_t passwordBytes;
    std::vector<std::size_t> pieceSizes;
};

class IRCRegistrationChunkTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(IRCRegistrationChunkTest, CutsTheBase64PayloadInto400CharacterPieces) {
    // The message is NUL, "a", NUL, password: 3 + n bytes, 4/3 of that in Base64.
    const auto& c = GetParam();
    auto chunks = model::SASLCredentials{"a", std::string(c.passwordBytes, 'p')}.plainChunks();
    std::vector<std::size_t> sizes;
    // A piece that is just "+" cannot be confused with data: padded Base64 comes in groups of
    // four, so no data piece is one character long.
    for (const auto& chunk : chunks) sizes.push_back(chunk == "+" ? 0 : chunk.size());
    EXPECT_EQ(sizes, c.pieceSizes);
    if (c.pieceSizes.back() == 0) {
        EXPECT_EQ(chunks.back(), "+");
    }
}

// 294 password bytes make a 297-byte message and 396 characters. 297 make exactly 400, so the
// closing "+" is needed. 300 make 404, cut into 400 and 4, and 597 make 800: two full pieces and
// the "+".
INSTANTIATE_TEST_SUITE_P(Sizes, IRCRegistrationChunkTest,
                         ::testing::Values(ChunkCase{294, {396}}, ChunkCase{297, {400, 0}},
                                         ChunkCase{300, {400, 4}}, ChunkCase{597, {400, 400, 0}}),
                         [](const auto& info) {
                             return "Password" + std::to_string(info.param.passwordBytes) + "Bytes";
                         });

}  // namespace
}  // namespace velkin::irc

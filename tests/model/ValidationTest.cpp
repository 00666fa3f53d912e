/*
 * Pins down the input rules for names, optional texts, connect commands, SASL, endpoints and
 * outgoing messages, together with the exact sentence each refusal gives. Most rules are run as
 * tables: a case struct holds the input and the expected outcome, a parameterized test passes it
 * to one validator, and the instantiation below supplies the rows. Boundary rows come in pairs,
 * the last accepted length and the first refused one. Where input breaks two rules at once, the
 * expected sentence shows which check runs first, so reordering checks in a validator can fail a
 * test here.
 */
#include "core/model/Validation.h"

#include <gtest/gtest.h>

#include "core/model/SASLCredentials.h"
#include "core/model/SendRequest.h"

namespace velkin::model {
namespace {

using Texts = std::vector<std::string>;
using OptionalText = std::optional<std::string>;

// These sentences are compared whole, so a change of wording in a validator has to be made here
// too. They are named because several cases share them or because they tell two failing checks
// apart.
const std::string tooManyCommands = "Save at most 20 connect commands, totaling no more than 10 KiB.";
const std::string badCommandLine =
    "Each connect command must fit one IRC line without control characters or line breaks.";
const std::string badConnectCommand =
    "Use one IRC command per line. Join and part need a channel; msg needs a nickname and message. "
    "Conversation-only commands are unavailable here.";
const std::string saslNeedsTLS = "SASL PLAIN authentication requires a verified TLS connection.";
const std::string saslLengths =
    "Enter an account name of 1–255 bytes and password of 1–1024 bytes, without NUL characters.";
const std::string validationHostSentence = "Enter a hostname or IP address without a scheme or port.";
const std::string validationPortSentence = "Port must be between 1 and 65535.";
const std::string textSentence = "Message must contain text without NUL or line breaks.";

// Gives the description of a failed result, and checks on the way that its status is 400. An
// unexpected success is recorded as a test failure and yields an empty string, since there is no
// error to read then.
template <class T>
std::string sentenceOf(const Result<T>& result) {
    EXPECT_FALSE(result);
    if (result) return "";
    EXPECT_EQ(result.error().status, 400);
    return result.error().description;
}

// Names: a table per validator of texts and whether the rule accepts them.

struct NameCase {
    // Becomes the last part of the generated test's name, so it must be unique within its table
    // and made of characters GoogleTest allows there, without spaces or hyphens.
    const char* name;
    std::string text;
    bool accepted;
};

// GoogleTest finds this through the argument's namespace and uses it to show the parameter in
// failure output; it has to stay in the same namespace as the struct.
void PrintTo(const NameCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ValidationChannelTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ValidationChannelTest, AcceptsOneChannelName) {
    auto status = Validation::channel(GetParam().text);
    EXPECT_EQ(status.has_value(), GetParam().accepted);
    if (!status) {
        EXPECT_EQ(status.error().description,
                  "Use one channel beginning with # or &, up to 50 bytes, without spaces, commas, or colons.");
    }
}

// The limit counts the prefix: "#" and 49 letters make 50 bytes and pass, one letter more fails. A
// prefix alone is not a channel. Letters outside ASCII are fine, while controls, including delete,
// are not.
INSTANTIATE_TEST_SUITE_P(Names, ValidationChannelTest, ::testing::Values(
    NameCase{"PrefixOnly", "#", false}, NameCase{"Ampersand", "&a", true}, NameCase{"Empty", "", false},
    NameCase{"NoPrefix", "a", false}, NameCase{"Length50", "#" + std::string(49, 'c'), true},
    NameCase{"Length51", "#" + std::string(50, 'c'), false}, NameCase{"Space", "#a b", false},
    NameCase{"Comma", "#a,b", false}, NameCase{"Colon", "#a:b", false}, NameCase{"Delete", "#a\x7f", false},
    NameCase{"Tab", "#a\tb", false}, NameCase{"NonASCII", "#café", true}, NameCase{"Punctuation", "##!~[]", true}),
    [](const auto& info) { return info.param.name; });

class ValidationNicknameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ValidationNicknameTest, AcceptsASCIINickname) {
    auto status = Validation::nickname(GetParam().text);
    EXPECT_EQ(status.has_value(), GetParam().accepted);
    if (!status) {
        EXPECT_EQ(status.error().description,
                  "Use an IRC nickname of 1–30 ASCII letters, digits, or nickname punctuation; start with a letter "
                  "or punctuation.");
    }
}

// A digit or hyphen is refused only in first place: "-maya" fails, yet "m-a1`^{|}\\" passes with
// both further in. Unlike in channel names, letters outside ASCII are refused.
INSTANTIATE_TEST_SUITE_P(Names, ValidationNicknameTest, ::testing::Values(
    NameCase{"LeadingDigit", "1maya", false}, NameCase{"LeadingHyphen", "-maya", false},
    NameCase{"Brackets", "[maya]", true}, NameCase{"LeadingUnderscore", "_maya", true}, NameCase{"Empty", "", false},
    NameCase{"Length30", std::string(30, 'm'), true}, NameCase{"Length31", std::string(31, 'm'), false},
    NameCase{"AllPunctuation", "m-a1`^{|}\\", true}, NameCase{"Space", "ma ya", false},
    NameCase{"NonASCII", "maña", false}, NameCase{"Dot", "ma.ya", false}),
    [](const auto& info) { return info.param.name; });

// The looser rule for nicknames: "José" and "1.nick-" pass here though Validation::nickname
// refuses accented letters, dots and a leading digit. Merging the two rules would break one of the
// tables.
class ValidationServerNicknameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ValidationServerNicknameTest, AcceptsWhatServersSend) {
    auto status = Validation::serverNickname(GetParam().text);
    EXPECT_EQ(status.has_value(), GetParam().accepted);
    if (!status) {
        EXPECT_EQ(status.error().description,
                  "Use a nickname up to 128 bytes without spaces, controls, commas, colons, !, or @.");
    }
}

INSTANTIATE_TEST_SUITE_P(Names, ValidationServerNicknameTest, ::testing::Values(
    NameCase{"Length128", std::string(128, 'n'), true}, NameCase{"Length129", std::string(129, 'n'), false},
    NameCase{"Empty", "", false}, NameCase{"Bang", "a!b", false}, NameCase{"At", "a@b", false},
    NameCase{"Comma", "a,b", false}, NameCase{"Colon", "a:b", false}, NameCase{"NonASCII", "José", true},
    NameCase{"DigitDotHyphen", "1.nick-", true}, NameCase{"NoBreakSpace", "a\u00a0b", false},
    NameCase{"ZeroWidthSpace", "a\u200bb", false}, NameCase{"LineSeparator", "a\u2028b", false}),
    [](const auto& info) { return info.param.name; });

// Optional texts: what each validator gives back, or the sentence it fails with.

struct TextCase {
    const char* name;
    OptionalText input;
    // Compared only when the case is accepted; refused rows leave it empty.
    OptionalText output;
    // Defaults to true so that accepted rows can stop after the output; a refused row has to say
    // false.
    bool accepted = true;
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << (c.input ? '"' + *c.input + '"' : "absent"); }

using TextValidator = Result<OptionalText> (*)(const OptionalText&);

// Runs one optional-text validator on one case. The sentence is looked at only for a refused case,
// so callers with an accepted one may pass an empty string.
void expectText(TextValidator validator, const TextCase& c, const std::string& sentence) {
    auto result = validator(c.input);
    // A fatal check, because the branches below read the value or the error according to the
    // result. It leaves only this helper; the calling test goes on with its next line.
    ASSERT_EQ(result.has_value(), c.accepted);
    if (result)
        EXPECT_EQ(*result, c.output);
    else
        EXPECT_EQ(sentenceOf(result), sentence);
}

class ValidationIdentTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ValidationIdentTest, KeepsIdentUntrimmed) {
    expectText(Validation::ident, GetParam(),
               "Use an ident of 1–30 ASCII letters, digits, dots, underscores, or hyphens.");
}

// Empty text becomes absent rather than an error. Nothing is trimmed: " maya" is refused for its
// space, where a real name would lose it and pass.
INSTANTIATE_TEST_SUITE_P(Idents, ValidationIdentTest, ::testing::Values(
    TextCase{"Absent", std::nullopt, std::nullopt}, TextCase{"Empty", "", std::nullopt},
    TextCase{"AllowedPunctuation", "a.b_c-D9", "a.b_c-D9"}, TextCase{"LeadingSpace", " maya", {}, false},
    TextCase{"Length30", std::string(30, 'i'), std::string(30, 'i')},
    TextCase{"Length31", std::string(31, 'i'), {}, false}, TextCase{"At", "ma@ya", {}, false}),
    [](const auto& info) { return info.param.name; });

class ValidationRealNameTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ValidationRealNameTest, TrimsRealName) {
    expectText(Validation::realName, GetParam(),
               "Use a real name up to 200 bytes, without control characters or line breaks.");
}

// Trimming covers the wide space U+3000 too, and text that is blank afterwards becomes absent. A
// tab or line feed at the edge is refused, not trimmed away, and so is the invisible U+200B.
INSTANTIATE_TEST_SUITE_P(RealNames, ValidationRealNameTest, ::testing::Values(
    TextCase{"Absent", std::nullopt, std::nullopt}, TextCase{"Empty", "", std::nullopt},
    TextCase{"Blank", "   ", std::nullopt}, TextCase{"Trimmed", "  Maya Ann \u3000", "Maya Ann"},
    TextCase{"Tab", "\tMaya", {}, false}, TextCase{"LineFeed", "Maya\n", {}, false},
    TextCase{"FormatCharacter", "Maya\u200b", {}, false},
    TextCase{"Length200", std::string(200, 'r'), std::string(200, 'r')},
    // The limit counts the text as given, so spaces that trimming would remove still count.
    TextCase{"Length201BeforeTrimming", " " + std::string(200, 'r'), {}, false}),
    [](const auto& info) { return info.param.name; });

TEST(ValidationDisplayNameTest, UsesItsOwnLimitAndSentence) {
    expectText(Validation::displayName, {.input = std::string(100, 'd'), .output = std::string(100, 'd')}, "");
    expectText(Validation::displayName, {.input = " Home ", .output = "Home"}, "");
    expectText(Validation::displayName, {.input = std::string(101, 'd'), .accepted = false},
               "Use a display name up to 100 bytes, without control characters or line breaks.");
}

class ValidationServerPasswordTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ValidationServerPasswordTest, KeepsPasswordAsGiven) {
    expectText(Validation::serverPassword, GetParam(),
               "Use a server password up to 400 bytes, without control characters or line breaks.");
}

// A password's outer spaces may belong to it, so they stay. The NUL case gives its length, 5,
// because a string built from the bare literal would end at the NUL and test only "pa". A line
// feed would end the IRC line and make "NICK x" a command of its own.
INSTANTIATE_TEST_SUITE_P(Passwords, ValidationServerPasswordTest, ::testing::Values(
    TextCase{"Absent", std::nullopt, std::nullopt}, TextCase{"Empty", "", std::nullopt},
    TextCase{"SpacesKept", " s3cret ", " s3cret "}, TextCase{"Length400", std::string(400, 'p'), std::string(400, 'p')},
    TextCase{"Length401", std::string(401, 'p'), {}, false}, TextCase{"LineFeed", "pass\nNICK x", {}, false},
    TextCase{"NUL", std::string("pa\0ss", 5), {}, false}),
    [](const auto& info) { return info.param.name; });

// Connect commands: the list limits come before any entry is looked at.

struct CommandsCase {
    std::string name;
    std::optional<Texts> input;
    std::optional<Texts> output;
    std::string sentence;  // empty when accepted
};

void PrintTo(const CommandsCase& c, std::ostream* out) { *out << c.name; }

class ValidationConnectCommandsTest : public ::testing::TestWithParam<CommandsCase> {};

TEST_P(ValidationConnectCommandsTest, ChecksListThenEntries) {
    const auto& c = GetParam();
    auto result = Validation::connectCommands(c.input);
    // An empty expected sentence marks an accepted case, so a refused row that forgot its sentence
    // would be tested as accepted.
    if (c.sentence.empty()) {
        ASSERT_TRUE(result) << result.error().description;
        EXPECT_EQ(*result, c.output);
    } else {
        EXPECT_EQ(sentenceOf(result), c.sentence);
    }
}

// The limits count entries as given, before trimming or dropping blanks: 21 empty strings are too
// many. Twenty entries of 513 bytes make 10,260, over the 10,240 of 10 KiB; twenty of 512 make
// exactly 10,240, pass the total and then fail as single lines. An entry of 501 spaces and the 10
// bytes of "/nick maya" is 511 long and passes. One bad entry refuses the whole list, as "/me
// waves" does after a good join.
INSTANTIATE_TEST_SUITE_P(Lists, ValidationConnectCommandsTest, ::testing::Values(
    CommandsCase{"Absent", std::nullopt, std::nullopt, ""},
    CommandsCase{"Empty", Texts{}, std::nullopt, ""},
    CommandsCase{"AllBlank", Texts{"", "   ", " "}, std::nullopt, ""},
    CommandsCase{"TwentyOneBlank", Texts(21, ""), {}, tooManyCommands},
    CommandsCase{"TotalOverLimit", Texts(20, std::string(513, ' ')), {}, tooManyCommands},
    CommandsCase{"TotalAtLimitEntriesTooLong", Texts(20, std::string(512, ' ')), {}, badCommandLine},
    CommandsCase{"EntryOf511Bytes", Texts{std::string(501, ' ') + "/nick maya"}, Texts{"/nick maya"}, ""},
    CommandsCase{"LineFeed", Texts{"/join #a\n"}, {}, badCommandLine},
    CommandsCase{"Tab", Texts{"\t/join #a"}, {}, badCommandLine},
    CommandsCase{"TrimmedAndBlankDropped",
                 Texts{"  /join #a  ", "", "PRIVMSG NickServ :identify x"},
                 Texts{"/join #a", "PRIVMSG NickServ :identify x"}, ""},
    CommandsCase{"ConversationOnly", Texts{"/join #a", "/me waves"}, {}, badConnectCommand},
    CommandsCase{"Register", Texts{"/register maya@example.net pw"}, {}, badConnectCommand},
    CommandsCase{"UnparsableSlashCommand", Texts{"/join #a b c"}, {}, badConnectCommand}),
    [](const auto& info) { return info.param.name; });

// SASL: TLS first, then the lengths.

struct SASLCase {
    std::string name;
    SASLCredentials credentials;
    bool tls;
    bool allowInsecureLoopback;
    std::string host;
    std::string sentence;  // empty when accepted
};

void PrintTo(const SASLCase& c, std::ostream* out) { *out << c.name; }

class ValidationSASLTest : public ::testing::TestWithParam<SASLCase> {};

TEST_P(ValidationSASLTest, RequiresTLSAndLengths) {
    const auto& c = GetParam();
    // Credentials go in by pointer because they are optional; these cases always have them, and
    // the test after the table covers null.
    auto status = Validation::sasl(&c.credentials, c.tls, c.allowInsecureLoopback, c.host);
    if (c.sentence.empty())
        EXPECT_TRUE(status) << status.error().description;
    else
        EXPECT_EQ(sentenceOf(status), c.sentence);
}

const SASLCredentials maya{"maya", "pw"};

INSTANTIATE_TEST_SUITE_P(Credentials, ValidationSASLTest, ::testing::Values(
    SASLCase{"TLS", maya, true, false, "irc.example.net", ""},
    SASLCase{"PlainRefused", maya, false, false, "irc.example.net", saslNeedsTLS},
    SASLCase{"LoopbackNotAllowed", maya, false, false, "127.0.0.1", saslNeedsTLS},
    SASLCase{"LoopbackIPv4", maya, false, true, "127.0.0.1", ""},
    SASLCase{"LoopbackIPv6GoesOnToLengths", {"maya", ""}, false, true, "::1", saslLengths},
    SASLCase{"LocalhostIsNotLoopback", maya, false, true, "localhost", saslNeedsTLS},
    SASLCase{"OtherHostWithLoopbackAllowed", maya, false, true, "10.0.0.1", saslNeedsTLS},
    SASLCase{"Account255", {std::string(255, 'a'), "pw"}, true, false, "h", ""},
    SASLCase{"Account256", {std::string(256, 'a'), "pw"}, true, false, "h", saslLengths},
    SASLCase{"EmptyAccount", {"", "pw"}, true, false, "h", saslLengths},
    SASLCase{"Password1024", {"maya", std::string(1024, 'p')}, true, false, "h", ""},
    SASLCase{"Password1025", {"maya", std::string(1025, 'p')}, true, false, "h", saslLengths},
    SASLCase{"NULInAccount", {std::string("ma\0ya", 5), "pw"}, true, false, "h", saslLengths},
    SASLCase{"NULInPassword", {"maya", std::string("p\0w", 3)}, true, false, "h", saslLengths}),
    [](const auto& info) { return info.param.name; });

// Without credentials there is nothing to protect, so a plain connection to a remote host passes.
TEST(ValidationSASLTest, AbsentCredentialsPassWithoutTLS) {
    EXPECT_TRUE(Validation::sasl(nullptr, false, false, "irc.example.net"));
}

// Endpoint: the flags never change the outcome, so each case runs with all four.

struct EndpointCase {
    const char* name;
    std::string host;
    int port;
    std::string sentence;  // empty when accepted
};

void PrintTo(const EndpointCase& c, std::ostream* out) { *out << c.host << " port " << c.port; }

class ValidationEndpointTest : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(ValidationEndpointTest, ChecksHostThenPort) {
    const auto& c = GetParam();
    // A remote host without TLS is accepted here; demanding TLS is left to the SASL check, which
    // looks at the same two flags.
    for (bool tls : {false, true}) {
        for (bool loopback : {false, true}) {
            auto status = Validation::endpoint(c.host, c.port, tls, loopback);
            if (c.sentence.empty())
                EXPECT_TRUE(status) << status.error().description;
            else
                EXPECT_EQ(sentenceOf(status), c.sentence);
        }
    }
}

// The host is checked first: "bad_host" with port 0 gives the host sentence. The length limit is
// on the whole name, 253 bytes, and a single label may fill it. IPv6 addresses are written bare,
// so "::1" passes and "[::1]" does not. Ports 1 and 65535 are the accepted ends.
INSTANTIATE_TEST_SUITE_P(Endpoints, ValidationEndpointTest, ::testing::Values(
    EndpointCase{"Hostname", "Irc.Example.NET", 6697, ""}, EndpointCase{"IPv6", "2001:db8::1", 6697, ""},
    EndpointCase{"LoopbackPort1", "::1", 1, ""}, EndpointCase{"MappedIPv4Port65535", "::ffff:192.0.2.1", 65535, ""},
    EndpointCase{"IPv4", "192.0.2.1", 6667, ""}, EndpointCase{"LeadingHyphen", "-irc.example", 6697, validationHostSentence},
    EndpointCase{"TrailingHyphen", "irc.example-", 6697, validationHostSentence},
    EndpointCase{"Underscore", "irc_example.net", 6697, validationHostSentence},
    EndpointCase{"Path", "irc.example/x", 6697, validationHostSentence},
    EndpointCase{"Scheme", "ircs://irc.example", 6697, validationHostSentence}, EndpointCase{"EmptyHost", "", 6697, validationHostSentence},
    EndpointCase{"Host253Bytes", std::string(253, 'h'), 6697, ""},
    EndpointCase{"Host254Bytes", std::string(254, 'h'), 6697, validationHostSentence},
    EndpointCase{"BracketedIPv6", "[::1]", 6697, validationHostSentence},
    EndpointCase{"NonASCIIHost", "irc.éxample", 6697, validationHostSentence},
    // A port written into the host is refused: a colon is kept for IPv6 literals.
    EndpointCase{"PortInHostname", "host.example:6697", 6697, validationHostSentence},
    EndpointCase{"PortInIPv4", "192.0.2.1:6697", 6697, validationHostSentence},
    EndpointCase{"Port0", "irc.example", 0, validationPortSentence},
    EndpointCase{"Port65536", "irc.example", 65536, validationPortSentence},
    EndpointCase{"NegativePort", "irc.example", -1, validationPortSentence},
    EndpointCase{"BadHostBeforePort", "bad_host", 0, validationHostSentence}),
    [](const auto& info) { return info.param.name; });

// Message text and the send check.

TEST(ValidationMessageTextTest, RefusesOnlyEmptyNULAndLineBreaks) {
    // The NUL case passes its length, 3, since the literal alone would stop at "a". A lone CR is
    // refused just like a lone LF.
    for (std::string text : {std::string(""), std::string("a\0b", 3), std::string("a\nb"), std::string("a\rb")})
        EXPECT_EQ(sentenceOf(Validation::messageText(text)), textSentence);
    // Control codes that messages use, such as those for actions and colours, must pass, and so
    // must U+2028, which the server nickname rule refuses. The literals are split because a hex
    // escape takes every hex digit after it: "\x034red" would start with the single character
    // 0x34, and the A and C of ACTION would be swallowed the same way.
    for (std::string text : {"a\tb", "\x01" "ACTION waves\x01", "\x03" "4red", "a\u2028b"})
        EXPECT_TRUE(Validation::messageText(text)) << text;
}

// Builds a request with only the fields these tests vary. The conversation stays "#a" even where a
// test passes another target, so the target argument alone decides the framing.
SendRequest sendRequest(std::string clientId, std::string text) {
    SendRequest request;
    request.clientId = std::move(clientId);
    request.conversationId = "#a";
    request.text = std::move(text);
    return request;
}

// Written in upper case so that the first test can see it lowered; the others only need it to be a
// valid UUID.
const std::string clientId = "0F8FAD5B-D9CB-469F-A165-70867728950E";

TEST(ValidationMessageTest, GivesClientIdInLowerCase) {
    auto result = Validation::message(sendRequest(clientId, "hello"), "#a");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "0f8fad5b-d9cb-469f-a165-70867728950e");
}

TEST(ValidationMessageTest, LimitsTheFramedLineTo512Bytes) {
    // "PRIVMSG #chan :" is 15 bytes and CR LF two more.
    const std::string fits(512 - 15 - 2, 'x');
    // 15 bytes of framing, 495 of text and 2 of line end make exactly 512. One more "x" makes 513
    // and is refused. Framed with the request's own "#a" it would be only 510, so this also shows
    // that the target passed in is the one measured.
    EXPECT_TRUE(Validation::message(sendRequest(clientId, fits), "#chan"));
    EXPECT_EQ(sentenceOf(Validation::message(sendRequest(clientId, fits + "x"), "#chan")),
              "Message must fit one IRC line (512 bytes including framing), without NUL or line breaks.");
}

TEST(ValidationMessageTest, ChecksClientIdThenText) {
    // Empty, one digit short, without hyphens, with a "g" that is no hex digit, and in braces:
    // only the plain hyphenated form counts. The text is empty as well, so getting the clientId
    // sentence shows that the id is checked before the text.
    for (std::string id : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd9cb469fa16570867728950e",
                           "0f8fad5b-d9cb-469f-a165-70867728950g", "{0f8fad5b-d9cb-469f-a165-70867728950e}"})
        EXPECT_EQ(sentenceOf(Validation::message(sendRequest(id, ""), "#a")), "clientId must be a UUID.") << id;
    EXPECT_EQ(sentenceOf(Validation::message(sendRequest(clientId, ""), "#a")), textSentence);
    EXPECT_EQ(sentenceOf(Validation::message(sendRequest(clientId, "a\r\nQUIT"), "#a")), textSentence);
}

}  // namespace
}  // namespace velkin::model

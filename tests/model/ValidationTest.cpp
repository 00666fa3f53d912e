#include "core/model/Validation.h"

#include <gtest/gtest.h>

#include "core/model/SASLCredentials.h"
#include "core/model/SendRequest.h"

namespace velkin::model {
namespace {

using Texts = std::vector<std::string>;
using OptionalText = std::optional<std::string>;

const std::string tooManyCommands = "Save at most 20 connect commands, totaling no more than 10 KiB.";
const std::string badCommandLine =
    "Each connect command must fit one IRC line without control characters or line breaks.";
const std::string badConnectCommand =
    "Use one IRC command per line. Join and part need a channel; msg needs a nickname and message. "
    "Conversation-only commands are unavailable here.";
const std::string saslNeedsTLS = "SASL PLAIN authentication requires a verified TLS connection.";
const std::string saslLengths =
    "Enter an account name of 1–255 bytes and password of 1–1024 bytes, without NUL characters.";
const std::string hostSentence = "Enter a hostname or IP address without a scheme or port.";
const std::string portSentence = "Port must be between 1 and 65535.";
const std::string textSentence = "Message must contain text without NUL or line breaks.";

template <class T>
std::string sentenceOf(const Result<T>& result) {
    EXPECT_FALSE(result);
    if (result) return "";
    EXPECT_EQ(result.error().status, 400);
    return result.error().description;
}

// Names: a table per validator of texts and whether the rule accepts them.

struct NameCase {
    std::string text;
    bool accepted;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class ValidationChannelTest : public testing::TestWithParam<NameCase> {};

TEST_P(ValidationChannelTest, AcceptsOneChannelName) {
    auto status = Validation::channel(GetParam().text);
    EXPECT_EQ(status.has_value(), GetParam().accepted);
    if (!status) {
        EXPECT_EQ(status.error().description,
                  "Use one channel beginning with # or &, up to 50 bytes, without spaces, commas, or colons.");
    }
}

INSTANTIATE_TEST_SUITE_P(Names, ValidationChannelTest, testing::Values(
    NameCase{"#", false}, NameCase{"&a", true}, NameCase{"", false}, NameCase{"a", false},
    NameCase{"#" + std::string(49, 'c'), true}, NameCase{"#" + std::string(50, 'c'), false},
    NameCase{"#a b", false}, NameCase{"#a,b", false}, NameCase{"#a:b", false}, NameCase{"#a\x7f", false},
    NameCase{"#a\tb", false}, NameCase{"#café", true}, NameCase{"##!~[]", true}));

class ValidationNicknameTest : public testing::TestWithParam<NameCase> {};

TEST_P(ValidationNicknameTest, AcceptsASCIINickname) {
    auto status = Validation::nickname(GetParam().text);
    EXPECT_EQ(status.has_value(), GetParam().accepted);
    if (!status) {
        EXPECT_EQ(status.error().description,
                  "Use an IRC nickname of 1–30 ASCII letters, digits, or nickname punctuation; start with a letter "
                  "or punctuation.");
    }
}

INSTANTIATE_TEST_SUITE_P(Names, ValidationNicknameTest, testing::Values(
    NameCase{"1maya", false}, NameCase{"-maya", false}, NameCase{"[maya]", true}, NameCase{"_maya", true},
    NameCase{"", false}, NameCase{std::string(30, 'm'), true}, NameCase{std::string(31, 'm'), false},
    NameCase{"m-a1`^{|}\\", true}, NameCase{"ma ya", false}, NameCase{"maña", false}, NameCase{"ma.ya", false}));

class ValidationServerNicknameTest : public testing::TestWithParam<NameCase> {};

TEST_P(ValidationServerNicknameTest, AcceptsWhatServersSend) {
    auto status = Validation::serverNickname(GetParam().text);
    EXPECT_EQ(status.has_value(), GetParam().accepted);
    if (!status) {
        EXPECT_EQ(status.error().description,
                  "Use a nickname up to 128 bytes without spaces, controls, commas, colons, !, or @.");
    }
}

INSTANTIATE_TEST_SUITE_P(Names, ValidationServerNicknameTest, testing::Values(
    NameCase{std::string(128, 'n'), true}, NameCase{std::string(129, 'n'), false}, NameCase{"", false},
    NameCase{"a!b", false}, NameCase{"a@b", false}, NameCase{"a,b", false}, NameCase{"a:b", false},
    NameCase{"José", true}, NameCase{"1.nick-", true}, NameCase{"a\u00a0b", false}, NameCase{"a\u200bb", false},
    NameCase{"a\u2028b", false}));

// Optional texts: what each validator gives back, or the sentence it fails with.

struct TextCase {
    OptionalText input;
    OptionalText output;
    bool accepted = true;
};

void PrintTo(const TextCase& c, std::ostream* out) { *out << (c.input ? '"' + *c.input + '"' : "absent"); }

using TextValidator = Result<OptionalText> (*)(const OptionalText&);

void expectText(TextValidator validator, const TextCase& c, const std::string& sentence) {
    auto result = validator(c.input);
    ASSERT_EQ(result.has_value(), c.accepted);
    if (result)
        EXPECT_EQ(*result, c.output);
    else
        EXPECT_EQ(sentenceOf(result), sentence);
}

class ValidationIdentTest : public testing::TestWithParam<TextCase> {};

TEST_P(ValidationIdentTest, KeepsIdentUntrimmed) {
    expectText(Validation::ident, GetParam(),
               "Use an ident of 1–30 ASCII letters, digits, dots, underscores, or hyphens.");
}

INSTANTIATE_TEST_SUITE_P(Idents, ValidationIdentTest, testing::Values(
    TextCase{std::nullopt, std::nullopt}, TextCase{"", std::nullopt}, TextCase{"a.b_c-D9", "a.b_c-D9"},
    TextCase{" maya", {}, false}, TextCase{std::string(30, 'i'), std::string(30, 'i')},
    TextCase{std::string(31, 'i'), {}, false}, TextCase{"ma@ya", {}, false}));

class ValidationRealNameTest : public testing::TestWithParam<TextCase> {};

TEST_P(ValidationRealNameTest, TrimsRealName) {
    expectText(Validation::realName, GetParam(),
               "Use a real name up to 200 bytes, without control characters or line breaks.");
}

INSTANTIATE_TEST_SUITE_P(RealNames, ValidationRealNameTest, testing::Values(
    TextCase{std::nullopt, std::nullopt}, TextCase{"", std::nullopt}, TextCase{"   ", std::nullopt},
    TextCase{"  Maya Ann \u3000", "Maya Ann"}, TextCase{"\tMaya", {}, false}, TextCase{"Maya\n", {}, false},
    TextCase{"Maya\u200b", {}, false}, TextCase{std::string(200, 'r'), std::string(200, 'r')},
    // The limit counts the text as given, so spaces that trimming would remove still count.
    TextCase{" " + std::string(200, 'r'), {}, false}));

TEST(ValidationDisplayNameTest, UsesItsOwnLimitAndSentence) {
    expectText(Validation::displayName, {std::string(100, 'd'), std::string(100, 'd')}, "");
    expectText(Validation::displayName, {" Home ", "Home"}, "");
    expectText(Validation::displayName, {std::string(101, 'd'), {}, false},
               "Use a display name up to 100 bytes, without control characters or line breaks.");
}

class ValidationServerPasswordTest : public testing::TestWithParam<TextCase> {};

TEST_P(ValidationServerPasswordTest, KeepsPasswordAsGiven) {
    expectText(Validation::serverPassword, GetParam(),
               "Use a server password up to 400 bytes, without control characters or line breaks.");
}

INSTANTIATE_TEST_SUITE_P(Passwords, ValidationServerPasswordTest, testing::Values(
    TextCase{std::nullopt, std::nullopt}, TextCase{"", std::nullopt}, TextCase{" s3cret ", " s3cret "},
    TextCase{std::string(400, 'p'), std::string(400, 'p')}, TextCase{std::string(401, 'p'), {}, false},
    TextCase{"pass\nNICK x", {}, false}, TextCase{std::string("pa\0ss", 5), {}, false}));

// Connect commands: the list limits come before any entry is looked at.

struct CommandsCase {
    std::string name;
    std::optional<Texts> input;
    std::optional<Texts> output;
    std::string sentence;  // empty when accepted
};

void PrintTo(const CommandsCase& c, std::ostream* out) { *out << c.name; }

class ValidationConnectCommandsTest : public testing::TestWithParam<CommandsCase> {};

TEST_P(ValidationConnectCommandsTest, ChecksListThenEntries) {
    const auto& c = GetParam();
    auto result = Validation::connectCommands(c.input);
    if (c.sentence.empty()) {
        ASSERT_TRUE(result) << result.error().description;
        EXPECT_EQ(*result, c.output);
    } else {
        EXPECT_EQ(sentenceOf(result), c.sentence);
    }
}

INSTANTIATE_TEST_SUITE_P(Lists, ValidationConnectCommandsTest, testing::Values(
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

class ValidationSASLTest : public testing::TestWithParam<SASLCase> {};

TEST_P(ValidationSASLTest, RequiresTLSAndLengths) {
    const auto& c = GetParam();
    auto status = Validation::sasl(&c.credentials, c.tls, c.allowInsecureLoopback, c.host);
    if (c.sentence.empty())
        EXPECT_TRUE(status) << status.error().description;
    else
        EXPECT_EQ(sentenceOf(status), c.sentence);
}

const SASLCredentials maya{"maya", "pw"};

INSTANTIATE_TEST_SUITE_P(Credentials, ValidationSASLTest, testing::Values(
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

TEST(ValidationSASLTest, AbsentCredentialsPassWithoutTLS) {
    EXPECT_TRUE(Validation::sasl(nullptr, false, false, "irc.example.net"));
}

// Endpoint: the flags never change the outcome, so each case runs with all four.

struct EndpointCase {
    std::string host;
    int port;
    std::string sentence;  // empty when accepted
};

void PrintTo(const EndpointCase& c, std::ostream* out) { *out << c.host << " port " << c.port; }

class ValidationEndpointTest : public testing::TestWithParam<EndpointCase> {};

TEST_P(ValidationEndpointTest, ChecksHostThenPort) {
    const auto& c = GetParam();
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

INSTANTIATE_TEST_SUITE_P(Endpoints, ValidationEndpointTest, testing::Values(
    EndpointCase{"Irc.Example.NET", 6697, ""}, EndpointCase{"2001:db8::1", 6697, ""},
    EndpointCase{"::1", 1, ""}, EndpointCase{"::ffff:192.0.2.1", 65535, ""}, EndpointCase{"192.0.2.1", 6667, ""},
    EndpointCase{"-irc.example", 6697, hostSentence}, EndpointCase{"irc.example-", 6697, hostSentence},
    EndpointCase{"irc_example.net", 6697, hostSentence}, EndpointCase{"irc.example/x", 6697, hostSentence},
    EndpointCase{"ircs://irc.example", 6697, hostSentence}, EndpointCase{"", 6697, hostSentence},
    EndpointCase{std::string(253, 'h'), 6697, ""}, EndpointCase{std::string(254, 'h'), 6697, hostSentence},
    EndpointCase{"[::1]", 6697, hostSentence}, EndpointCase{"irc.éxample", 6697, hostSentence},
    // A port written into the host is refused: a colon is kept for IPv6 literals.
    EndpointCase{"host.example:6697", 6697, hostSentence}, EndpointCase{"192.0.2.1:6697", 6697, hostSentence},
    EndpointCase{"irc.example", 0, portSentence}, EndpointCase{"irc.example", 65536, portSentence},
    EndpointCase{"irc.example", -1, portSentence}, EndpointCase{"bad_host", 0, hostSentence}));

// Message text and the send check.

TEST(ValidationMessageTextTest, RefusesOnlyEmptyNULAndLineBreaks) {
    for (std::string text : {std::string(""), std::string("a\0b", 3), std::string("a\nb"), std::string("a\rb")})
        EXPECT_EQ(sentenceOf(Validation::messageText(text)), textSentence);
    for (std::string text : {"a\tb", "\x01" "ACTION waves\x01", "\x03" "4red", "a\u2028b"})
        EXPECT_TRUE(Validation::messageText(text)) << text;
}

SendRequest sendRequest(std::string clientId, std::string text) {
    SendRequest request;
    request.clientId = std::move(clientId);
    request.conversationId = "#a";
    request.text = std::move(text);
    return request;
}

const std::string clientId = "0F8FAD5B-D9CB-469F-A165-70867728950E";

TEST(ValidationMessageTest, GivesClientIdInLowerCase) {
    auto result = Validation::message(sendRequest(clientId, "hello"), "#a");
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "0f8fad5b-d9cb-469f-a165-70867728950e");
}

TEST(ValidationMessageTest, LimitsTheFramedLineTo512Bytes) {
    // "PRIVMSG #chan :" is 15 bytes and CR LF two more.
    const std::string fits(512 - 15 - 2, 'x');
    EXPECT_TRUE(Validation::message(sendRequest(clientId, fits), "#chan"));
    EXPECT_EQ(sentenceOf(Validation::message(sendRequest(clientId, fits + "x"), "#chan")),
              "Message must fit one IRC line (512 bytes including framing), without NUL or line breaks.");
}

TEST(ValidationMessageTest, ChecksClientIdThenText) {
    for (std::string id : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd9cb469fa16570867728950e",
                           "0f8fad5b-d9cb-469f-a165-70867728950g", "{0f8fad5b-d9cb-469f-a165-70867728950e}"})
        EXPECT_EQ(sentenceOf(Validation::message(sendRequest(id, ""), "#a")), "clientId must be a UUID.") << id;
    EXPECT_EQ(sentenceOf(Validation::message(sendRequest(clientId, ""), "#a")), textSentence);
    EXPECT_EQ(sentenceOf(Validation::message(sendRequest(clientId, "a\r\nQUIT"), "#a")), textSentence);
}

}  // namespace
}  // namespace velkin::model

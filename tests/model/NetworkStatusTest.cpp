/*
 * Checks three jobs of NetworkStatus: turning a parsed server line into a sender and text or into
 * nothing, taking composed text such as "001: Welcome" apart again for presentation, and replacing
 * passwords with [redacted]. Many cases are table rows fed to parameterized tests, so a new case
 * is often just one more row. Redaction is tested both for a single services message and for text
 * searched for the secrets of a NetworkConfiguration. The last test fixes how SASL credentials are
 * cut into chunks, which some redaction rows rely on.
 */
#include "core/model/NetworkStatus.h"

#include <cctype>

#include <gtest/gtest.h>

#include "core/irc/IRCRegistration.h"
#include "core/model/NetworkConfiguration.h"
#include "core/platform/Crypto.h"

using namespace velkin;
using namespace velkin::model;
using model::IRCCaseMapping;

// Server lines

struct ServerLineCase {
    // Goes into the gtest name, so it may hold only letters, digits and underscores and must be
    // unique within one instantiation. NoText can appear in two of them because their prefixes
    // differ.
    const char* name;
    std::string_view line;
    std::string nickname = "maya";
    bool registered = true;
    // Lets a prefix without a dot count as the server: the ":hub" row expects a status line
    // because HUB is given here. {} in a row leaves it unset.
    std::optional<std::string> registeredServer;
    std::optional<NetworkStatus::Line> expected;
};

class NetworkStatusServerMessageTest : public ::testing::TestWithParam<ServerLineCase> {};

TEST_P(NetworkStatusServerMessageTest, DecidesTheStatusLine) {
    const auto& c = GetParam();
    auto line = model::IRCMessage::parse(c.line);
    ASSERT_TRUE(line) << c.line;
    auto status = NetworkStatus::serverMessage(*line, c.nickname, IRCCaseMapping::rfc1459, "irc.example.net",
                                               c.registered, c.registeredServer);
    EXPECT_EQ(status, c.expected) << c.line;
}

namespace {
NetworkStatus::Line shown(std::string sender, std::string text) { return {std::move(sender), std::move(text)}; }
struct ServicesCase {
    const char* name;
    std::string target;
    std::string text;
    std::string shown;
};

class NetworkStatusServicesTest : public ::testing::TestWithParam<ServicesCase> {};

TEST_P(NetworkStatusServicesTest, HidesTheAuthenticationPasswordOfServicesMessages) {
    const auto& c = GetParam();
    EXPECT_EQ(NetworkStatus::redactedServicesMessage(c.target, c.text), c.shown);
}

// Which word is hidden depends on the verb, matched without regard to case. A lone word after
// IDENTIFY is the password; with two words only the second is, so "identify maya hunter22" keeps
// maya. For GROUP, DROP and GHOST a lone word is a name and stays. REGISTER hides its first word
// and leaves the mail address, SETPASS hides the third and leaves the key, and PASSWD hides all
// three. The target is checked too, so an IDENTIFY text sent to maya is untouched.
INSTANTIATE_TEST_SUITE_P(
    Messages, NetworkStatusServicesTest,
    ::testing::Values(ServicesCase{"NickServIdentify", "NickServ", "IDENTIFY hunter22", "IDENTIFY [redacted]"},
                    ServicesCase{"LowerCaseWithAccount", "nickserv", "identify maya hunter22",
                                 "identify maya [redacted]"},
                    ServicesCase{"UpperCaseRegister", "NICKSERV", "REGISTER hunter22 maya@example.net",
                                 "REGISTER [redacted] maya@example.net"},
                    ServicesCase{"SetPassword", "NickServ", "SET PASSWORD hunter22", "SET PASSWORD [redacted]"},
                    ServicesCase{"ChanServGhost", "ChanServ", "GHOST maya hunter22", "GHOST maya [redacted]"},
                    ServicesCase{"AuthServAuth", "AuthServ", "AUTH maya hunter22", "AUTH maya [redacted]"},
                    ServicesCase{"Regain", "NickServ", "REGAIN maya hunter22", "REGAIN maya [redacted]"},
                    ServicesCase{"IdentifyAlias", "NickServ", "id hunter22", "id [redacted]"},
                    ServicesCase{"GroupWithPassword", "NickServ", "GROUP maya hunter22", "GROUP maya [redacted]"},
                    ServicesCase{"GroupWithoutPassword", "NickServ", "GROUP maya", "GROUP maya"},
                    ServicesCase{"DropWithPassword", "NickServ", "DROP maya hunter22", "DROP maya [redacted]"},
                    ServicesCase{"DropChannelKeepsItsName", "ChanServ", "DROP #maya", "DROP #maya"},
                    ServicesCase{"GhostWithoutPasswordKeepsTheName", "NickServ", "GHOST maya", "GHOST maya"},
                    ServicesCase{"SetPassWithKey", "NickServ", "SETPASS maya k3y hunter22",
                                 "SETPASS maya k3y [redacted]"},
                    ServicesCase{"PasswdOldAndNew", "NickServ", "PASSWD oldpass22 newpass22 newpass22",
                                 "PASSWD [redacted] [redacted] [redacted]"},
                    ServicesCase{"NoSecret", "NickServ", "INFO maya", "INFO maya"},
                    ServicesCase{"IdentifyWithoutPassword", "NickServ", "IDENTIFY", "IDENTIFY"},
                    ServicesCase{"NotAService", "maya", "IDENTIFY hunter22", "IDENTIFY hunter22"}),
    [](const auto& info) { return info.param.name; });

TEST(NetworkStatusPasswordsSetTest, OnlyPasswordsThatAServicesBotMayQuoteBackAreKept) {
    struct Case {
        std::string line;
        std::vector<std::string> secrets;
    };
    // The lines come in raw form, with PRIVMSG or NOTICE and a services target, and in alias form,
    // with NS or NICKSERV as the command. Order and repeats count, so PASSWD expects three
    // entries. IDENTIFY gives nothing here although redactedServicesMessage hides its argument, so
    // the two functions cannot treat verbs alike.
    const Case cases[] = {
        {"PRIVMSG NickServ :SET PASSWORD newpw22", {"newpw22"}},
        {"NOTICE nickserv :REGISTER regpw maya@example.net", {"regpw"}},
        {"NS PASSWD oldpw newpw newpw", {"oldpw", "newpw", "newpw"}},
        {"NICKSERV SETPASS maya k3y newpw", {"newpw"}},
        // Logging in sets nothing, and the word after IDENTIFY may be an account name.
        {"PRIVMSG NickServ :IDENTIFY maya", {}},
        {"OPER admin operpw", {}},
        // An ordinary message only looks like a services command.
        {"PRIVMSG maya :register me please", {}},
        {"REGISTER * maya@example.net regpw", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(NetworkStatus::typedLinePasswordsSet(c.line), c.secrets) << c.line;
    EXPECT_EQ(NetworkStatus::servicePasswordsSet("NickServ", "SET PASSWORD newpw22"), std::vector<std::string>{"newpw22"});
    EXPECT_TRUE(NetworkStatus::servicePasswordsSet("maya", "SET PASSWORD newpw22").empty());
}

}  // namespace

// The first parameter must be the user's own nickname or "*". It is compared under rfc1459
// folding, where { and } match [ and ], so MAYA{1} equals maya[1]. 461 and 464 are dropped while
// registered is false. A 461 about NICK and a 421 about CAP or AUTHENTICATE are dropped even after
// that, whatever their letter case. 464 and 462 show fixed wording in place of the server's text.
// An empty 372 is kept, so blank lines in the message of the day survive, while a 251 without text
// gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Numerics, NetworkStatusServerMessageTest,
    ::testing::Values(
        ServerLineCase{"Welcome", ":srv 001 Maya :Welcome to the network", "maya", false, {},
                       shown("srv", "001: Welcome to the network")},
        ServerLineCase{"WelcomeToOtherNick", ":srv 001 other :Welcome", "maya", false, {}, std::nullopt},
        ServerLineCase{"StarTarget", ":srv 251 * :There are 3 users", "maya", true, {},
                       shown("srv", "251: There are 3 users")},
        ServerLineCase{"FoldedTarget", ":srv 251 MAYA{1} :folded", "maya[1]", true, {}, shown("srv", "251: folded")},
        ServerLineCase{"NoPrefix", "251 maya :no prefix", "maya", true, {}, shown("irc.example.net", "251: no prefix")},
        ServerLineCase{"ISupportHidden", ":srv 005 maya CHANTYPES=# :are supported", "maya", true, {}, std::nullopt},
        ServerLineCase{"NamesHidden", ":srv 353 maya = #a :maya bob", "maya", true, {}, std::nullopt},
        ServerLineCase{"PasswordIncorrectWhileRegistering", ":srv 464 maya :Password incorrect", "maya", false, {},
                       std::nullopt},
        ServerLineCase{"PasswordIncorrect", ":srv 464 maya :Password incorrect", "maya", true, {},
                       shown("srv", "464: Authentication failed.")},
        ServerLineCase{"AlreadyRegistered", ":srv 462 maya :You may not reregister", "maya", true, {},
                       shown("srv", "462: Already registered.")},
        ServerLineCase{"NotEnoughParameters", ":srv 461 maya JOIN :Not enough parameters", "maya", true, {},
                       shown("srv", "461: JOIN Not enough parameters")},
        ServerLineCase{"NotEnoughParametersWhileRegistering", ":srv 461 maya JOIN :Not enough parameters", "maya",
                       false, {}, std::nullopt},
        ServerLineCase{"NotEnoughParametersForNick", ":srv 461 maya nick :Not enough parameters", "maya", true, {},
                       std::nullopt},
        ServerLineCase{"UnknownAuthenticate", ":srv 421 maya AUTHENTICATE :Unknown command", "maya", true, {},
                       std::nullopt},
        ServerLineCase{"UnknownCap", ":srv 421 maya cap :Unknown command", "maya", true, {}, std::nullopt},
        ServerLineCase{"UnknownCommand", ":srv 421 maya FOO :Unknown command", "maya", true, {},
                       shown("srv", "421: FOO Unknown command")},
        ServerLineCase{"EmptyMOTDLine", ":srv 372 maya :", "maya", true, {}, shown("srv", "372: ")},
        ServerLineCase{"MOTDStartHidden", ":srv 375 maya :", "maya", true, {}, std::nullopt},
        ServerLineCase{"NoText", ":srv 251 maya", "maya", true, {}, std::nullopt},
        ServerLineCase{"UserPrefix", ":a!b@c 001 maya :hi", "maya", true, {}, std::nullopt},
        ServerLineCase{"NotANumeric", ":srv PRIVMSG maya :hi", "maya", true, {}, std::nullopt},
        ServerLineCase{"FourDigitNumeric", ":srv 0012 maya :hi", "maya", true, {}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// A FAIL can show its code instead of the description: INVALID_PASSWORD becomes "invalid
// password.", so the server's sentence quoting hunter2 does not reach the status. MESSAGE_ERROR on
// a WARN shows the description after the command name and leaves out the context parameter #a. The
// last row has a command and a text but no code between them, and gives nothing.
INSTANTIATE_TEST_SUITE_P(
    StandardReplies, NetworkStatusServerMessageTest,
    ::testing::Values(
        ServerLineCase{"FailAccountExists", ":srv FAIL REGISTER ACCOUNT_EXISTS maya :Account already exists", "maya",
                       true, {}, shown("srv", "REGISTER: account exists.")},
        ServerLineCase{"FailInvalidPassword", ":srv FAIL PASS INVALID_PASSWORD :Your password hunter2 is wrong", "maya",
                       true, {}, shown("srv", "PASS: invalid password.")},
        ServerLineCase{"WarnWithDescription", ":srv WARN CHATHISTORY MESSAGE_ERROR #a :Messages could not be retrieved",
                       "maya", true, {}, shown("srv", "CHATHISTORY: Messages could not be retrieved")},
        ServerLineCase{"FailTooFewParameters", ":srv FAIL REGISTER :too few", "maya", true, {}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// In these rows a prefix with a dot passes as a server, and one without passes only when it
// matches the registered server, ignoring case. NickServ does neither, so it is taken for a user,
// as is nick!u@h. An accepted prefix is shown as received: IRC.Example.NET keeps its capitals.
// Without a prefix the sender falls back to the host. CTCP replies, which are wrapped in \x01, and
// empty texts are dropped even when the prefix would pass.
INSTANTIATE_TEST_SUITE_P(
    Notices, NetworkStatusServerMessageTest,
    ::testing::Values(
        ServerLineCase{"NoPrefixDuringRegistration", "NOTICE * :*** Looking up your hostname", "maya", false, {},
                       shown("irc.example.net", "*** Looking up your hostname")},
        ServerLineCase{"ServerPrefix", ":IRC.Example.NET NOTICE maya :hello", "maya", true, {},
                       shown("IRC.Example.NET", "hello")},
        ServerLineCase{"ServicesServer", ":services.example.net NOTICE maya :hi", "maya", true, {},
                       shown("services.example.net", "hi")},
        ServerLineCase{"RegisteredServerFolded", ":hub NOTICE maya :from the hub", "maya", true, "HUB",
                       shown("hub", "from the hub")},
        ServerLineCase{"ServiceNickname", ":NickServ NOTICE maya :a user, not the server", "maya", true, {},
                       std::nullopt},
        ServerLineCase{"UserNotice", ":nick!u@h NOTICE maya :hi", "maya", true, {}, std::nullopt},
        ServerLineCase{"CTCPReply", ":srv.example NOTICE maya :\x01VERSION x\x01", "maya", true, {}, std::nullopt},
        ServerLineCase{"EmptyText", ":srv.example NOTICE maya :", "maya", true, {}, std::nullopt},
        ServerLineCase{"NoText", ":srv.example NOTICE maya", "maya", true, {}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Presentation

TEST(NetworkStatusTest, PresentsMessageOfTheDayPreformatted) {
    // The seven characters "372: - " are cut off while the double spaces stay. Such text is often
    // laid out in columns, which only hold if the layout is marked preformatted.
    auto formatting = NetworkStatus::presentation("372: - Welcome  to  the  network");
    ASSERT_TRUE(formatting);
    EXPECT_EQ(formatting->plainText, "Welcome  to  the  network");
    EXPECT_EQ(formatting->layout, MessageFormatting::Layout::preformatted);
}

TEST(NetworkStatusTest, PresentsRecognisedRepliesWithoutPrefixOrCode) {
    auto composed = NetworkStatus::presentation("IRC 433: Nickname is already in use.");
    ASSERT_TRUE(composed);
    EXPECT_EQ(composed->plainText, "Nickname is already in use.");
    EXPECT_FALSE(composed->layout);

    // A composed 372 text is not taken for a message-of-the-day line.
    auto composedMotd = NetworkStatus::presentation("IRC 372: - x");
    ASSERT_TRUE(composedMotd);
    EXPECT_EQ(composedMotd->plainText, "- x");

    // \x02 is the IRC bold toggle, so it has to disappear from plainText.
    auto bold = NetworkStatus::presentation("001: \x02Welcome\x02");
    ASSERT_TRUE(bold);
    EXPECT_EQ(bold->plainText, "Welcome");
}

TEST(NetworkStatusTest, PresentsNothingForOtherTexts) {
    // The near misses fix the pattern: three digits, then a colon and a space. "001:x" lacks the
    // space, "01: x" a digit. "005: CHANTYPES=#" has the right shape and is still refused, in line
    // with serverMessage, which drops 005.
    for (auto text : {"042: abc", "005: CHANTYPES=#", "hello", "001:x", "01: x", "IRC x", "IRC 42: x", ""})
        EXPECT_FALSE(NetworkStatus::presentation(text)) << text;
}

// Redaction

namespace {

struct RedactionCase {
    std::string name;
    NetworkConfiguration config;
    std::string text;
    std::string expected;
};

// This and the next three builders set one source of secrets each and leave the rest of the
// configuration at its defaults, so a failing row points to its source.
NetworkConfiguration withCommands(std::vector<std::string> commands) {
    NetworkConfiguration config;
    config.connectCommands = std::move(commands);
    return config;
}

NetworkConfiguration withPassword(std::string password) {
    NetworkConfiguration config;
    config.serverPassword = std::move(password);
    return config;
}

NetworkConfiguration withKeys(std::vector<std::string> keys) {
    NetworkConfiguration config;
    for (auto& key : keys) config.channels.push_back({"c", "#c", true, std::move(key)});
    // A channel without a key is added every time, so these rows also check that an unset key is
    // passed over.
    config.channels.push_back({"d", "#d", true, std::nullopt});
    return config;
}

NetworkConfiguration withSASL(std::string username, std::string password) {
    NetworkConfiguration config;
    config.sasl = model::SASLCredentials{std::move(username), std::move(password)};
    return config;
}

// Builds the SASL PLAIN message independently of plainChunks(): an empty authorization identity,
// NUL, username, NUL, password, then base64. Comparing the two catches an error in either.
std::string plainMessage(std::string_view username, std::string_view password) {
    std::string message;
    // Appended as a char, because the string literal "\0" would be read as empty and add nothing.
    message += '\0';
    message += username;
    message += '\0';
    message += password;
    return platform::base64Encode(message);
}

std::vector<RedactionCase> redactionCases() {
    const std::string longPassword(400, 'p');
    // 406 bytes (two NULs, 4 for maya, 400 for the password) encode to 544 characters, which makes
    // two chunks of 400 and 144. The table row using at(1) needs the second one.
    const auto longChunks = model::SASLCredentials{"maya", longPassword}.plainChunks();
    // In the identify rows a command quoted whole turns into one marker, with or without its
    // slash, and the password is also hidden where it stands alone. Names are left readable: GHOST
    // maya without a password must not hide maya, or every mention of that nickname would vanish.
    // The SASL rows cover the password, the full base64 message and a single chunk of it. A lone
    // "+" chunk is exempt, since treating it as a secret would blank every plus sign.
    return {
        {"server password", withPassword("s3cret"), "PASS s3cret refused; s3cret again", "PASS [redacted] refused; [redacted] again"},
        {"server password with spaces", withPassword(" two words "), "sent ' two words '", "sent '[redacted]'"},
        {"channel key", withKeys({"sesame"}), "Cannot join #c (sesame)", "Cannot join #c ([redacted])"},
        {"sasl password, account visible", withSASL("maya", "hunter2"), "maya failed with hunter2",
         "maya failed with [redacted]"},
        {"sasl plain message", withSASL("maya", "hunter2"), "AUTHENTICATE " + plainMessage("maya", "hunter2"),
         "AUTHENTICATE [redacted]"},
        {"sasl plain chunk", withSASL("maya", longPassword), "AUTHENTICATE " + longChunks.at(1),
         "AUTHENTICATE [redacted]"},
        {"sasl lone plus is no secret", withSASL("m", std::string(296, 'q')), "AUTHENTICATE +", "AUTHENTICATE +"},
        {"identify without slash", withCommands({"msg NickServ IDENTIFY maya idpw"}),
         "Connect command msg NickServ IDENTIFY maya idpw failed; idpw", "Connect command [redacted] failed; [redacted]"},
        {"identify with slash", withCommands({"/msg NickServ identify idpw"}),
         "ran /msg NickServ identify idpw and msg NickServ identify idpw", "ran [redacted] and [redacted]"},
        {"login", withCommands({"/msg NickServ LOGIN maya loginpw"}), "x loginpw", "x [redacted]"},
        {"auth", withCommands({"/msg Q AUTH maya authpw"}), "x authpw", "x [redacted]"},
        {"register", withCommands({"/msg NickServ REGISTER regpw maya@example.net"}), "regpw maya@example.net",
         "[redacted] maya@example.net"},
        {"ghost", withCommands({"/msg NickServ GHOST maya ghostpw"}), "GHOST maya ghostpw", "GHOST maya [redacted]"},
        {"ghost without password hides no nickname", withCommands({"/msg NickServ GHOST maya"}), "maya joined",
         "maya joined"},
        {"recover", withCommands({"/msg NickServ RECOVER maya recoverpw"}), "recoverpw", "[redacted]"},
        {"release", withCommands({"/msg NickServ release maya releasepw"}), "releasepw", "[redacted]"},
        {"set password", withCommands({"/msg NickServ SET PASSWORD newpw"}), "SET PASSWORD newpw",
         "SET PASSWORD [redacted]"},
        {"regain", withCommands({"/msg NickServ REGAIN maya regainpw"}), "x regainpw", "x [redacted]"},
        {"passwd hides old and new", withCommands({"NS PASSWD oldpw newpw newpw"}), "from oldpw to newpw",
         "from [redacted] to [redacted]"},
        {"set other setting", withCommands({"/msg NickServ SET EMAIL a@b"}), "SET EMAIL a@b", "SET EMAIL a@b"},
        {"ns alias", withCommands({"NS IDENTIFY nspw"}), "Unknown command NS IDENTIFY nspw",
         "Unknown command [redacted]"},
        {"nickserv alias set password", withCommands({"/NICKSERV SET PASSWORD nspw2"}), "x nspw2", "x [redacted]"},
        {"raw privmsg", withCommands({"PRIVMSG NickServ :IDENTIFY privpw"}), "x privpw", "x [redacted]"},
        {"raw notice to anyone", withCommands({"NOTICE someone :identify noticepw"}), "x noticepw", "x [redacted]"},
        {"raw pass", withCommands({"PASS rawpass"}), "PASS rawpass", "[redacted]"},
        {"raw authenticate", withCommands({"/AUTHENTICATE authblob"}), "got authblob", "got [redacted]"},
        {"raw webirc", withCommands({"WEBIRC webpw gateway host 192.0.2.1"}), "webpw gateway", "[redacted] gateway"},
        {"raw oper keeps the name", withCommands({"OPER admin operpw"}), "admin operpw", "admin [redacted]"},
        {"join key", withCommands({"/join #secret chankey"}), "#secret chankey", "#secret [redacted]"},
        {"join without key", withCommands({"/join #open"}), "/join #open", "/join #open"},
        {"nick carries nothing", withCommands({"/nick maya"}), "/nick maya", "/nick maya"},
        {"raw register carries nothing", withCommands({"REGISTER * maya@example.net regpw"}), "regpw", "regpw"},
        {"msg without text", withCommands({"/msg NickServ"}), "/msg NickServ", "/msg NickServ"},
        {"unparsable command", withCommands({"/join a b c d"}), "/join a b c d", "/join a b c d"},
        {"text without secrets", withKeys({"sesame"}), "abc", "abc"},
        {"key inside the password", [] {
             // sesame also occurs inside opensesame. Hiding the short secret first would leave
             // "open[redacted]", so the longer match has to win.
             auto config = withKeys({"sesame"});
             config.serverPassword = "opensesame";
             return config;
         }(),
         "opensesame and sesame", "[redacted] and [redacted]"},
        {"overlapping secrets leave nothing", [] {
             // In abc123xyz the password covers positions 0 to 5 and the key 3 to 8. Replacing one
             // after the other would leave xyz or abc readable, so the overlapping ranges have to
             // become one, with a single marker.
             auto config = withKeys({"123xyz"});
             config.serverPassword = "abc123";
             return config;
         }(),
         "abc123xyz", "[redacted]"},
        {"empty secrets are ignored", withKeys({""}), "nothing here", "nothing here"},
    };
}

class NetworkStatusRedactionTest : public ::testing::TestWithParam<RedactionCase> {};

}  // namespace

TEST_P(NetworkStatusRedactionTest, HidesEverySecret) {
    const auto& c = GetParam();
    EXPECT_EQ(NetworkStatus::redacted(c.text, c.config), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Secrets, NetworkStatusRedactionTest, ::testing::ValuesIn(redactionCases()),
                         [](const auto& info) {
                             // The names are prose; gtest takes only letters, digits and '_'.
                             std::string name;
                             // unsigned char, because std::isalnum has undefined behaviour for
                             // negative values, which a plain char can hold.
                             for (unsigned char c : info.param.name) {
                                 // A run of other characters becomes one underscore: "sasl
                                 // password, account visible" gives sasl_password_account_visible.
                                 // Row names must differ in more than punctuation, since gtest
                                 // rejects duplicates.
                                 if (std::isalnum(c))
                                     name += static_cast<char>(c);
                                 else if (!name.ends_with('_'))
                                     name += '_';
                             }
                             return name;
                         });

TEST(NetworkStatusTest, RedactsSASLCredentialsAlone) {
    const model::SASLCredentials credentials{"maya", "hunter2"};
    EXPECT_EQ(NetworkStatus::redacted("maya hunter2", credentials), "maya [redacted]");
    EXPECT_EQ(NetworkStatus::redacted("maya hunter2", std::nullopt), "maya hunter2");
}

TEST(IRCRegistrationTest, CutsThePlainMessageIntoChunks) {
    // The outer parentheses stop the macro from splitting at the comma in the braces. The message
    // has 8 bytes, or 12 characters in base64, so one chunk holds it and no "+" follows.
    EXPECT_EQ((model::SASLCredentials{"maya", "pw"}.plainChunks()), std::vector<std::string>{plainMessage("maya", "pw")});

    // 299 bytes encode to exactly 400 characters: a lone "+" follows.
    const std::string password(296, 'q');
    // One byte for m, two for the NULs and 296 for the password make 299, which base64 rounds up
    // to 100 groups of 4. The "+" tells the server that the message ended on a full chunk.
    const auto exact = model::SASLCredentials{"m", password}.plainChunks();
    ASSERT_EQ(exact.size(), 2u);
    EXPECT_EQ(exact[0].size(), 400u);
    EXPECT_EQ(exact[1], "+");

    // Here the last chunk is shorter than 400 characters, so it marks the end itself and no "+" is
    // added.
    const auto longer = model::SASLCredentials{"maya", std::string(400, 'p')}.plainChunks();
    ASSERT_EQ(longer.size(), 2u);
    EXPECT_EQ(longer[0] + longer[1], plainMessage("maya", std::string(400, 'p')));
    EXPECT_EQ(longer[0].size(), 400u);
}

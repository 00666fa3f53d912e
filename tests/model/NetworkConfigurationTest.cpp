/*
 * Follows a network's settings from a request or a stored record to the values in use. Stored
 * records go through NetworkConfiguration::fromJSON, which checks structure and types but leaves
 * the content alone. New networks start as a NetworkRequest, and Validation::network applies the
 * content rules, tidies the values and gives the result an id. Identity fields left empty are
 * filled from IdentityDefaults by resolvingIdentity. The refusal tests are tables, and those for
 * requests also pin the wording of the errors and which rule answers first.
 */
#include "core/model/NetworkConfiguration.h"

#include <cctype>

#include <gtest/gtest.h>

#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"
#include "core/platform/JSONWriter.h"

using namespace velkin;
using namespace velkin::model;
namespace json = velkin::platform::json;

namespace {

// Fills in all the optional fields and serves two purposes: it is the counterpart of fullJSON, and
// the identity tests use it to notice changes to unrelated fields. A field added here has to be
// added to fullJSON too, in the order it is written.
NetworkConfiguration fullConfiguration() {
    NetworkConfiguration config;
    config.id = "6f1c0f8e-2b7a-4c3d-9e5f-0a1b2c3d4e5f";
    config.host = "irc.example.net";
    config.port = 6697;
    config.nick = "maya";
    config.tls = true;
    // False is chosen because a new configuration starts as enabled; a reader that ignored the key
    // would then be noticed.
    config.enabled = false;
    // The second channel has no join key, which shows that the key is left out rather than written
    // as null.
    config.channels = {{"c1", "#velkin", true, "sesame"}, {"c2", "&ops", false, std::nullopt}};
    config.sasl = model::SASLCredentials{"maya", "hunter2"};
    config.profile = model::StoredNetworkProfile{"example.net", "Example", "data:image/png;base64,AA=="};
    config.ignoreRules = std::vector<model::IgnoreRule>{
        {"0e0f2d9c-1111-4222-8333-944455556666", model::IgnoreKind::hostmask, "*!*@spam.example",
         model::IgnoreAction::silence}};
    config.ident = "maya";
    config.realName = "Maya Q";
    config.displayName = "Example";
    // The spaces at both ends are part of the password and must survive writing and reading.
    config.serverPassword = " pass word ";
    config.connectCommands = std::vector<std::string>{"/join #velkin", "MODE maya +i"};
    config.highlightWords = std::vector<std::string>{"velkin", "release"};
    return config;
}

// Written out by hand instead of being produced by the writer. If writer and reader made the same
// mistake, a mere round trip would hide it.
constexpr std::string_view fullJSON =
    R"({"id":"6f1c0f8e-2b7a-4c3d-9e5f-0a1b2c3d4e5f","host":"irc.example.net","port":6697,"nick":"maya",)"
    R"("tls":true,"enabled":false,"channels":[{"id":"c1","name":"#velkin","enabled":true,"joinKey":"sesame"},)"
    R"({"id":"c2","name":"&ops","enabled":false}],"sasl":{"username":"maya","password":"hunter2"},)"
    R"("profile":{"domain":"example.net","name":"Example","icon":"data:image/png;base64,AA=="},)"
    R"("ignoreRules":[{"id":"0e0f2d9c-1111-4222-8333-944455556666","kind":"hostmask",)"
    R"("pattern":"*!*@spam.example","action":"silence"}],"ident":"maya","realName":"Maya Q",)"
    R"("displayName":"Example","serverPassword":" pass word ","connectCommands":["/join #velkin","MODE maya +i"],)"
    R"("highlightWords":["velkin","release"]})";

// Passes on the first error, whether the text fails to parse or the record fails to read.
Result<NetworkConfiguration> readConfiguration(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return value.error();
    return NetworkConfiguration::fromJSON(*value);
}

}  // namespace

TEST(NetworkConfigurationTest, WritesEveryFieldInOrder) {
    // Comparing the text rather than parsed values makes the order of the keys part of the check.
    EXPECT_EQ(json::serialize(fullConfiguration().toJSON()), fullJSON);
}

TEST(NetworkConfigurationTest, ReadsWhatItWrites) {
    auto read = readConfiguration(fullJSON);
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_EQ(*read, fullConfiguration());
}

// The empty nick and the empty channel list are still written, because reading requires those
// keys. Optional fields leave no trace, and enabled is true without having been set.
TEST(NetworkConfigurationTest, MinimalRecordHasOnlyTheSevenRequiredKeys) {
    NetworkConfiguration config;
    config.id = "n1";
    config.host = "irc.example.net";
    config.port = 6667;
    config.tls = false;
    EXPECT_EQ(json::serialize(config.toJSON()),
              R"({"id":"n1","host":"irc.example.net","port":6667,"nick":"","tls":false,"enabled":true,"channels":[]})");
}

TEST(NetworkConfigurationTest, NullOptionalsAndUnknownKeysReadAsAbsent) {
    // Null for an optional key means the same as leaving it out, and the unknown key "extra" is
    // skipped. A required key gets no such leniency: see IdNull in the refusal table.
    auto read = readConfiguration(
        R"({"id":"n1","host":"h","port":1,"nick":"n","tls":true,"enabled":true,"channels":[],"sasl":null,)"
        R"("profile":null,"ignoreRules":null,"ident":null,"serverPassword":null,"connectCommands":null,"extra":5})");
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_FALSE(read->sasl);
    EXPECT_FALSE(read->profile);
    EXPECT_FALSE(read->ignoreRules);
    EXPECT_FALSE(read->ident);
    EXPECT_FALSE(read->serverPassword);
    EXPECT_FALSE(read->connectCommands);
}

TEST(NetworkConfigurationTest, StoredValuesAreTakenAsTheyAre) {
    // Nothing is validated on reading: an invalid nick and an empty ident stay as stored.
    auto read = readConfiguration(
        R"({"id":"n1","host":"H","port":0,"nick":"1bad","tls":true,"enabled":true,"channels":[],"ident":""})");
    ASSERT_TRUE(read) << read.error().description;
    // The port 0 and the capital "H" get through as well. Validation::network would refuse the
    // first and lower the second, but it isn't part of reading.
    EXPECT_EQ(read->nick, "1bad");
    EXPECT_EQ(read->host, "H");
    EXPECT_EQ(read->ident, "");
}

// The view points at string literals, which last as long as the program, so the cases may be
// copied freely. The name is used as it is in the test name and can't contain spaces.
struct RefusedRecord {
    const char* name;
    std::string_view record;
};

class NetworkConfigurationRefusalTest : public ::testing::TestWithParam<RefusedRecord> {};

TEST_P(NetworkConfigurationRefusalTest, DoesNotRead) {
    auto read = readConfiguration(GetParam().record);
    EXPECT_FALSE(read) << GetParam().record;
}

// Apart from the last, the records break just one of the seven required keys or spoil an optional
// one, so the name tells the reason. 4294967297 is 2^32 + 1: cut to 32 bits it would turn into
// port 1 and look valid, so it must be refused. A nested record that doesn't read, such as a
// channel without a name, refuses the whole configuration instead of being dropped.
INSTANTIATE_TEST_SUITE_P(
    Records, NetworkConfigurationRefusalTest,
    ::testing::Values(
        // required keys missing or null
        RefusedRecord{"EnabledMissing", R"({"id":"n","host":"h","port":1,"nick":"n","tls":true,"channels":[]})"},
        RefusedRecord{"IdNull",
                      R"({"id":null,"host":"h","port":1,"nick":"n","tls":true,"enabled":true,"channels":[]})"},
        RefusedRecord{"ChannelsMissing", R"({"id":"n","host":"h","port":1,"nick":"n","tls":true,"enabled":true})"},
        // wrong types
        RefusedRecord{"PortString",
                      R"({"id":"n","host":"h","port":"6697","nick":"n","tls":true,"enabled":true,"channels":[]})"},
        RefusedRecord{"PortFraction",
                      R"({"id":"n","host":"h","port":1.5,"nick":"n","tls":true,"enabled":true,"channels":[]})"},
        RefusedRecord{"PortBeyond32Bits",
                      R"({"id":"n","host":"h","port":4294967297,"nick":"n","tls":true,"enabled":true,"channels":[]})"},
        RefusedRecord{"TLSString",
                      R"({"id":"n","host":"h","port":1,"nick":"n","tls":"yes","enabled":true,"channels":[]})"},
        RefusedRecord{"ChannelsObject",
                      R"({"id":"n","host":"h","port":1,"nick":"n","tls":true,"enabled":true,"channels":{}})"},
        RefusedRecord{"DisplayNameNumber",
                      R"({"id":"n","host":"h","port":1,"nick":"n","tls":true,"enabled":true,)"
                      R"("channels":[],"displayName":7})"},
        RefusedRecord{"SASLString",
                      R"({"id":"n","host":"h","port":1,"nick":"n","tls":true,"enabled":true,)"
                      R"("channels":[],"sasl":"x"})"},
        RefusedRecord{"HighlightWordNumber",
                      R"({"id":"n","host":"h","port":1,"nick":"n","tls":true,"enabled":true,)"
                      R"("channels":[],"highlightWords":[1]})"},
        // nested records that do not read
        RefusedRecord{"ChannelIncomplete",
                      R"({"id":"n","host":"h","port":1,"nick":"n","tls":true,"enabled":true,)"
                      R"("channels":[{"id":"c","enabled":true}]})"},
        RefusedRecord{"SASLIncomplete",
                      R"({"id":"n","host":"h","port":1,"nick":"n","tls":true,"enabled":true,)"
                      R"("channels":[],"sasl":{"username":"u"}})"},
        RefusedRecord{"ProfileIncomplete",
                      R"({"id":"n","host":"h","port":1,"nick":"n","tls":true,"enabled":true,)"
                      R"("channels":[],"profile":{"domain":"d"}})"},
        RefusedRecord{"IgnoreRuleUnknownKind",
                      R"({"id":"n","host":"h","port":1,"nick":"n","tls":true,"enabled":true,"channels":[],)"
                      R"("ignoreRules":[{"id":"i","kind":"realname","pattern":"p","action":"hide"}]})"},
        RefusedRecord{"IgnoreRuleUnknownAction",
                      R"({"id":"n","host":"h","port":1,"nick":"n","tls":true,"enabled":true,"channels":[],)"
                      R"("ignoreRules":[{"id":"i","kind":"nickname","pattern":"p","action":"mute"}]})"},
        // not an object at all
        RefusedRecord{"NotAnObject", R"([])"}),
    [](const auto& info) { return info.param.name; });

// Holds the network's own three values, the defaults, and then the three values expected after
// resolving. An absent own value and an empty one are different inputs that may lead to the same
// result.
struct IdentityCase {
    const char* name;
    std::string ownNick;
    std::optional<std::string> ownIdent;
    std::optional<std::string> ownRealName;
    IdentityDefaults defaults;
    std::string nick;
    std::optional<std::string> ident;
    std::optional<std::string> realName;
};

class NetworkConfigurationIdentityTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(NetworkConfigurationIdentityTest, ResolvesEachFieldOnItsOwn) {
    const auto& c = GetParam();
    // Starting from the full configuration gives the final comparison something to compare in the
    // other fields.
    NetworkConfiguration config = fullConfiguration();
    config.nick = c.ownNick;
    config.ident = c.ownIdent;
    config.realName = c.ownRealName;
    // The result is a separate value, so config keeps the unresolved fields needed for the
    // comparison at the end.
    auto resolved = config.resolvingIdentity(c.defaults);
    EXPECT_EQ(resolved.nick, c.nick);
    EXPECT_EQ(resolved.ident, c.ident);
    EXPECT_EQ(resolved.realName, c.realName);
    // Nothing else changes.
    resolved.nick = config.nick;
    // With the three identity fields set back to their old values, a remaining difference would
    // mean that resolving had touched something else.
    resolved.ident = config.ident;
    resolved.realName = config.realName;
    EXPECT_EQ(resolved, config);
}

// The order is own value, then default, with empty counting as not set in both. When neither gives
// a nick the result is "elvane", but ident and real name end up absent. In EmptyOwnFallsBack the
// ident is empty on both sides and becomes absent, while the empty real name takes "Def" and the
// nick "own" stays, which shows that the fields are resolved apart from each other.
INSTANTIATE_TEST_SUITE_P(
    Identities, NetworkConfigurationIdentityTest,
    ::testing::Values(IdentityCase{"NothingSet", "", std::nullopt, std::nullopt, {"", "", ""}, "elvane", std::nullopt,
                                 std::nullopt},
                    IdentityCase{"DefaultsUsed", "", std::nullopt, std::nullopt, {"dflt", "did", "Def"}, "dflt", "did",
                                 "Def"},
                    IdentityCase{"OwnValuesKept", "own", "oid", "Own", {"dflt", "did", "Def"}, "own", "oid", "Own"},
                    IdentityCase{"EmptyOwnFallsBack", "own", "", "", {"dflt", "", "Def"}, "own", std::nullopt, "Def"},
                    // spaces are content, not emptiness
                    IdentityCase{"SpacesKept", " ", " ", " ", {"dflt", "did", "Def"}, " ", " ", " "}),
    [](const auto& info) { return info.param.name; });

TEST(IdentityDefaultsTest, ValidatesAndNormalises) {
    // All three fields may be empty. A real name of nothing but spaces is trimmed down to empty,
    // and a single "-" is a valid ident.
    auto valid = IdentityDefaults{"", "-", "   "}.validated();
    ASSERT_TRUE(valid) << valid.error().description;
    EXPECT_EQ(*valid, (IdentityDefaults{"", "-", ""}));

    auto trimmed = IdentityDefaults{"Maya", "", "  Maya Q "}.validated();
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(*trimmed, (IdentityDefaults{"Maya", "", "Maya Q"}));

    auto badNick = IdentityDefaults{"1maya", "", ""}.validated();
    ASSERT_FALSE(badNick);
    EXPECT_EQ(badNick.error().status, 400);
    EXPECT_EQ(badNick.error().description,
              "Use an IRC nickname of 1–30 ASCII letters, digits, or nickname punctuation; start with a letter or "
              "punctuation.");

    // Unlike the real name, the ident isn't trimmed: one leading space is enough to refuse it.
    auto badIdent = IdentityDefaults{"maya", " maya", ""}.validated();
    ASSERT_FALSE(badIdent);
    EXPECT_EQ(badIdent.error().description, "Use an ident of 1–30 ASCII letters, digits, dots, underscores, or hyphens.");
}

TEST(IdentityDefaultsTest, JSONHasAllThreeKeys) {
    IdentityDefaults defaults{"maya", "", "Maya"};
    EXPECT_EQ(json::written(defaults), R"({"nick":"maya","ident":"","realName":"Maya"})");
    // With Slash::escaped the slash in "a/b" is written as "\/". The ident here is a single
    // quotation mark, which JSON has to escape in either mode.
    EXPECT_EQ(json::written(IdentityDefaults{"a/b", "\"", ""}, json::Slash::escaped),
              R"({"nick":"a\/b","ident":"\"","realName":""})");
    auto back = IdentityDefaults::fromJSON(*json::parse(json::written(defaults)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, defaults);
    // Empty values are written and must be there when read: a record without realName is refused,
    // not completed.
    EXPECT_FALSE(IdentityDefaults::fromJSON(*json::parse(R"({"nick":"maya","ident":""})")));
}

// Requests and the new configuration made from them

namespace {

// The counterpart of readConfiguration for requests; it checks only structure and types, so a
// request that reads may still fail validation.
Result<NetworkRequest> readRequest(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return value.error();
    return NetworkRequest::fromJSON(*value);
}

// Leaves port and TLS at their defaults, 6697 and on. With a host such as "h" that makes a valid
// request, and a refusal case needs to change only the field it is about.
NetworkRequest request(std::string host, std::string nick = "maya") {
    NetworkRequest request;
    request.host = std::move(host);
    request.nick = std::move(nick);
    return request;
}

}  // namespace

TEST(NetworkRequestTest, DefaultsPortAndTLS) {
    // A null port takes the default just like the missing tls, and the unknown key is skipped.
    auto read = readRequest(R"({"host":"irc.example.net","nick":"maya","port":null,"unknown":[]})");
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_EQ(read->port, 6697);
    EXPECT_TRUE(read->tls);
    EXPECT_FALSE(read->sasl);
    EXPECT_FALSE(read->discoveryId);
}

TEST(NetworkRequestTest, RefusesMissingOrMistypedKeys) {
    EXPECT_FALSE(readRequest(R"({"nick":"maya"})"));
    EXPECT_FALSE(readRequest(R"({"host":"h"})"));
    // Defaults stand in for absent values, never for wrong ones: a port given as a string is
    // refused rather than replaced by 6697, and the number 1 isn't taken for true.
    EXPECT_FALSE(readRequest(R"({"host":"h","nick":"n","port":"6697"})"));
    EXPECT_FALSE(readRequest(R"({"host":"h","nick":"n","tls":1})"));
    EXPECT_FALSE(readRequest(R"({"host":"h","nick":"n","connectCommands":"JOIN #a"})"));
    // An optional block still has to be complete once it is given, so a password without a
    // username refuses the request.
    EXPECT_FALSE(readRequest(R"({"host":"h","nick":"n","sasl":{"password":"p"}})"));
}

TEST(NetworkValidationTest, MakesANewEnabledConfiguration) {
    // The values are deliberately untidy, with capitals, outer spaces and blank entries, so that
    // the checks below show which fields are cleaned and which are kept.
    auto read = readRequest(
        R"({"host":"IRC.Example.NET","port":6667,"nick":"Maya","tls":true,"sasl":{"username":"maya","password":"pw"},)"
        R"("discoveryId":"d1","ident":"","realName":"  Maya Q  ","displayName":"   ","serverPassword":" pw ",)"
        R"("connectCommands":["  ","MODE Maya +i "]})");
    ASSERT_TRUE(read) << read.error().description;
    // The second argument allows SASL without TLS to a loopback address; it makes no difference
    // here because TLS is on.
    auto config = Validation::network(*read, false);
    ASSERT_TRUE(config) << config.error().description;

    auto uuid = platform::UUID::parse(config->id);
    ASSERT_TRUE(uuid);
    // Parsing first and then comparing with the lowercase form shows that the id is a UUID and is
    // stored in lowercase.
    EXPECT_EQ(config->id, uuid->lowercase());
    // The host is lowered but the nick keeps its case.
    EXPECT_EQ(config->host, "irc.example.net");
    EXPECT_EQ(config->port, 6667);
    EXPECT_EQ(config->nick, "Maya");
    EXPECT_TRUE(config->tls);
    EXPECT_TRUE(config->enabled);
    EXPECT_TRUE(config->channels.empty());
    EXPECT_EQ(config->sasl, (model::SASLCredentials{"maya", "pw"}));
    EXPECT_FALSE(config->profile);
    EXPECT_FALSE(config->ignoreRules);
    // An empty ident and a display name of spaces both become absent, so they are not stored as
    // empty strings.
    EXPECT_FALSE(config->ident);
    EXPECT_EQ(config->realName, "Maya Q");
    EXPECT_FALSE(config->displayName);
    // The password is the exception to trimming: its outer spaces may be meant. The real name
    // above lost its own.
    EXPECT_EQ(config->serverPassword, " pw ");
    // The blank command is dropped and the other loses its trailing space, which leaves one of the
    // two.
    EXPECT_EQ(config->connectCommands, (std::vector<std::string>{"MODE Maya +i"}));
    EXPECT_FALSE(config->highlightWords);
    // The dropped display name must not come back as an empty or null key in the stored record.
    EXPECT_EQ(json::serialize(config->toJSON()).find("displayName"), std::string::npos);

    // The id belongs to the new configuration and not to the request: validating the same request
    // twice gives two different networks.
    auto other = Validation::network(*read, false);
    ASSERT_TRUE(other);
    EXPECT_NE(other->id, config->id);
}

// An empty nick is no error. It is stored as it is, and resolvingIdentity can later fill it from
// the defaults. The port shows the request's default carried over.
TEST(NetworkValidationTest, EmptyNickStaysEmpty) {
    auto config = Validation::network(request("irc.example.net", ""), false);
    ASSERT_TRUE(config) << config.error().description;
    EXPECT_EQ(config->nick, "");
    EXPECT_EQ(config->port, 6697);
}

// The names are free prose here, since the function given at the instantiation turns them into
// valid test names. The sentence must match the error's description exactly.
struct NetworkRefusalCase {
    std::string name;
    NetworkRequest request;
    bool allowInsecureLoopback;
    std::string sentence;
};

class NetworkValidationRefusalTest : public ::testing::TestWithParam<NetworkRefusalCase> {};

// A request can break several rules, but only one sentence comes back, so the order of the checks
// is part of what is tested.
TEST_P(NetworkValidationRefusalTest, RefusesWithTheFirstRuleBroken) {
    const auto& c = GetParam();
    auto config = Validation::network(c.request, c.allowInsecureLoopback);
    ASSERT_FALSE(config) << c.name;
    EXPECT_EQ(config.error().status, 400) << c.name;
    EXPECT_EQ(config.error().description, c.sentence) << c.name;
}

namespace {

// Takes the request by value, lets the change work on that copy and returns it. A table entry can
// then stay a single expression.
NetworkRequest with(NetworkRequest base, auto change) {
    change(base);
    return base;
}

// Shared by the cases that expect the same answer, so a new wording needs changing in one place.
const std::string hostSentence = "Enter a hostname or IP address without a scheme or port.";
const std::string portSentence = "Port must be between 1 and 65535.";
const std::string tlsSentence = "SASL PLAIN authentication requires a verified TLS connection.";

std::vector<NetworkRefusalCase> refusalCases() {
    // Builds a request with SASL credentials and TLS turned off; the host and the loopback
    // permission then decide the outcome.
    auto plain = [](std::string host) {
        return with(request(std::move(host)), [](NetworkRequest& r) {
            r.tls = false;
            r.sasl = model::SASLCredentials{"maya", "pw"};
        });
    };
    // (1 << 32) + 6697 would become 6697 if it were cut to 32 bits, so the range must be checked
    // on the wide value. "-h" with port 0 breaks two rules and expects the host sentence, which
    // fixes their order. The name "localhost" is refused even with loopback allowed, because only
    // address literals count, and the permission doesn't help a remote host either.
    return {
        {"host with scheme", request("irc://example.net"), false, hostSentence},
        {"port zero", with(request("h"), [](NetworkRequest& r) { r.port = 0; }), false, portSentence},
        {"port 65536", with(request("h"), [](NetworkRequest& r) { r.port = 65536; }), false, portSentence},
        {"port that wraps to 6697", with(request("h"), [](NetworkRequest& r) { r.port = (1LL << 32) + 6697; }), false,
         portSentence},
        {"host before port", with(request("-h"), [](NetworkRequest& r) { r.port = 0; }), false, hostSentence},
        {"nick", request("h", "9maya"), false,
         "Use an IRC nickname of 1–30 ASCII letters, digits, or nickname punctuation; start with a letter or "
         "punctuation."},
        {"sasl without tls", plain("irc.example.net"), true, tlsSentence},
        {"sasl without tls to loopback, not allowed", plain("127.0.0.1"), false, tlsSentence},
        {"localhost is no loopback literal", plain("localhost"), true, tlsSentence},
        {"ident", with(request("h"), [](NetworkRequest& r) { r.ident = "m aya"; }), false,
         "Use an ident of 1–30 ASCII letters, digits, dots, underscores, or hyphens."},
        {"server password", with(request("h"), [](NetworkRequest& r) { r.serverPassword = "a\nb"; }), false,
         "Use a server password up to 400 bytes, without control characters or line breaks."},
        {"connect commands", with(request("h"), [](NetworkRequest& r) {
             // Blank commands are dropped from an accepted request, yet 21 of them are refused.
             // The count must therefore be taken before the dropping, or this list would end up
             // empty and pass.
             r.connectCommands = std::vector<std::string>(21, "");
         }),
         false, "Save at most 20 connect commands, totaling no more than 10 KiB."},
    };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Requests, NetworkValidationRefusalTest, ::testing::ValuesIn(refusalCases()),
                         [](const auto& info) {
                             // The names are prose; gtest takes only letters, digits and '_'.
                             std::string name;
                             // The characters are read as unsigned because std::isalnum is
                             // undefined for negative values, which a plain char can hold.
                             for (unsigned char c : info.param.name) {
                                 // A run of other characters becomes one underscore: "loopback,
                                 // not allowed" turns into "loopback_not_allowed", not into a name
                                 // with two in a row.
                                 if (std::isalnum(c))
                                     name += static_cast<char>(c);
                                 else if (!name.ends_with('_'))
                                     name += '_';
                             }
                             // Two case names that differ only in punctuation would give the same
                             // result here, and gtest requires the names in a suite to be unique.
                             return name;
                         });

TEST(NetworkValidationTest, SASLWithoutTLSOnlyToAllowedLoopbackLiterals) {
    for (std::string host : {"127.0.0.1", "::1"}) {
        auto r = request(host);
        r.tls = false;
        r.sasl = model::SASLCredentials{"maya", "pw"};
        auto config = Validation::network(r, true);
        ASSERT_TRUE(config) << host << ": " << config.error().description;
        // TLS stays off as requested; validation accepts the setting and doesn't switch it on by
        // itself.
        EXPECT_FALSE(config->tls);
    }
}

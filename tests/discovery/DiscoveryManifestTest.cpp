/*
 * Checks the three parts of reading a domain's IRC discovery document: bringing the typed domain
 * into canonical form, decoding and validating the JSON, and accepting an icon path. The first two
 * run as tables whose rows give either an acceptance or the exact refusal, with status 400 for a
 * bad domain and 422 for a bad document. The JSON is put together as text by small helpers, so
 * that rows can also hold wrongly typed or malformed values.
 */
#include "core/discovery/DiscoveryManifest.h"

#include <gtest/gtest.h>

namespace velkin::discovery {
namespace {

struct DomainCase {
    std::string name;
    std::string input;
    std::optional<std::string> canonical;  // absent: refused with 400
};

class DiscoveryManifestDomainTest : public ::testing::TestWithParam<DomainCase> {};

// A row with a canonical form must succeed with exactly that text. The others must all fail with
// the same status and sentence, whatever is wrong with the input.
TEST_P(DiscoveryManifestDomainTest, Canonicalises) {
    const auto& c = GetParam();
    auto result = DiscoveryManifest::domain(c.input);
    if (c.canonical) {
        ASSERT_TRUE(result) << c.input;
        EXPECT_EQ(*result, *c.canonical);
    } else {
        ASSERT_FALSE(result) << c.input;
        EXPECT_EQ(result.error().status, 400);
        EXPECT_EQ(result.error().description,
                  "Enter a public domain such as example.org, without a scheme, path, or port.");
    }
}

// 63 bytes is the longest label accepted; the Label64 row adds one more letter.
const std::string label63(63, 'a');
// 253 bytes: three labels of 63, one of 57 and "org".
const std::string domain253 = label63 + "." + label63 + "." + label63 + "." + std::string(57, 'b') + ".org";

// Surrounding blanks and capitals are repaired, but a trailing dot is refused and not stripped. An
// internationalised name is accepted in its xn-- form only; the raw UTF-8 spelling is not
// converted. Local suffixes are refused although they are well formed.
INSTANTIATE_TEST_SUITE_P(
    Domains, DiscoveryManifestDomainTest,
    ::testing::ValuesIn(std::vector<DomainCase>{
        {"TrimmedAndLowered", "  Example.ORG\n", "example.org"},
        {"TrailingDot", "example.org.", std::nullopt},
        {"SingleLabel", "example", std::nullopt},
        {"IPv4", "192.0.2.1", std::nullopt},
        {"IPv6", "[2001:db8::1]", std::nullopt},
        {"LocalSuffix", "printer.local", std::nullopt},
        {"HomeSuffix", "router.home", std::nullopt},
        {"Scheme", "https://example.org", std::nullopt},
        {"Path", "example.org/irc", std::nullopt},
        {"Port", "example.org:443", std::nullopt},
        {"EmptyLabel", "example..org", std::nullopt},
        {"EdgeHyphen", "-example.org", std::nullopt},
        {"Label63", label63 + ".org", label63 + ".org"},
        {"Label64", label63 + "a.org", std::nullopt},
        {"Domain253", domain253, domain253},
        {"Domain254", "a" + domain253, std::nullopt},
        {"Punycode", "xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"NonASCII", "bücher.example", std::nullopt},
        {"Underscore", "my_host.example.org", std::nullopt},
        {"AllDigitTop", "example.123", std::nullopt}}),
    [](const auto& info) { return info.param.name; });

// Three sentences for three kinds of refusal: the document's form, a server's host or port, and a
// server without TLS. Which one appears also depends on the order of the checks.
const std::string invalidDocument =
    "This domain's IRC discovery document is invalid or unsupported. Enter its server details manually.";
const std::string invalidServer = "This domain published an invalid IRC server address.";
const std::string noTLS = "Discovered IRC servers must use TLS.";

// Port and TLS are inserted as raw JSON, so a caller can pass a quoted number to get the wrong
// type. The host is put in quotes here but not escaped.
std::string server(const std::string& host, const std::string& port = "6697", const std::string& tls = "true") {
    return R"({"host":")" + host + R"(","port":)" + port + R"(,"tls":)" + tls + "}";
}

// The name is raw JSON and must bring its own quotes. Extra members go after the server list and
// must start with a comma, as in ,"icon":null.
std::string document(const std::string& servers, const std::string& name = "\"Example\"",
                     const std::string& extra = "") {
    return R"({"version":1,"name":)" + name + R"(,"servers":[)" + servers + "]" + extra + "}";
}

// Repeats one identical server, so the count is the only thing that varies. A count of 0 or less
// gives an empty list.
std::string servers(int count) {
    std::string list;
    for (int i = 0; i < count; ++i) list += (i ? "," : "") + server("irc.example.org");
    return list;
}

struct DocumentCase {
    std::string name;
    std::string body;
    std::string refusal;  // empty: accepted
};

class DiscoveryManifestDocumentTest : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(DiscoveryManifestDocumentTest, ChecksTheDocument) {
    const auto& c = GetParam();
    auto result = DiscoveryManifest::decode(c.body);
    if (c.refusal.empty()) {
        // The streamed message is evaluated only when the check fails, so error() is not read on
        // an accepted document.
        EXPECT_TRUE(result) << result.error().description;
    } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().status, 422);
        EXPECT_EQ(result.error().description, c.refusal);
    }
}

// Limits are tested on both sides: 8 servers pass and 9 fail, a name of 80 characters passes and
// 81 fails. One server without TLS refuses the whole document, even in second place, but a bad
// host listed before it decides the sentence. The Kelvin sign, U+212A, lowers to an ordinary k
// under Unicode rules, so a host has to be checked as ASCII and not after such a conversion.
INSTANTIATE_TEST_SUITE_P(
    Documents, DiscoveryManifestDocumentTest,
    ::testing::ValuesIn(std::vector<DocumentCase>{
        {"Minimal", document(server("irc.example.org")), ""},
        {"UnknownKeysAnywhere",
         R"({"version":1,"x":[1],"name":"N","servers":[{"host":"irc.example.org","port":6697,"tls":true,"y":2}]})", ""},
        {"VersionTwo", R"({"version":2,"name":"N","servers":[)" + server("irc.example.org") + "]}", invalidDocument},
        {"NineServers", document(servers(9)), invalidDocument},
        {"EightServers", document(servers(8)), ""},
        {"NoServers", document(""), invalidDocument},
        {"NotJSON", "{", invalidDocument},
        {"MissingName", R"({"version":1,"servers":[)" + server("irc.example.org") + "]}", invalidDocument},
        {"PortAsText", document(server("irc.example.org", "\"6697\"")), invalidDocument},
        {"Oversized", document(server("irc.example.org"), "\"N\"", ",\"pad\":\"" + std::string(16384, 'x') + "\""),
         invalidDocument},
        {"Name80", document(server("irc.example.org"), "\"" + std::string(80, 'n') + "\""), ""},
        {"Name81", document(server("irc.example.org"), "\"" + std::string(81, 'n') + "\""), invalidDocument},
        {"NameWithTab", document(server("irc.example.org"), "\"a\\tb\""), invalidDocument},
        {"NameWithRightToLeftOverride", document(server("irc.example.org"), "\"a\u202Eb\""), invalidDocument},
        {"NameOfSpaces", document(server("irc.example.org"), "\"   \""), invalidDocument},
        {"MixedCaseHost", document(server("IRC.Example.Org")), ""},
        {"HostWithSpace", document(server(" irc.example.org")), invalidServer},
        {"HostWithTrailingDot", document(server("irc.example.org.")), invalidServer},
        {"HostIsAnAddress", document(server("192.0.2.1")), invalidServer},
        {"KelvinSign", document(server("\u212Aiwi.example.org")), invalidServer},
        {"PortZero", document(server("irc.example.org", "0")), invalidServer},
        {"Port65536", document(server("irc.example.org", "65536")), invalidServer},
        {"TLSOffLater", document(server("irc.example.org") + "," + server("irc2.example.org", "6667", "false")), noTLS},
        {"BadHostBeforeTLSOff", document(server("bad host") + "," + server("irc.example.org", "6667", "false")),
         invalidServer}}),
    [](const auto& info) { return info.param.name; });

TEST(DiscoveryManifestTest, KeepsTheDocumentAsWritten) {
    // Blanks around the name and capitals in the host pass validation and must survive it
    // unchanged: decoding checks the values but does not normalise them.
    auto result = DiscoveryManifest::decode(document(server("IRC.Example.Org") + "," + server("b.example.org"),
                                                     "\"  Spaced  \"", ",\"icon\":\"/icon.png\""));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->name, "  Spaced  ");
    EXPECT_EQ(result->servers.at(0).host, "IRC.Example.Org");
    EXPECT_EQ(result->servers.size(), 2u);
    EXPECT_EQ(result->icon, "/icon.png");
    // An explicit null counts as no icon and does not invalidate the document.
    auto nullIcon = DiscoveryManifest::decode(document(server("a.example.org"), "\"N\"", ",\"icon\":null"));
    ASSERT_TRUE(nullIcon);
    EXPECT_FALSE(nullIcon->icon);
}

TEST(DiscoveryManifestTest, AcceptsOnlySameHostIconPaths) {
    // An accepted path comes back as it was given; %20 stays encoded.
    EXPECT_EQ(DiscoveryManifest::iconPath("/icon.png"), "/icon.png");
    EXPECT_EQ(DiscoveryManifest::iconPath("/icons/n%20x.png"), "/icons/n%20x.png");
    // The slash and 1023 letters make 1024 bytes, the longest path accepted. The last refused
    // entry below is one byte longer.
    EXPECT_EQ(DiscoveryManifest::iconPath("/" + std::string(1023, 'a')), "/" + std::string(1023, 'a'));
    // A path starting with two slashes names another host when resolved as a URL, so a check for
    // one leading slash would not be enough. Queries, fragments, raw spaces, backslashes, line
    // breaks and percent signs without two hexadecimal digits are refused too.
    for (const std::string& refused : std::vector<std::string>{"//evil.example/icon.png", "https://example.org/icon.png", "icon.png",
                                "/icon.png?size=1", "/icon.png#x", "/my icon.png", "/a\\b.png", "/a\r\nb",
                                "/bad%zz", "/" + std::string(1024, 'a')})
        EXPECT_FALSE(DiscoveryManifest::iconPath(refused)) << refused;
}

}  // namespace
}  // namespace velkin::discovery

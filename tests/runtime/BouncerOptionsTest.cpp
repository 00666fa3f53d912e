/*
 * Checks how command-line arguments and environment variables become bouncer options, or one error
 * sentence. parse takes both as plain values, so no test touches the real environment. The table
 * covers the refusals, each with its exact sentence; the tests after it cover the defaults, which
 * source wins, and how hosts and IDs are normalised. The first argument selects the command, and
 * its absence means desktop mode, which has its own flags and ignores the data directory variable.
 * Server mode also fills serverConfiguration and, if an ident port is given, identConfiguration.
 */
#include "core/runtime/BouncerOptions.h"

#include <gtest/gtest.h>

using velkin::runtime::BouncerOptions;
using velkin::runtime::Environment;
using Command = BouncerOptions::Command;

namespace {

struct RefusalCase {
    const char* name;
    std::vector<std::string> arguments;
    Environment environment;
    std::string sentence;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusalCase. It shows a failed case by its arguments in brackets, which keeps blank or empty
// ones visible, such as [--port][].
void PrintTo(const RefusalCase& c, std::ostream* out) {
    for (const auto& argument : c.arguments) *out << '[' << argument << ']';
}

class BouncerOptionsRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(BouncerOptionsRefusalTest, RefusesWithItsSentence) {
    const auto& c = GetParam();
    auto options = BouncerOptions::parse(c.arguments, c.environment);
    ASSERT_FALSE(options);
    // The status is the same for every refusal, so only the sentence tells which rule was broken.
    EXPECT_EQ(options.error().status, 400);
    EXPECT_EQ(options.error().description, c.sentence);
}

const std::string dataDir = "--data-dir";
// A command word counts only in first place; after an option, even a real command such as serve is
// an unknown argument.
const std::string unknownServe = "Unknown or invalid argument: serve. Use --help for usage.";
// A value of nothing but whitespace counts as missing. For subcommands an empty ELVANE_DATA_DIR is
// refused as well: /data is used only when the variable is not set at all.
const std::string missingDir = "Provide --data-dir PATH. Use --help for usage.";
// Covers text that is no number as well as numbers out of range. One leading plus sign is accepted
// ("+9000" below), but not a space before the digits or a second sign. The twenty-digit case does
// not fit in 64 bits, so it must be caught as an overflow and not wrap round to some valid port.
const std::string badPort = "Ports must be between 1 and 65535.";
// An empty ELVANE_PUBLIC_HOST is treated like an unset one, unlike an empty ELVANE_LISTEN_PORT,
// which is a bad port.
const std::string noPublicHost =
    "Set ELVANE_PUBLIC_HOST or provide --public-host with your server's hostname or IP address.";
const std::string badBind = "The server bind address must be a literal IPv4 or IPv6 address.";
// The comparison uses the effective ports, defaults included: 47670 clashes with device access and
// 47668 with the administrator API, though neither case sets those two.
const std::string identClash = "The ident listener must use a different port from device access and the administrator API.";
// An address or proxy alone does not switch the listener on; it is refused so that the setting is
// not silently ignored.
const std::string identWithoutPort = "Set ELVANE_IDENT_PORT or --ident-port to enable the ident listener.";
const std::string badHost = "Enter a public hostname or IP address without a scheme, path, or port.";

// Some cases fix finer points. In "--port --host ::1" the next option is not swallowed as the
// value, so the value is missing, yet "-5" is taken as one and fails as a port. Giving --port
// twice is refused even with equal values. Each command has its own flags: --json is accepted for
// pair but not for status, and --quiet the other way round. The unknown command "start" is
// reported although no data directory is given either. The last argument turns each name into part
// of the test's name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Refusals, BouncerOptionsRefusalTest,
    ::testing::Values(
        RefusalCase{"NoArguments", {}, {}, missingDir},
        RefusalCase{"EnvironmentDataDirIgnoredInDesktop", {}, {{"ELVANE_DATA_DIR", "/srv"}},
                    missingDir},  // ignored in desktop mode
        RefusalCase{"BlankDataDir", {dataDir, " \n\t"}, {}, missingDir},
        RefusalCase{"DesktopCommand", {"desktop", dataDir, "/d"}, {},
                    "Unknown command: desktop. Use --help for usage."},
        RefusalCase{"UnknownCommand", {"start"}, {}, "Unknown command: start. Use --help for usage."},
        RefusalCase{"CommandAfterOptions", {dataDir, "/d", "serve"}, {}, unknownServe},
        RefusalCase{"StatusJSON", {"status", "--json"}, {},
                    "Unknown or invalid argument: --json. Use --help for usage."},
        RefusalCase{"PairQuiet", {"pair", "--quiet"}, {},
                    "Unknown or invalid argument: --quiet. Use --help for usage."},
        RefusalCase{"DevicesInsecureLoopback", {"devices", "--allow-insecure-loopback"}, {},
                    "Unknown or invalid argument: --allow-insecure-loopback. Use --help for usage."},
        RefusalCase{"ServeLANPort", {"serve", "--lan-port", "1"}, {},
                    "Unknown or invalid argument: --lan-port. Use --help for usage."},
        RefusalCase{"DesktopPublicHost", {dataDir, "/d", "--public-host", "a.example.com"}, {},
                    "Unknown or invalid argument: --public-host. Use --help for usage."},
        RefusalCase{"PortMissingValue", {dataDir, "/d", "--port", "--host", "::1"}, {}, "Missing value for --port."},
        RefusalCase{"DataDirMissingValue", {dataDir}, {}, "Missing value for --data-dir."},
        RefusalCase{"PortNegative", {dataDir, "/d", "--port", "-5"}, {}, badPort},
        RefusalCase{"Port0", {dataDir, "/d", "--port", "0"}, {}, badPort},
        RefusalCase{"Port65536", {dataDir, "/d", "--port", "65536"}, {}, badPort},
        RefusalCase{"PortEmpty", {dataDir, "/d", "--port", ""}, {}, badPort},
        RefusalCase{"PortLeadingSpace", {dataDir, "/d", "--port", " 80"}, {}, badPort},
        RefusalCase{"PortTwoSigns", {dataDir, "/d", "--port", "+-80"}, {}, badPort},
        RefusalCase{"PortHuge", {dataDir, "/d", "--port", "99999999999999999999"}, {}, badPort},
        RefusalCase{"LANPortWord", {dataDir, "/d", "--lan-port", "x"}, {}, badPort},
        RefusalCase{"DirectPort70000", {dataDir, "/d", "--direct-port", "70000"}, {}, badPort},
        RefusalCase{"PortTwice", {dataDir, "/d", "--port", "1", "--port", "1"}, {}, "Provide --port only once."},
        RefusalCase{"HostLocalhost", {dataDir, "/d", "--host", "localhost"}, {},
                    "The administrator API must use 127.0.0.1 or ::1."},
        RefusalCase{"HostAnyAddress", {dataDir, "/d", "--host", "0.0.0.0"}, {},
                    "The administrator API must use 127.0.0.1 or ::1."},
        RefusalCase{"RevokeWithoutDevice", {"revoke"}, {}, "Provide the device ID from `velkin devices`."},
        RefusalCase{"RevokeNotAUUID", {"revoke", "not-a-uuid"}, {},
                    "Unknown or invalid argument: not-a-uuid. Use --help for usage."},
        RefusalCase{"RevokeTwoDevices",
                    {"revoke", "3F2504E0-4F89-11D3-9A0C-0305E82C3301", "3f2504e0-4f89-11d3-9a0c-0305e82c3302"}, {},
                    "Unknown or invalid argument: 3f2504e0-4f89-11d3-9a0c-0305e82c3302. Use --help for usage."},
        RefusalCase{"StatusEmptyEnvironmentDataDir", {"status"}, {{"ELVANE_DATA_DIR", ""}}, missingDir},
        RefusalCase{"ServeWithoutPublicHost", {"serve"}, {}, noPublicHost},
        RefusalCase{"ServeEmptyEnvironmentPublicHost", {"serve"}, {{"ELVANE_PUBLIC_HOST", ""}}, noPublicHost},
        RefusalCase{"PublicHostWithScheme", {"serve", "--public-host", "https://bouncer.example.com"}, {}, badHost},
        RefusalCase{"PublicHostPrivateIPv4", {"serve", "--public-host", "192.168.1.4"}, {}, badHost},
        RefusalCase{"EmptyEnvironmentListenPort", {"serve", "--public-host", "bouncer.example.com"},
                    {{"ELVANE_LISTEN_PORT", ""}}, badPort},
        RefusalCase{"EmptyEnvironmentListenAddress", {"serve", "--public-host", "bouncer.example.com"},
                    {{"ELVANE_LISTEN_ADDRESS", ""}}, badBind},
        RefusalCase{"ListenAddressWithZone",
                    {"serve", "--public-host", "bouncer.example.com", "--listen-address", "fe80::1%eth0"}, {}, badBind},
        RefusalCase{"ListenAddressHostname",
                    {"serve", "--public-host", "bouncer.example.com", "--listen-address", "bouncer.example.com"}, {},
                    badBind},
        RefusalCase{"PublicPort0", {"serve", "--public-host", "bouncer.example.com", "--public-port", "0"}, {},
                    badPort},
        RefusalCase{"ListenPortIsAdministratorPort",
                    {"serve", "--public-host", "bouncer.example.com", "--listen-port", "47668"}, {},
                    "The encrypted listener and administrator API must use different ports."},
        RefusalCase{"ListenPortSameAsPort",
                    {"serve", "--public-host", "bouncer.example.com", "--port", "9000", "--listen-port", "9000"}, {},
                    "The encrypted listener and administrator API must use different ports."},
        RefusalCase{"IdentAddressWithoutPort", {"serve", "--public-host", "bouncer.example.com"},
                    {{"ELVANE_IDENT_ADDRESS", "10.0.0.1"}}, identWithoutPort},
        RefusalCase{"IdentProxyWithoutPort",
                    {"serve", "--public-host", "bouncer.example.com", "--ident-proxy", "10.0.0.1"}, {},
                    identWithoutPort},
        RefusalCase{"IdentPortIsListenPort", {"serve", "--public-host", "bouncer.example.com", "--ident-port", "47670"},
                    {}, identClash},
        RefusalCase{"IdentPortIsAdministratorPort",
                    {"serve", "--public-host", "bouncer.example.com", "--ident-port", "47668"}, {}, identClash},
        RefusalCase{"IdentPortEmpty", {"serve", "--public-host", "bouncer.example.com", "--ident-port", ""}, {},
                    badPort},
        RefusalCase{"IdentAddressWithZone",
                    {"serve", "--public-host", "bouncer.example.com", "--ident-port", "113", "--ident-address",
                     "fe80::1%eth0"},
                    {},
                    "The ident listener requires a literal bind IP and a port between 1 and 65535."},
        RefusalCase{"IdentProxyBroadcast",
                    {"serve", "--public-host", "bouncer.example.com", "--ident-port", "113", "--ident-proxy",
                     "255.255.255.255"},
                    {},
                    "The trusted ident proxy must be one literal host IP address."},
        RefusalCase{"IdentProxyUnspecified", {"serve", "--public-host", "bouncer.example.com", "--ident-port", "113"},
                    {{"ELVANE_IDENT_PROXY", "::"}},
                    "The trusted ident proxy must be one literal host IP address."}),
    [](const auto& info) { return info.param.name; });

TEST(BouncerOptionsTest, DesktopDefaultsAndFlags) {
    // No command word, so this is desktop mode, and the path from the environment has to lose to
    // the option.
    auto options = BouncerOptions::parse({"--data-dir", " rel/dir ", "--allow-insecure-loopback", "--host", "::1",
                                          "--port", "+9000", "--lan-port", "9001", "--direct-port", "9002"},
                                         {{"ELVANE_DATA_DIR", "/ignored"}});
    ASSERT_TRUE(options) << options.error().description;
    EXPECT_EQ(options->command, Command::desktop);
    // The blank check looks past whitespace, but a path that passes it is not trimmed, as spaces
    // may belong to a directory name.
    EXPECT_EQ(options->dataDirectory, " rel/dir ");  // kept verbatim
    EXPECT_EQ(options->host, "::1");
    EXPECT_EQ(options->port, 9000);
    EXPECT_EQ(options->lanPort, 9001);
    EXPECT_EQ(options->directPort, 9002);
    EXPECT_TRUE(options->allowInsecureLoopback);
    // Both configurations are optional and stay empty outside server mode, so code that reads them
    // must check first.
    EXPECT_FALSE(options->serverConfiguration);
    EXPECT_FALSE(options->identConfiguration);
}

TEST(BouncerOptionsTest, SubcommandsUseTheDataDirectoryVariableOrSlashData) {
    // Neither option nor variable is given, which leads to /data; desktop mode would refuse the
    // same input.
    auto fallback = BouncerOptions::parse({"status", "--quiet"}, {});
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->command, Command::status);
    EXPECT_EQ(fallback->dataDirectory, "/data");
    EXPECT_TRUE(fallback->quiet);
    // The default administrator port, which is why the table's --listen-port 47668 clashes without
    // any --port.
    EXPECT_EQ(fallback->port, 47668);

    auto fromVariable = BouncerOptions::parse({"pair", "--json"}, {{"ELVANE_DATA_DIR", "/srv/velkin"}});
    ASSERT_TRUE(fromVariable);
    EXPECT_EQ(fromVariable->dataDirectory, "/srv/velkin");
    EXPECT_TRUE(fromVariable->json);

    // The data directory is looked for in this order: the option, then ELVANE_DATA_DIR, then
    // /data.
    auto optionWins = BouncerOptions::parse({"hosted-status", "--data-dir", "/x"}, {{"ELVANE_DATA_DIR", "/y"}});
    ASSERT_TRUE(optionWins);
    EXPECT_EQ(optionWins->command, Command::hostedStatus);
    EXPECT_EQ(optionWins->dataDirectory, "/x");
}

TEST(BouncerOptionsTest, RevokeStoresTheDeviceInLowerCase) {
    // The device ID may follow the options; it need not come directly after the command.
    auto options = BouncerOptions::parse({"revoke", "--data-dir", "/d", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"}, {});
    ASSERT_TRUE(options);
    EXPECT_EQ(options->deviceID, "3f2504e0-4f89-11d3-9a0c-0305e82c3301");
}

TEST(BouncerOptionsTest, ServerModeDefaults) {
    // The public host is trimmed and put in lower case, so "  Bouncer.Example.COM " becomes
    // "bouncer.example.com". This differs from the data directory, which is kept as typed.
    auto options = BouncerOptions::parse({"serve"}, {{"ELVANE_PUBLIC_HOST", "  Bouncer.Example.COM "}});
    ASSERT_TRUE(options) << options.error().description;
    EXPECT_EQ(options->command, Command::serve);
    EXPECT_EQ(options->dataDirectory, "/data");
    ASSERT_TRUE(options->serverConfiguration);
    // The fields are, in order, the bind address, the listen port, the public host and the public
    // port. Only the host was given, so the other three are the defaults.
    EXPECT_EQ(*options->serverConfiguration,
              (velkin::runtime::ServerConfiguration{"0.0.0.0", 47670, "bouncer.example.com", 47670}));
    EXPECT_FALSE(options->identConfiguration);
}

TEST(BouncerOptionsTest, ServerModeOptionsWinOverTheEnvironment) {
    Environment environment{{"ELVANE_PUBLIC_HOST", "env.example.com"}, {"ELVANE_LISTEN_PORT", "7000"},
                            {"ELVANE_LISTEN_ADDRESS", "10.0.0.1"},      {"ELVANE_PUBLIC_PORT", "7001"},
                            {"ELVANE_IDENT_PORT", ""},                  {"ELVANE_IDENT_ADDRESS", ""}};
    // With no options at all, each value comes from its variable; 7000 and 7001 differ so that
    // swapped listen and public ports would show.
    auto fromEnvironment = BouncerOptions::parse({"serve"}, environment);
    ASSERT_TRUE(fromEnvironment) << fromEnvironment.error().description;
    EXPECT_EQ(*fromEnvironment->serverConfiguration,
              (velkin::runtime::ServerConfiguration{"10.0.0.1", 7000, "env.example.com", 7001}));
    EXPECT_FALSE(fromEnvironment->identConfiguration);  // empty ident variables count as unset

    // The same arguments as in the accepted call below plus --direct-port, so that flag alone
    // causes the refusal.
    auto fromOptions = BouncerOptions::parse({"serve", "--public-host", "2600:1F18::0:1", "--listen-port", "8000",
                                              "--listen-address", "::", "--direct-port", "1"},
                                             environment);
    // --direct-port belongs to desktop mode only.
    ASSERT_FALSE(fromOptions);

    auto options = BouncerOptions::parse(
        {"serve", "--public-host", "2600:1F18::0:1", "--listen-port", "8000", "--listen-address", "::"}, environment);
    ASSERT_TRUE(options) << options.error().description;
    // Each setting is decided separately: address, listen port and host come from the options,
    // while the public port 7001 still comes from the environment. The IPv6 host is rewritten in
    // its short lower-case form, 2600:1F18::0:1 to 2600:1f18::1.
    EXPECT_EQ(*options->serverConfiguration,
              (velkin::runtime::ServerConfiguration{"::", 8000, "2600:1f18::1", 7001}));
}

TEST(BouncerOptionsTest, PublicPortDefaultsToTheListenPort) {
    auto options = BouncerOptions::parse({"serve", "--public-host", "8.8.8.8", "--listen-port", "6000"}, {});
    ASSERT_TRUE(options);
    // Follows the listen port actually in use, 6000, and not the default 47670.
    EXPECT_EQ(options->serverConfiguration->publicPort, 6000);
}

TEST(BouncerOptionsTest, IdentListenerSettings) {
    // The port and proxy come from options and the address from the environment, so one listener
    // can be put together from both sources.
    auto options = BouncerOptions::parse({"serve", "--public-host", "bouncer.example.com", "--ident-port", "113",
                                          "--ident-proxy", "0:0::A"},
                                         {{"ELVANE_IDENT_ADDRESS", "0.0.0.0"}});
    ASSERT_TRUE(options) << options.error().description;
    ASSERT_TRUE(options->identConfiguration);
    EXPECT_EQ(options->identConfiguration->bindAddress, "0.0.0.0");  // may share the listen address
    EXPECT_EQ(options->identConfiguration->port, 113);
    // Normalised like the public host: 0:0::A becomes ::a, giving one spelling per address.
    EXPECT_EQ(options->identConfiguration->trustedProxy, "::a");

    auto fromEnvironment = BouncerOptions::parse({"serve", "--public-host", "bouncer.example.com"},
                                                 {{"ELVANE_IDENT_PORT", "1113"}, {"ELVANE_IDENT_ADDRESS", "::1"}});
    ASSERT_TRUE(fromEnvironment);
    // Without a proxy setting the third field stays empty instead of getting a default.
    EXPECT_EQ(fromEnvironment->identConfiguration,
              (velkin::irc::IdentConfiguration{"::1", 1113, std::nullopt}));
}

TEST(BouncerOptionsTest, HelpIsFoundAnywhere) {
    EXPECT_TRUE(velkin::runtime::asksForHelp({"-h"}));
    // Found without parsing, so help is still shown when the other arguments, here an unknown
    // command and port 0, would be refused.
    EXPECT_TRUE(velkin::runtime::asksForHelp({"bogus", "--port", "0", "--help"}));
    // Only the exact words count: neither a longer option that starts with --help nor a capital
    // -H.
    EXPECT_FALSE(velkin::runtime::asksForHelp({"--helpful", "-H"}));
    auto usage = velkin::runtime::usageText();
    EXPECT_TRUE(usage.starts_with("Usage:\n  velkin serve --public-host HOST [--data-dir PATH]\n"));
    EXPECT_TRUE(usage.ends_with("for isolated tests."));
    // The text ends without a line break, so 36 breaks mean 37 lines. Adding or removing a line of
    // usage means changing this number.
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 36);
}

}  // namespace

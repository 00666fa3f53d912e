/*
 * Feeds one table of inputs to DirectAccessHost::canonical and checks both outcomes: the single
 * spelling in which a public hostname or IP address is kept, or a refusal. Each row becomes a test
 * of its own, run by one body that branches on whether the row has an expected result. The rows
 * share only the constant label63, so they may run in any order. Many of them sit in pairs on
 * either side of a limit, so that a limit moved by one shows up as a failing row.
 */
#include "core/access/DirectAccessHost.h"

#include <gtest/gtest.h>

using velkin::access::DirectAccessHost;

namespace {

struct HostCase {
    // Becomes the last part of the test's name through the generator at the end of the table, so
    // it must be unique there and hold only letters, digits and underscores.
    const char* name;
    std::string input;
    std::optional<std::string> canonical;  // absent: refused
};

class DirectAccessHostTest : public ::testing::TestWithParam<HostCase> {};

TEST_P(DirectAccessHostTest, CanonicalFormOrRefusal) {
    const auto& c = GetParam();
    auto result = DirectAccessHost::canonical(c.input);
    if (!c.canonical) {
        ASSERT_FALSE(result) << c.input << " gave " << *result;
        // One status and one sentence are expected for each refused row, whatever is wrong with
        // its input; a message made more specific for one kind of mistake would fail here.
        EXPECT_EQ(result.error().status, 400);
        EXPECT_EQ(result.error().description, "Enter a public hostname or IP address without a scheme, path, or port.");
        return;
    }
    ASSERT_TRUE(result) << c.input;
    EXPECT_EQ(*result, *c.canonical);
    // With value_or a refusal of the canonical form fails the comparison instead of being read as
    // a value.
    EXPECT_EQ(DirectAccessHost::canonical(*result).value_or(""), *result);  // idempotent
}

const std::string label63(63, 'a');

INSTANTIATE_TEST_SUITE_P(
    Hosts, DirectAccessHostTest,
    ::testing::Values(
        HostCase{"TrimmedAndLowered", "  Bouncer.Example.COM \n", "bouncer.example.com"},
        HostCase{"LocalhostAsFirstLabel", "localhost.example.com",
                 "localhost.example.com"},  // reserved only as the last part
        HostCase{"SingleLabel", "bouncer", std::nullopt},
        HostCase{"LocalSuffix", "my.local", std::nullopt},
        HostCase{"HomeName", "home", std::nullopt},
        HostCase{"TrailingDot", "bouncer.example.com.", std::nullopt},
        HostCase{"EmptyLabel", "a..example.com", std::nullopt},
        HostCase{"FiveNumericLabels", "1.2.3.4.5", std::nullopt},
        HostCase{"NumericLastLabel", "host.123", std::nullopt},
        HostCase{"AlphanumericLastLabel", "host.12a", "host.12a"},
        HostCase{"IPv4OctetTooLarge", "256.1.1.1", std::nullopt},
        HostCase{"Label63Bytes", label63 + ".com", label63 + ".com"},
        HostCase{"Label64Bytes", label63 + "a.com", std::nullopt},
        HostCase{"LeadingHyphen", "-a.example.com", std::nullopt},
        HostCase{"TrailingHyphen", "a-.example.com", std::nullopt},
        HostCase{"Underscore", "a_b.example.com", std::nullopt},
        HostCase{"NonASCII", "bücher.example.com", std::nullopt},
        HostCase{"Scheme", "https://bouncer.example.com", std::nullopt},
        HostCase{"Path", "bouncer.example.com/path", std::nullopt},
        HostCase{"Port", "bouncer.example.com:443", std::nullopt},
        HostCase{"Blank", "   ", std::nullopt},
        HostCase{"Empty", "", std::nullopt},
        HostCase{"Name253Bytes", label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b'),
                 label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b')},
        HostCase{"Name254Bytes", label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b'), std::nullopt},
        HostCase{"PublicIPv4", "8.8.8.8", "8.8.8.8"},
        HostCase{"BelowSharedAddressSpace", "100.63.255.255", "100.63.255.255"},
        HostCase{"SharedAddressSpace", "100.64.0.0", std::nullopt},
        HostCase{"PrivateIPv4_172", "172.31.255.255", std::nullopt},
        HostCase{"AbovePrivateIPv4_172", "172.32.0.0", "172.32.0.0"},
        HostCase{"DocumentationIPv4", "192.0.2.1", std::nullopt},
        HostCase{"BenchmarkingIPv4", "198.18.0.0", std::nullopt},
        HostCase{"PastDocumentationIPv4_203", "203.0.114.1", "203.0.114.1"},
        HostCase{"MulticastIPv4", "224.0.0.1", std::nullopt},
        HostCase{"PrivateIPv4_10", "10.1.2.3", std::nullopt},
        HostCase{"LoopbackIPv4", "127.0.0.1", std::nullopt},
        HostCase{"IPv6Compressed", "2600:1F18:0:0:0:0:0:1", "2600:1f18::1"},
        HostCase{"PublicIPv6", "2001:200::1", "2001:200::1"},
        HostCase{"ProtocolAssignmentIPv6", "2001:1ff::1", std::nullopt},
        HostCase{"DocumentationIPv6", "2001:db8::1", std::nullopt},
        HostCase{"SixToFourIPv6", "2002::1", std::nullopt},
        HostCase{"DocumentationIPv6_3fff", "3fff:fff::1", std::nullopt},
        HostCase{"PastDocumentationIPv6_3fff", "3fff:1000::1", "3fff:1000::1"},
        HostCase{"LinkLocalIPv6", "fe80::1", std::nullopt},
        HostCase{"UniqueLocalIPv6", "fd00::1", std::nullopt},
        HostCase{"IPv4MappedIPv6", "::ffff:8.8.8.8", std::nullopt},
        HostCase{"BracketedIPv6", "[2600::1]", std::nullopt},
        HostCase{"ZoneIndexIPv6", "2600::1%eth0", std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace

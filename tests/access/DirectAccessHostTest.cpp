#include "core/access/DirectAccessHost.h"

#include <gtest/gtest.h>

using velkin::access::DirectAccessHost;

namespace {

struct HostCase {
    std::string input;
    std::optional<std::string> canonical;  // absent: refused
};

class DirectAccessHostTest : public testing::TestWithParam<HostCase> {};

TEST_P(DirectAccessHostTest, CanonicalFormOrRefusal) {
    const auto& c = GetParam();
    auto result = DirectAccessHost::canonical(c.input);
    if (!c.canonical) {
        ASSERT_FALSE(result) << c.input << " gave " << *result;
        EXPECT_EQ(result.error().status, 400);
        EXPECT_EQ(result.error().description, "Enter a public hostname or IP address without a scheme, path, or port.");
        return;
    }
    ASSERT_TRUE(result) << c.input;
    EXPECT_EQ(*result, *c.canonical);
    EXPECT_EQ(DirectAccessHost::canonical(*result).value_or(""), *result);  // idempotent
}

const std::string label63(63, 'a');

INSTANTIATE_TEST_SUITE_P(
    Hosts, DirectAccessHostTest,
    testing::Values(
        HostCase{"  Bouncer.Example.COM \n", "bouncer.example.com"},
        HostCase{"localhost.example.com", "localhost.example.com"},  // reserved only as the last part
        HostCase{"bouncer", std::nullopt}, HostCase{"my.local", std::nullopt}, HostCase{"home", std::nullopt},
        HostCase{"bouncer.example.com.", std::nullopt}, HostCase{"a..example.com", std::nullopt},
        HostCase{"1.2.3.4.5", std::nullopt}, HostCase{"host.123", std::nullopt}, HostCase{"host.12a", "host.12a"},
        HostCase{"256.1.1.1", std::nullopt}, HostCase{label63 + ".com", label63 + ".com"},
        HostCase{label63 + "a.com", std::nullopt}, HostCase{"-a.example.com", std::nullopt},
        HostCase{"a-.example.com", std::nullopt}, HostCase{"a_b.example.com", std::nullopt},
        HostCase{"bücher.example.com", std::nullopt}, HostCase{"https://bouncer.example.com", std::nullopt},
        HostCase{"bouncer.example.com/path", std::nullopt}, HostCase{"bouncer.example.com:443", std::nullopt},
        HostCase{"   ", std::nullopt}, HostCase{"", std::nullopt},
        HostCase{label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b'),
                 label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b')},  // 253 bytes
        HostCase{label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b'), std::nullopt},
        HostCase{"8.8.8.8", "8.8.8.8"}, HostCase{"100.63.255.255", "100.63.255.255"},
        HostCase{"100.64.0.0", std::nullopt}, HostCase{"172.31.255.255", std::nullopt},
        HostCase{"172.32.0.0", "172.32.0.0"}, HostCase{"192.0.2.1", std::nullopt},
        HostCase{"198.18.0.0", std::nullopt}, HostCase{"203.0.114.1", "203.0.114.1"},
        HostCase{"224.0.0.1", std::nullopt}, HostCase{"10.1.2.3", std::nullopt}, HostCase{"127.0.0.1", std::nullopt},
        HostCase{"2600:1F18:0:0:0:0:0:1", "2600:1f18::1"}, HostCase{"2001:200::1", "2001:200::1"},
        HostCase{"2001:1ff::1", std::nullopt}, HostCase{"2001:db8::1", std::nullopt},
        HostCase{"2002::1", std::nullopt}, HostCase{"3fff:fff::1", std::nullopt},
        HostCase{"3fff:1000::1", "3fff:1000::1"}, HostCase{"fe80::1", std::nullopt}, HostCase{"fd00::1", std::nullopt},
        HostCase{"::ffff:8.8.8.8", std::nullopt}, HostCase{"[2600::1]", std::nullopt},
        HostCase{"2600::1%eth0", std::nullopt}));

}  // namespace

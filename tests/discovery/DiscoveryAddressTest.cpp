/*
 * Checks how host addresses are turned into the ones a discovery may use: which ranges count as
 * public, how a linked getaddrinfo list is filtered and capped, and what the system resolver gives
 * back. The range checks run as a parameterised table of literals. The collection tests build
 * their lists with Answer, whose head() must be called after the last entry is added, and compare
 * the result as text through texts().
 */
#include "core/discovery/DiscoveryAddress.h"

#include <netdb.h>

#include <list>

#include <gtest/gtest.h>

namespace velkin::discovery {
namespace {

// Dereferences the parse result unchecked, so a literal passed here has to be a valid address. The
// port 443 is what collected addresses are expected to carry as well.
SocketAddress address(const std::string& literal) { return *SocketAddress::parse(literal, 443); }

struct PublicCase {
    std::string literal;
    bool isPublic;
};

class DiscoveryAddressPublicTest : public ::testing::TestWithParam<PublicCase> {};

TEST_P(DiscoveryAddressPublicTest, DecidesAtTheRangeBoundaries) {
    EXPECT_EQ(DiscoveryAddress::isPublic(address(GetParam().literal)), GetParam().isPublic) << GetParam().literal;
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, DiscoveryAddressPublicTest,
    ::testing::ValuesIn(std::vector<PublicCase>{
        {"100.63.255.255", true},  {"100.128.0.0", true},      {"100.64.0.0", false},     {"100.127.255.255", false},
        {"172.15.255.255", true},  {"172.32.0.0", true},       {"172.16.0.0", false},     {"172.31.255.255", false},
        {"192.0.1.1", true},       {"192.0.3.1", true},        {"192.0.0.1", false},      {"192.0.2.1", false},
        {"198.17.255.255", true},  {"198.20.0.0", true},       {"198.18.0.0", false},     {"198.19.255.255", false},
        {"198.51.101.1", true},    {"203.0.114.1", true},      {"223.255.255.255", true}, {"224.0.0.1", false},
        {"255.255.255.255", false}, {"0.0.0.0", false},        {"10.1.2.3", false},       {"127.0.0.1", false},
        {"169.254.1.1", false},    {"192.88.99.1", false},     {"192.168.0.1", false},    {"8.8.8.8", true},
        {"2001:200::1", true},     {"2001:db7::1", true},      {"2003::1", true},         {"3ffe::1", true},
        {"3fff:1000::1", true},    {"2001:1ff::1", false},     {"2001:db8::1", false},    {"2002::1", false},
        {"3fff:fff::1", false},    {"4000::1", false},         {"fe80::1", false},        {"fd00::1", false},
        {"::1", false},            {"::ffff:8.8.8.8", false},  {"::", false}}),
    [](const auto& info) {
        std::string name = info.param.literal;
        // The cast to unsigned char matters because std::isalnum is undefined for negative values.
        for (auto& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST(DiscoveryAddressTest, AGlobalAddressWithAScopeIsNotPublic) {
    // The remaining fifteen bytes are zero, which makes this 2600::. The two checks differ only in
    // the scope argument, so the scope alone turns the answer.
    std::uint8_t bytes[16] = {0x26};
    EXPECT_TRUE(DiscoveryAddress::isPublic(SocketAddress::ipv6(bytes, 443)));
    EXPECT_FALSE(DiscoveryAddress::isPublic(SocketAddress::ipv6(bytes, 443, 1)));
}

// A getaddrinfo answer built by hand.
class Answer {
public:
    // Each entry points into the stored copy of its address. The address is stored with port 80,
    // so a 443 in the collected result must have been set by collect() and not merely carried
    // over.
    Answer& add(const std::string& literal, int socketType = SOCK_STREAM, std::uint32_t scope = 0) {
        auto parsed = address(literal);
        // Only the IPv6 socket address has a scope field; for an IPv4 literal the scope argument
        // is ignored.
        if (parsed.family() == AF_INET6) reinterpret_cast<sockaddr_in6&>(parsed.storage).sin6_scope_id = scope;
        addresses.push_back(parsed.withPort(80));
        addrinfo entry{};
        entry.ai_family = parsed.family();
        entry.ai_socktype = socketType;
        entry.ai_addrlen = parsed.length();
        entry.ai_addr = reinterpret_cast<sockaddr*>(&addresses.back().storage);
        entries.push_back(entry);
        return *this;
    }
    // A zeroed entry has a null ai_addr and no length, which collect() has to step over without
    // reading it.
    Answer& addWithoutAddress() {
        entries.push_back(addrinfo{});
        return *this;
    }
    // Rebuilds the ai_next links on each call, ending with null, and returns null for an empty
    // answer. An entry added later is not reliably linked until head() is called again, and the
    // pointer lives no longer than this Answer.
    const addrinfo* head() {
        for (auto it = entries.begin(); it != entries.end(); ++it) it->ai_next = std::next(it) == entries.end() ? nullptr : &*std::next(it);
        return entries.empty() ? nullptr : &entries.front();
    }

private:
    // Lists keep their elements in place as they grow. A vector could move them and leave ai_addr
    // and ai_next dangling.
    std::list<SocketAddress> addresses;
    std::list<addrinfo> entries;
};

// Joins address and port with a plain colon and no brackets, so an IPv6 entry reads 2600::1:443.
std::vector<std::string> texts(const std::vector<SocketAddress>& addresses) {
    std::vector<std::string> result;
    for (const auto& a : addresses) result.push_back(a.ipText() + ":" + std::to_string(a.port()));
    return result;
}

TEST(DiscoveryAddressTest, CollectsEachAddressOnceOnPort443InTheResolversOrder) {
    Answer answer;
    // getaddrinfo commonly lists one address once per socket type, hence the three copies that
    // must collapse into one. The entry without an address and the scoped link-local one are
    // dropped without ending the walk.
    answer.add("203.0.113.5", SOCK_STREAM).add("203.0.113.5", SOCK_DGRAM).add("203.0.113.5", SOCK_RAW)
        .addWithoutAddress().add("2600::1").add("fe80::1", SOCK_STREAM, 2);
    auto collected = DiscoveryAddress::collect(answer.head());
    ASSERT_TRUE(collected);
    EXPECT_EQ(texts(*collected), (std::vector<std::string>{"203.0.113.5:443", "2600::1:443"}));
}

TEST(DiscoveryAddressTest, KeepsTheFirstEight) {
    Answer answer;
    // Ten distinct addresses go in. The size shows the cap, and the last one being .8 shows that
    // the earliest are kept.
    for (int i = 1; i <= 10; ++i) answer.add("198.51.101." + std::to_string(i));
    auto collected = DiscoveryAddress::collect(answer.head());
    ASSERT_TRUE(collected);
    ASSERT_EQ(collected->size(), 8u);
    EXPECT_EQ(collected->back().ipText(), "198.51.101.8");
}

TEST(DiscoveryAddressTest, ReadsNoMoreThanSixtyFourEntries) {
    const std::string unresolved = "Could not resolve this discovery domain.";
    Answer linkScoped;
    // Skipped entries count towards the limit too: 64 unusable ones use it up, so the usable
    // address in position 65 is not reached and the result is an error, not an empty list.
    for (int i = 0; i < 64; ++i) linkScoped.add("fe80::1", SOCK_STREAM, 3);
    linkScoped.add("8.8.8.8");
    auto refused = DiscoveryAddress::collect(linkScoped.head());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 502);
    EXPECT_EQ(refused.error().description, unresolved);

    Answer atTheLimit;
    for (int i = 0; i < 63; ++i) atTheLimit.add("fe80::1", SOCK_STREAM, 3);
    atTheLimit.add("8.8.8.8");
    EXPECT_TRUE(DiscoveryAddress::collect(atTheLimit.head()));

    EXPECT_EQ(DiscoveryAddress::collect(nullptr).error().description, unresolved);
}

TEST(DiscoveryAddressTest, ResolvesThroughTheSystem) {
    // A numeric literal needs no name server, so this works offline. Loopback comes back as a
    // result, which shows that resolve() leaves the public-address check to its caller.
    auto local = DiscoveryAddress::resolve("127.0.0.1");
    ASSERT_TRUE(local);
    EXPECT_EQ(texts(*local), std::vector<std::string>{"127.0.0.1:443"});
    EXPECT_EQ(DiscoveryAddress::resolve("no such name.invalid").error().status, 502);
}

}  // namespace
}  // namespace velkin::discovery

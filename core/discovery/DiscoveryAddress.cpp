/*
 * Builds, compares and classifies IPv4 and IPv6 socket addresses, and turns a host name into a
 * short list of them. `resolve` asks the system resolver and passes its linked list to `collect`,
 * which copies each usable entry into a `SocketAddress` of its own, so nothing points into the
 * list once it is freed. The family stored in an address decides how its bytes are read, and an
 * address of another family has length 0. No state is shared between calls.
 */
#include "core/discovery/DiscoveryAddress.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/platform/PublicAddress.h"

namespace velkin::discovery {

namespace {

const APIError unresolvedDomain{502, "Could not resolve this discovery domain."};

}  // namespace

// Takes the address bytes in network order and the port in host order. The structure starts zeroed
// because `operator==` compares its raw bytes, padding included.
SocketAddress SocketAddress::ipv4(const std::uint8_t (&bytes)[4], std::uint16_t port) {
    SocketAddress result;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&v4.sin_addr, bytes, 4);
    std::memcpy(&result.storage, &v4, sizeof v4);
    return result;
}

SocketAddress SocketAddress::ipv6(const std::uint8_t (&bytes)[16], std::uint16_t port, std::uint32_t scope) {
    SocketAddress result;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_scope_id = scope;
    std::memcpy(&v6.sin6_addr, bytes, 16);
    std::memcpy(&result.storage, &v6, sizeof v6);
    return result;
}

// `inet_pton` does no name lookup, so a host name ends in the 400 error. A parsed IPv6 address
// gets scope 0.
Result<SocketAddress> SocketAddress::parse(const std::string& literal, std::uint16_t port) {
    std::uint8_t v4[4];
    if (inet_pton(AF_INET, literal.c_str(), v4) == 1) return ipv4(v4, port);
    std::uint8_t v6[16];
    if (inet_pton(AF_INET6, literal.c_str(), v6) == 1) return ipv6(v6, port);
    return APIError{400, "Enter an IPv4 or IPv6 address."};
}

socklen_t SocketAddress::length() const {
    return family() == AF_INET ? sizeof(sockaddr_in) : family() == AF_INET6 ? sizeof(sockaddr_in6) : 0;
}

std::uint16_t SocketAddress::port() const {
    if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
    if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
    return 0;
}

// An address of another family comes back unchanged, since it has no port field to set.
SocketAddress SocketAddress::withPort(std::uint16_t port) const {
    SocketAddress copy = *this;
    if (family() == AF_INET) reinterpret_cast<sockaddr_in&>(copy.storage).sin_port = htons(port);
    if (family() == AF_INET6) reinterpret_cast<sockaddr_in6&>(copy.storage).sin6_port = htons(port);
    return copy;
}

// Gives the bare address, without port, scope or brackets, and empty text for another family.
// INET6_ADDRSTRLEN leaves room for the longest form of either family and its terminating null.
std::string SocketAddress::ipText() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, text, sizeof text);
    if (family() == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, text, sizeof text);
    return text;
}

bool SocketAddress::operator==(const SocketAddress& other) const {
    return length() == other.length() && length() != 0 && std::memcmp(&storage, &other.storage, length()) == 0;
}

Result<std::vector<SocketAddress>> DiscoveryAddress::resolve(const std::string& name) {
    addrinfo* head = nullptr;
    // Without hints the resolver may list one address several times, once for each socket type;
    // `collect` drops the repeats.
    if (getaddrinfo(name.c_str(), "443", nullptr, &head) != 0) return unresolvedDomain;
    auto collected = collect(head);
    freeaddrinfo(head);
    return collected;
}

Result<std::vector<SocketAddress>> DiscoveryAddress::collect(const addrinfo* head) {
    std::vector<SocketAddress> result;
    std::size_t read = 0;
    // `read` also counts skipped and repeated entries, because `continue` still runs the loop's
    // step. A list of 100 copies of one address therefore stops after 64 entries with one result.
    for (auto* entry = head; entry && read < maximumEntriesRead && result.size() < maximumAddresses;
         entry = entry->ai_next, ++read) {
        if (!entry->ai_addr) continue;
        std::optional<SocketAddress> address;
        // The length test comes before the copy, so a short entry is never read past its end.
        if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in v4;
            std::memcpy(&v4, entry->ai_addr, sizeof v4);
            std::uint8_t bytes[4];
            std::memcpy(bytes, &v4.sin_addr, 4);
            address = SocketAddress::ipv4(bytes, 443);
        } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 v6;
            std::memcpy(&v6, entry->ai_addr, sizeof v6);
            if (v6.sin6_scope_id != 0) continue;  // link-scoped: means nothing off this host
            std::uint8_t bytes[16];
            std::memcpy(bytes, &v6.sin6_addr, 16);
            address = SocketAddress::ipv6(bytes, 443);
        }
        if (address && std::find(result.begin(), result.end(), *address) == result.end())
            result.push_back(*address);
    }
    if (result.empty()) return unresolvedDomain;
    return result;
}

bool DiscoveryAddress::isLoopback(const SocketAddress& address) {
    if (address.family() == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address.storage);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.family() == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
        return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
    }
    return false;
}

// The family decides how many bytes are copied, and an IPv6 address is larger than a plain
// `sockaddr`. The reference must therefore stand for a complete address of its family.
bool DiscoveryAddress::isPublic(const sockaddr& address) {
    if (address.sa_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &address, sizeof v4);
        std::array<std::uint8_t, 4> ip;
        std::memcpy(ip.data(), &v4.sin_addr, 4);
        return platform::isPublicIPv4(ip);
    }
    if (address.sa_family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, &address, sizeof v6);
        std::array<std::uint8_t, 16> ip;
        std::memcpy(ip.data(), &v6.sin6_addr, 16);
        return platform::isPublicIPv6(ip, v6.sin6_scope_id);
    }
    return false;
}

}  // namespace velkin::discovery

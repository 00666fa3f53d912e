#include "core/discovery/DiscoveryAddress.h"

#include <array>
#include <cstdint>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

namespace velkin::discovery {

namespace {

bool isPublicIPv4(const std::array<std::uint8_t, 4>& ip) {
    const unsigned a = ip[0], b = ip[1], c = ip[2];
    if (a == 0 || a == 10 || a == 127) return false;
    if (a == 100 && b >= 64 && b <= 127) return false;   // shared address space
    if (a == 169 && b == 254) return false;              // link-local
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;
    if (a == 192 && b == 88 && c == 99) return false;    // 6to4 relay anycast
    if (a == 192 && b == 168) return false;
    if (a == 198 && (b == 18 || b == 19)) return false;  // benchmarking
    if (a == 198 && b == 51 && c == 100) return false;
    if (a == 203 && b == 0 && c == 113) return false;
    if (a >= 224) return false;                          // multicast, reserved, broadcast
    return true;
}

bool isPublicIPv6(const std::uint8_t* ip, std::uint32_t scope) {
    if (ip[0] < 0x20 || ip[0] > 0x3F) return false;  // outside 2000::/3
    if (scope != 0) return false;
    if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] <= 0x01) return false;                      // 2001::/23
    if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0x0D && ip[3] == 0xB8) return false;     // 2001:db8::/32
    if (ip[0] == 0x20 && ip[1] == 0x02) return false;                                       // 2002::/16
    if (ip[0] == 0x3F && ip[1] == 0xFF && ip[2] < 0x10) return false;                       // 3fff::/20
    return true;
}

}  // namespace

bool DiscoveryAddress::isPublic(const sockaddr& address) {
    if (address.sa_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &address, sizeof v4);
        std::array<std::uint8_t, 4> ip;
        std::memcpy(ip.data(), &v4.sin_addr, 4);
        return isPublicIPv4(ip);
    }
    if (address.sa_family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, &address, sizeof v6);
        return isPublicIPv6(v6.sin6_addr.s6_addr, v6.sin6_scope_id);
    }
    return false;
}

}  // namespace velkin::discovery

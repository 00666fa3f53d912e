/*
 * Classifies addresses by exclusion: the bytes are in network order, the first matching range
 * rejects, and an address that no line rejects counts as public. Text is turned into the same
 * bytes first, so both forms get one answer.
 */
#include "core/platform/PublicAddress.h"

#include <string>

#include <arpa/inet.h>

namespace velkin::platform {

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

bool isPublicIPv6(const std::array<std::uint8_t, 16>& ip, std::uint32_t scope) {
    if (ip[0] < 0x20 || ip[0] > 0x3F) return false;  // outside 2000::/3
    if (scope != 0) return false;
    // The 23rd bit is the seventh of the third byte, so 0x00 and 0x01 match and 2001:200:: passes.
    if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] <= 0x01) return false;                   // 2001::/23
    if (ip[0] == 0x20 && ip[1] == 0x01 && ip[2] == 0x0D && ip[3] == 0xB8) return false;  // 2001:db8::/32
    if (ip[0] == 0x20 && ip[1] == 0x02) return false;                                    // 2002::/16
    if (ip[0] == 0x3F && ip[1] == 0xFF && ip[2] < 0x10) return false;                    // 3fff::/20
    return true;
}

bool isPublicIPv4Text(std::string_view text) {
    std::array<std::uint8_t, 4> ip{};
    // inet_pton needs a terminated string, which a view does not promise, hence the copy.
    return ::inet_pton(AF_INET, std::string(text).c_str(), ip.data()) == 1 && isPublicIPv4(ip);
}

}  // namespace velkin::platform

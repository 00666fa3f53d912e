/*
 * Checks the ident listener's settings and stores its addresses in one canonical spelling, so that
 * equal addresses compare equal as text.
 */
#include "core/irc/IdentConfiguration.h"

#include <array>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace velkin::irc {

std::optional<std::string> canonicalIPLiteral(const std::string& text) {
    // Refuses a zone suffix, as in fe80::1%eth0, before any parsing.
    if (text.find('%') != std::string::npos) return std::nullopt;
    // Sized for the longer IPv6 text, so it fits both families.
    char buffer[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        inet_ntop(AF_INET, &v4, buffer, sizeof buffer);
        return std::string(buffer);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        inet_ntop(AF_INET6, &v6, buffer, sizeof buffer);
        return std::string(buffer);
    }
    return std::nullopt;
}

Result<IdentConfiguration> IdentConfiguration::make(const std::string& bindAddress, int port,
                                                    const std::optional<std::string>& trustedProxy) {
    auto bind = canonicalIPLiteral(bindAddress);
    if (port < 1 || port > 65535 || !bind)
        return APIError{400, "The ident listener requires a literal bind IP and a port between 1 and 65535."};
    IdentConfiguration configuration{*bind, port, std::nullopt};
    if (trustedProxy) {
        // A proxy stands for one host; the unspecified and broadcast addresses name none.
        constexpr std::array<std::string_view, 4> notOneHost = {"0.0.0.0", "::", "::ffff:0.0.0.0", "255.255.255.255"};
        // Canonical text lets the comparison below catch other spellings: 0:0:0:0:0:0:0:0 becomes
        // "::" and is refused.
        auto proxy = canonicalIPLiteral(*trustedProxy);
        bool refused = !proxy;
        // `refused` is tested first, so an empty `proxy` is never dereferenced.
        for (auto word : notOneHost) refused = refused || *proxy == word;
        if (refused) return APIError{400, "The trusted ident proxy must be one literal host IP address."};
        configuration.trustedProxy = *proxy;
    }
    return configuration;
}

}  // namespace velkin::irc

#pragma once
// Strict transport security (IRCv3 "sts"): the policies servers asked for, kept per host.
//
// One store per bouncer service, shared by every network's client and confined to the
// service's loop. A policy says "use TLS on this port until this time"; it is recorded
// when a TLS connection sees an advertisement with a duration, and its expiry is pushed
// forward when that connection ends. The store lives in one JSON file beside the history
// database ("<database>.sts.json"), written whole and atomically; with no path it lives in
// memory only. Each change builds a complete new map and adopts it only after the write
// succeeded, so a failed save leaves memory as it was.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/APIError.h"
#include "core/platform/Crypto.h"
#include "core/platform/Loop.h"

namespace velkin::irc {

class IRCStrictTransportSecurity final {
public:
    // Times are kept as the file keeps them, seconds since 2001-01-01T00:00:00 UTC in a
    // double: an advertised duration up to 2^64-1 neither overflows nor wraps into the past.
    struct Policy {
        platform::UUID id;
        int port = 0;                 // 1...65535
        std::uint64_t duration = 0;   // seconds, at least 1
        double expires = 0;           // seconds since 2001

        bool operator==(const Policy&) const = default;
    };

    // The value of one "sts=" capability token. Both fields may be absent.
    struct Advertisement {
        std::optional<int> port;
        std::optional<std::uint64_t> duration;

        // None for an invalid value: a repeated known key, or a port or duration that is
        // not plain digits in range.
        static std::optional<Advertisement> parse(std::string_view value);
        bool operator==(const Advertisement&) const = default;
    };

    using Policies = std::map<std::string, Policy>;

    static constexpr std::string_view unreadableText =
        "The saved IRC transport security policies could not be read. Restore the STS cache before reconnecting.";
    static constexpr std::string_view unsavedText =
        "The IRC transport security policy could not be saved. Reconnection stopped to keep this network secure.";

    // A store in memory only.
    IRCStrictTransportSecurity() = default;
    // Loads the file at `path` (none there: empty). An unreadable, undecodable or invalid
    // file fails with 500 `unreadableText`; nothing in it is repaired. Working files of
    // saves that a killed process left beside it are removed first.
    static Result<IRCStrictTransportSecurity> open(std::string path);

    // The host's policy while it is in force at `now` (expired ones stay stored).
    std::optional<Policy> policy(std::string_view host, platform::WallTime now) const;
    // A connection that recorded `policy` ended: its expiry moves to now + duration, unless
    // the host's stored policy was replaced or removed meanwhile.
    Status disconnected(std::string_view host, const Policy& policy, platform::WallTime now);
    // Replaces every policy; on failure (500 `unsavedText`) nothing changes.
    Status save(Policies policies);

    const Policies& policies() const { return known; }
    const std::optional<std::string>& path() const { return file; }

    // Lower case, one trailing "." removed.
    static std::string normalizedHost(std::string_view host);
    static double secondsSince2001(platform::WallTime time);

private:
    std::optional<std::string> file;
    Policies known;
};

}  // namespace velkin::irc

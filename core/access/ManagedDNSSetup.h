#pragma once
// The managed hostname's setup code and its state file.
//
// An operator of a managed hostname service hands the administrator one setup code,
// "irc://ddns/" and unpadded base64url of a JSON object, naming the service's HTTPS
// endpoint, the hostname record and the bearer token for it. `managed-dns.json` keeps the
// accepted setup, whether the hostname is wanted, and the last revision number used for an
// update; a revision is saved before the request that carries it is sent, so it only ever
// grows. The token stays in the file (owner-only, through the private-file helpers) and is
// never shown. Loop-confined; nothing here touches the network.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/access/LocalNetworkRegistry.h"
#include "core/access/SettingsFile.h"
#include "core/platform/APIError.h"
#include "core/platform/JSONFwd.h"

namespace velkin::access {

struct ManagedDNSSetup {
    std::int64_t version = 1;
    std::string host;      // the service, canonical, a host name (never an address literal)
    std::int64_t port = 443;
    std::string id;        // the record, a lower-case UUID
    std::string hostname;  // the managed name, canonical, never an address literal
    std::string token;     // 32 bytes in unpadded base64url

    bool operator==(const ManagedDNSSetup&) const = default;

    static constexpr std::size_t maximumCodeBytes = 4096;

    // Every failure is 400 "Paste a complete managed hostname code supplied by your operator.".
    static Result<ManagedDNSSetup> parse(std::string_view code);
    // The rules of the fields; a host refused as a public host keeps that rule's sentence.
    Status validate() const;

    boost::json::value toJSON() const;
    static Result<ManagedDNSSetup> fromJSON(const boost::json::value& value);
};

struct ManagedDNSConfiguration {
    static constexpr std::int64_t maximumRevision = 9'007'199'254'740'991;  // 2^53 - 1

    std::int64_t version = 1;
    bool enabled = false;
    std::optional<ManagedDNSSetup> setup;  // kept while disabled
    std::int64_t revision = 0;

    bool operator==(const ManagedDNSConfiguration&) const = default;

    boost::json::value toJSON() const;
    static Result<ManagedDNSConfiguration> fromJSON(const boost::json::value& value);
};

// A missing file gives the default configuration, which is not written back.
struct ManagedDNSFormat {
    static const char* const fileName;
    static const char* const unconfirmedText;
    static Result<ManagedDNSConfiguration> decode(std::string_view text);
    static std::string encode(const ManagedDNSConfiguration& configuration);
};

using ManagedDNSStorage = SettingsFile<ManagedDNSConfiguration, ManagedDNSFormat>;

}  // namespace velkin::access

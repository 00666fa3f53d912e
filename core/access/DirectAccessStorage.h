#pragma once
// The saved direct-access settings, `direct-access.json`, a settings file. A file that cannot
// be read or breaks an invariant leaves direct access unavailable until it is repaired and
// the bouncer restarts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/access/SettingsFile.h"
#include "core/platform/APIError.h"

namespace velkin::access {

struct DirectAccessConfiguration {
    int version = 1;
    bool enabled = false;
    std::optional<std::string> address;  // local IPv4 the listener binds to
    std::optional<std::string> host;     // canonical public host
    int port = 47670;                    // public port given to devices
    bool automatic = true;
    std::optional<bool> automaticAddress;

    bool operator==(const DirectAccessConfiguration&) const = default;
};

struct DirectAccessFormat {
    static const char* const fileName;
    static const char* const unconfirmedText;
    static Result<DirectAccessConfiguration> decode(std::string_view text);
    static std::string encode(const DirectAccessConfiguration& configuration);
};

using DirectAccessStorage = SettingsFile<DirectAccessConfiguration, DirectAccessFormat>;

}  // namespace velkin::access

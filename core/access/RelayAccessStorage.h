#pragma once
// The saved relay settings, `relay-access.json`, a settings file: only the private-file
// helpers touch it, since it holds both relay tokens. A file that cannot be read or
// breaks an invariant leaves relay access unavailable until it is repaired and the bouncer
// restarts; a write not confirmed on disk blocks relay access until then.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/access/RelaySetup.h"
#include "core/access/SettingsFile.h"
#include "core/platform/APIError.h"

namespace velkin::access {

struct RelayAccessConfiguration {
    int version = 1;
    bool enabled = false;
    std::optional<RelaySetup> setup;

    bool operator==(const RelayAccessConfiguration&) const = default;
};

struct RelayAccessFormat {
    static const char* const fileName;
    static const char* const unconfirmedText;
    static Result<RelayAccessConfiguration> decode(std::string_view text);
    static std::string encode(const RelayAccessConfiguration& configuration);
};

using RelayAccessStorage = SettingsFile<RelayAccessConfiguration, RelayAccessFormat>;

}  // namespace velkin::access

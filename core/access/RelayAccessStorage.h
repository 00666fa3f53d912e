#pragma once
// The saved relay settings, `relay-access.json`, a settings file: only the private-file
// helpers touch it, since it holds both relay tokens. A file that cannot be read or
// breaks an invariant leaves relay access unavailable until it is repaired and the bouncer
// restarts; a write not confirmed on disk blocks relay access until then.

#include <filesystem>
#include <optional>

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

class RelayAccessStorage : public SettingsFile<RelayAccessConfiguration> {
public:
    // The default configuration when no file exists; the reader's, decoder's and
    // validation errors otherwise.
    static Result<RelayAccessStorage> open(const std::filesystem::path& directory,
                                           StateFileSystem files = StateFileSystem::system());

    // As for the direct settings: a failed write changes nothing, an unconfirmed one is
    // adopted and blocks every later commit.
    Status commit(RelayAccessConfiguration next);

private:
    RelayAccessStorage(std::filesystem::path url, StateFileSystem files);
};

}  // namespace velkin::access

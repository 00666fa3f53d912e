#pragma once
// The saved direct-access settings, `direct-access.json`, a settings file. A file that cannot
// be read or breaks an invariant leaves direct access unavailable until it is repaired and
// the bouncer restarts.

#include <filesystem>
#include <optional>
#include <string>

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

class DirectAccessStorage : public SettingsFile<DirectAccessConfiguration> {
public:
    // The default configuration when no file exists; the reader's, decoder's and
    // validation errors otherwise.
    static Result<DirectAccessStorage> open(const std::filesystem::path& directory,
                                            StateFileSystem files = StateFileSystem::system());

    // Writes `next` and adopts it. A write that failed outright leaves file and memory as
    // they were; one whose directory flush failed is adopted and then blocks every later
    // commit with the blocked sentence, which is also what this call returns.
    Status commit(DirectAccessConfiguration next);

private:
    DirectAccessStorage(std::filesystem::path url, StateFileSystem files);
};

}  // namespace velkin::access

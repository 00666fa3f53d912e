#pragma once
// The saved direct-access settings, `direct-access.json`, read through the private-file
// helpers. A file that cannot be read or breaks an invariant leaves direct access
// unavailable until it is repaired and the bouncer restarts.

#include <filesystem>
#include <optional>
#include <string>

#include "core/access/LocalNetworkRegistry.h"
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

class DirectAccessStorage {
public:
    // The default configuration when no file exists; the reader's, decoder's and
    // validation errors otherwise.
    static Result<DirectAccessStorage> open(const std::filesystem::path& directory,
                                            StateFileSystem files = StateFileSystem::system());

    // Writes `next` and adopts it. A write that failed outright leaves file and memory as
    // they were; one whose directory flush failed is adopted and then blocks every later
    // commit with the blocked sentence, which is also what this call returns.
    Status commit(DirectAccessConfiguration next);

    const DirectAccessConfiguration& configuration() const { return current; }
    // Set once a write was not confirmed on disk; blocks direct access until restart.
    const std::optional<APIError>& storageError() const { return blocked; }

private:
    DirectAccessStorage(std::filesystem::path url, StateFileSystem files) : url(std::move(url)), files(std::move(files)) {}

    std::filesystem::path url;
    StateFileSystem files;
    DirectAccessConfiguration current;
    std::optional<APIError> blocked;
};

}  // namespace velkin::access

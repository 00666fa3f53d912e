#pragma once
// The saved relay settings, `relay-access.json`, read and written only through the
// private-file helpers: the file holds both relay tokens. A file that cannot be read or
// breaks an invariant leaves relay access unavailable until it is repaired and the bouncer
// restarts; a write not confirmed on disk blocks relay access until then.

#include <filesystem>
#include <optional>

#include "core/access/LocalNetworkRegistry.h"
#include "core/access/RelaySetup.h"
#include "core/platform/APIError.h"

namespace velkin::access {

struct RelayAccessConfiguration {
    int version = 1;
    bool enabled = false;
    std::optional<RelaySetup> setup;

    bool operator==(const RelayAccessConfiguration&) const = default;
};

class RelayAccessStorage {
public:
    // The default configuration when no file exists; the reader's, decoder's and
    // validation errors otherwise.
    static Result<RelayAccessStorage> open(const std::filesystem::path& directory,
                                           StateFileSystem files = StateFileSystem::system());

    const RelayAccessConfiguration& configuration() const { return current; }
    const std::optional<APIError>& storageError() const { return blocked; }
    // As for the direct settings: a failed write changes nothing, an unconfirmed one is
    // adopted and blocks every later commit.
    Status commit(RelayAccessConfiguration next);

private:
    RelayAccessStorage(std::filesystem::path url, StateFileSystem files) : url(std::move(url)), files(std::move(files)) {}

    std::filesystem::path url;
    StateFileSystem files;
    RelayAccessConfiguration current;
    std::optional<APIError> blocked;
};

}  // namespace velkin::access

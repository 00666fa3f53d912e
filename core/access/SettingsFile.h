#pragma once
// One settings file of the data directory, read and written only through the private-file
// helpers, with the settings it holds. A file that cannot be read or breaks an invariant
// fails the open; a write not confirmed on disk is adopted and blocks every later commit
// until the bouncer restarts, since only a restart may trust the file again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/access/LocalNetworkRegistry.h"
#include "core/platform/APIError.h"

namespace velkin::access {

template <typename Settings>
class SettingsFile {
public:
    const Settings& configuration() const { return current; }
    // Set once a write was not confirmed on disk; blocks the feature until restart.
    const std::optional<APIError>& storageError() const { return blocked; }

protected:
    // `unconfirmedText` is what a commit answers once a write was not confirmed on disk.
    SettingsFile(std::filesystem::path url, StateFileSystem files, std::string_view unconfirmedText)
        : url(std::move(url)), files(std::move(files)), unconfirmedText(unconfirmedText) {}

    // Adopts what `decode` (text to Result<Settings>) makes of the file; no file leaves the
    // defaults.
    template <typename Decode>
    Status load(Decode decode) {
        auto bytes = LocalNetworkRegistry::read(url);
        if (!bytes) return bytes.error();
        if (!*bytes) return {};
        auto settings = decode(**bytes);
        if (!settings) return settings.error();
        current = std::move(*settings);
        return {};
    }

    // Writes `bytes`, the encoding of `next`, and adopts `next`. A write that failed outright
    // leaves file and memory as they were; one whose directory flush failed is adopted and
    // then blocks every later commit with the unconfirmed text, which it also returns.
    Status store(Settings next, std::string_view bytes) {
        if (blocked) return *blocked;
        auto written = LocalNetworkRegistry::write(bytes, url, files);
        if (!written) {
            if (auto* error = std::get_if<APIError>(&written.error())) return *error;
            current = std::move(next);
            blocked = APIError{500, std::string(unconfirmedText)};
            return *blocked;
        }
        current = std::move(next);
        return {};
    }

private:
    std::filesystem::path url;
    StateFileSystem files;
    std::string_view unconfirmedText;
    Settings current;
    std::optional<APIError> blocked;
};

}  // namespace velkin::access

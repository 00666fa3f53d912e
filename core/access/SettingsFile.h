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

// `Format` names the file and writes the settings:
//   static const char* const fileName;
//   static const char* const unconfirmedText;  // what a commit answers after an unconfirmed write
//   static Result<Settings> decode(std::string_view text);  // also checks the invariants
//   static std::string encode(const Settings& settings);
template <typename Settings, typename Format>
class SettingsFile {
public:
    // The default settings when no file exists; the reader's, decoder's and validation
    // errors otherwise.
    static Result<SettingsFile> open(const std::filesystem::path& directory,
                                     StateFileSystem files = StateFileSystem::system()) {
        SettingsFile file(directory / Format::fileName, std::move(files));
        auto bytes = TRY(LocalNetworkRegistry::read(file.url));
        if (!bytes) return file;
        auto settings = TRY(Format::decode(*bytes));
        file.current = std::move(settings);
        return file;
    }

    // Writes `next` and adopts it. A write that failed outright leaves file and memory as
    // they were; one whose directory flush failed is adopted and then blocks every later
    // commit with the unconfirmed text, which is also what this call returns.
    Status commit(Settings next) {
        if (blocked) return *blocked;
        auto written = LocalNetworkRegistry::write(Format::encode(next), url, files);
        if (!written) {
            if (auto* error = std::get_if<APIError>(&written.error())) return *error;
            current = std::move(next);
            blocked = APIError{500, Format::unconfirmedText};
            return *blocked;
        }
        current = std::move(next);
        return {};
    }

    const Settings& configuration() const { return current; }
    // Set once a write was not confirmed on disk; blocks the feature until restart.
    const std::optional<APIError>& storageError() const { return blocked; }

private:
    SettingsFile(std::filesystem::path url, StateFileSystem files) : url(std::move(url)), files(std::move(files)) {}

    std::filesystem::path url;
    StateFileSystem files;
    Settings current;
    std::optional<APIError> blocked;
};

}  // namespace velkin::access

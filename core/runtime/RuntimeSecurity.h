#pragma once
// The data-directory guard: the first thing the daemon builds and the last it releases.
//
// It makes the data directory private to the user running the daemon, holds the exclusive
// `bouncer.lock` so that at most one daemon uses a directory, provides the administrator
// token (the `token` file, also read by the administration commands) and forces private
// modes on the history files before the store opens them. The lock lives exactly as long as
// the open descriptor: releasing the guard, or the process dying, frees the directory.

#include <filesystem>
#include <string>

#include "core/platform/APIError.h"

namespace velkin::runtime {

class RuntimeSecurity {
public:
    // Sets the process file-creation mask to 077, creates and secures the directory (a
    // relative path counts from the working directory), takes the lock and loads or creates
    // the token. 409 "A bouncer already owns this data directory. Reuse it instead of
    // starting another." when another guard holds the lock; other refusals are 500. Every
    // refusal of what the directory holds, and every file-system refusal of a path, is
    // `Recurrence::lasting`; a failure that may pass by itself (a full disk, no descriptor
    // left) is not.
    static Result<RuntimeSecurity> open(const std::filesystem::path& directory);

    RuntimeSecurity(RuntimeSecurity&& other) noexcept;
    RuntimeSecurity& operator=(RuntimeSecurity&& other) noexcept;
    RuntimeSecurity(const RuntimeSecurity&) = delete;
    RuntimeSecurity& operator=(const RuntimeSecurity&) = delete;
    ~RuntimeSecurity();

    // Absolute, with dot segments resolved and no trailing separator.
    const std::filesystem::path& directory() const { return dataDirectory; }
    // The Base64 text of the `token` file without its line feed: the bearer credential.
    const std::string& token() const { return administratorToken; }

private:
    RuntimeSecurity(std::filesystem::path directory, int lockDescriptor)
        : dataDirectory(std::move(directory)), lockDescriptor(lockDescriptor) {}
    void release() noexcept;

    std::filesystem::path dataDirectory;
    std::string administratorToken;
    int lockDescriptor = -1;
};

}  // namespace velkin::runtime

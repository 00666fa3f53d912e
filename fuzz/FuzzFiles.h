#pragma once
// For the targets that read files back: one private scratch directory for the whole run and
// a way to put the fuzzer's bytes into a file there.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "FuzzSupport.h"

namespace velkin::fuzz {

// Made once (mode 0700, as a data directory must be) and removed at exit, so never destroyed
// before that. In memory where the system offers it: the state files are written with a
// flush of the file and its directory, which on a disk would cost far more than the parsing.
inline const std::filesystem::path& scratchDirectory() {
    static const auto* directory = new std::filesystem::path([] {
        const std::filesystem::path memory = "/dev/shm";
        const auto parent = ::access(memory.c_str(), W_OK) == 0 ? memory : std::filesystem::temp_directory_path();
        std::string pattern = (parent / "velkin-fuzz-XXXXXX").string();
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratchDirectory(), ignored);
        });
        return pattern;
    }());
    return *directory;
}

// Replaces the file with `content`, readable and writable by its owner only.
inline void writeFile(const std::filesystem::path& path, std::string_view content) {
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(content.data(), static_cast<std::streamsize>(content.size()));
        FUZZ_CHECK(file.good());
    }
    FUZZ_CHECK(::chmod(path.c_str(), 0600) == 0);
}

}  // namespace velkin::fuzz

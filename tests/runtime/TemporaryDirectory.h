/*
 * The constructor has mkdtemp replace the pattern's X's with a unique suffix and create the
 * directory, which the object then owns until its destructor deletes the tree.
 */
#pragma once
// A fresh directory under the system's temporary folder, removed with everything in it.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace velkin::testing_support {

class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velkin-runtime-XXXXXX").string();
        if (::mkdtemp(pattern.data())) root = pattern;
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        // Without write and search permission on the root, which a test may have removed,
        // remove_all could not empty it.
        std::filesystem::permissions(root, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(root, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return root; }

private:
    std::filesystem::path root;
};

}  // namespace velkin::testing_support

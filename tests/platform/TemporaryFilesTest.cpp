/*
 * Checks how leftover temporary files are recognised by name and cleared from a folder. The first
 * test gives isTemporaryFileName a table of names and creates no files. The second fills a real
 * folder with files, a subfolder and links, runs removeLeftoverFiles over it and looks at what
 * remains. The sweep is handed its own simple name test there, so the two functions are checked
 * apart.
 */
#include "core/platform/TemporaryFiles.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/TempDirectory.h"

namespace velkin::platform {
namespace {

constexpr std::string_view upperUUID = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
constexpr std::string_view lowerUUID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

struct NameCase {
    std::string name;
    bool temporary;
};

TEST(TemporaryFilesTest, OnlyThePrefixAUUIDInItsCaseTmpAndAnEndingMakeATemporaryName) {
    const std::string prefix = "copy.db.";
    const std::string upper(upperUUID), lower(lowerUUID);
    const NameCase cases[] = {
        {prefix + upper + ".tmp", true},
        {prefix + upper + ".tmp-journal", true},
        {prefix + upper + ".tmp-wal", true},
        {prefix + lower + ".tmp", false},                          // the other letter case
        {prefix + "3F2504E0-4F89-41D3-9A0C-0305E82C330.tmp", false},  // a digit short
        {prefix + "3F2504E04F8941D39A0C0305E82C3301XXXX.tmp", false}, // no dashes
        {prefix + "3F2504E0-4F89-41D3-9A0C-0305E82C330G.tmp", false}, // not hexadecimal
        {prefix + upper + ".tmp-shm", false},                      // an ending not asked for
        {prefix + upper + ".tmp.old", false},
        {prefix + upper + ".tm", false},
        {prefix + upper, false},
        {"other.db." + upper + ".tmp", false},
        {"xcopy.db." + upper + ".tmp", false},
        {upper + ".tmp", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isTemporaryFileName(c.name, prefix, UUIDCase::upper, {"", "-journal", "-wal"}), c.temporary)
            << c.name;
    // With no endings given, a name that stops at .tmp passes, but the same name with -journal
    // after it does not: the caller has to ask for further endings.
    EXPECT_TRUE(isTemporaryFileName(prefix + lower + ".tmp", prefix, UUIDCase::lower));
    EXPECT_FALSE(isTemporaryFileName(prefix + upper + ".tmp", prefix, UUIDCase::lower));
    EXPECT_FALSE(isTemporaryFileName(prefix + lower + ".tmp-journal", prefix, UUIDCase::lower));
}

TEST(TemporaryFilesTest, RemovesOnlyAcceptedRegularFilesOfTheFolderItself) {
    velkin::testing::TempDirectory folder;
    // The stream is a temporary that closes at the end of the statement, so each file is complete
    // before the next step.
    const auto write = [](const std::filesystem::path& path) { std::ofstream(path) << "x"; };
    write(folder / "gone.tmp");
    write(folder / "kept.txt");
    std::filesystem::create_directory(folder / "folder.tmp");
    write(folder / "folder.tmp" / "inner.tmp");
    // The predicate accepts the names of both links, so it is their type that has to keep them.
    std::filesystem::create_symlink(folder / "kept.txt", folder / "link.tmp");
    std::filesystem::create_symlink(folder / "missing", folder / "dangling.tmp");

    removeLeftoverFiles(folder.path(), [](std::string_view name) { return name.ends_with(".tmp"); });
    EXPECT_FALSE(std::filesystem::exists(folder / "gone.tmp"));
    EXPECT_TRUE(std::filesystem::exists(folder / "kept.txt"));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "folder.tmp"));
    EXPECT_TRUE(std::filesystem::exists(folder / "folder.tmp" / "inner.tmp"));
    // is_symlink looks at the link itself. exists() follows it, and would report the dangling link
    // as absent even while it is still in the folder.
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.tmp"));
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "dangling.tmp"));

    // A folder that does not exist has nothing to remove.
    removeLeftoverFiles(folder / "absent", [](std::string_view) { return true; });
}

}  // namespace
}  // namespace velkin::platform

/*
 * Recognises working files by peeling the fixed parts off the front of a name, and sweeps a folder
 * in two passes, first collecting the accepted names, then deleting. The caller's predicate joins
 * the two halves.
 */
#include "core/platform/TemporaryFiles.h"

#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/platform/Crypto.h"

namespace velkin::platform {

namespace {

constexpr std::string_view temporarySuffix = ".tmp";
constexpr std::size_t uuidLength = 36;

bool isUUIDIn(std::string_view text, UUIDCase letters) {
    auto uuid = UUID::parse(text);
    // Writing the parsed UUID back and comparing it with the text rejects mixed case and the other
    // case.
    return uuid && (letters == UUIDCase::lower ? uuid->lowercase() : uuid->uppercase()) == text;
}

}  // namespace

bool isTemporaryFileName(std::string_view name, std::string_view prefix, UUIDCase letters,
                         std::initializer_list<std::string_view> endings) {
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    if (name.size() < uuidLength || !isUUIDIn(name.substr(0, uuidLength), letters)) return false;
    name.remove_prefix(uuidLength);
    if (!name.starts_with(temporarySuffix)) return false;
    name.remove_prefix(temporarySuffix.size());
    // What is left must equal an ending in full, so "" matches just when nothing follows ".tmp".
    for (auto ending : endings)
        if (name == ending) return true;
    return false;
}

void removeLeftoverFiles(const std::filesystem::path& directory,
                         const std::function<bool(std::string_view name)>& leftover) {
    // Names first, removals after: the listing is not disturbed by its own removals.
    std::vector<std::filesystem::path> found;
    // A folder that cannot be opened yields no names; an error midway ends the listing, and the
    // names found so far are still removed.
    std::error_code error;
    std::filesystem::directory_iterator entries(directory, error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const auto& path = entries->path();
        if (leftover(path.filename().native())) found.push_back(path);
    }
    for (const auto& path : found) {
        struct stat info {};
        // lstat does not follow links, so a symbolic link fails the regular-file test and stays.
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(path.c_str());
    }
}

}  // namespace velkin::platform

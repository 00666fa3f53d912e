#pragma once
// The working files velkin writes on the way to a file it replaces or copies whole: a fixed
// beginning, a new UUID and ".tmp", in the folder of the file they become. A process killed
// between creating one and renaming or removing it leaves it behind, and nothing would ever
// read or remove it; each owner of such a name removes its own leftovers when it starts,
// before it writes any. Only exact names are touched: the folder may hold anyone's files.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string_view>

namespace velkin::platform {

enum class UUIDCase { lower, upper };

// Whether `name` is `prefix`, a UUID in its 36-character form in the given letter case,
// ".tmp", and then one of `endings` ("" for the working file itself; a database copy adds
// the files SQLite keeps beside it).
bool isTemporaryFileName(std::string_view name, std::string_view prefix, UUIDCase letters,
                         std::initializer_list<std::string_view> endings = {""});

// Removes the regular files directly in `directory` whose names `leftover` accepts; links,
// folders and every other name stay. A file that cannot be removed stays too: it is never
// read, so it only costs its space until a later start.
void removeLeftoverFiles(const std::filesystem::path& directory,
                         const std::function<bool(std::string_view name)>& leftover);

}  // namespace velkin::platform

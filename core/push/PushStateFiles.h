#pragma once
// How the push engine reads and writes its small private state files. The private-file
// helpers belong to device access, above this folder, so the controller hands them down
// as functions; tests hand in their own to make writes fail.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/APIError.h"

namespace velkin::push {

struct PushFileWriteError {
    APIError error;
    // The new content did replace the file, but flushing its directory failed: the owner
    // adopts the new content and blocks further writes.
    bool replaced = false;
};

struct PushStateFiles {
    // The bytes of the file, or nothing when it does not exist.
    std::function<Result<std::optional<std::string>>(const std::filesystem::path&)> read;
    std::function<std::expected<void, PushFileWriteError>(std::string_view bytes, const std::filesystem::path&)> write;
};

}  // namespace velkin::push

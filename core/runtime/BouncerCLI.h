#pragma once
// The command-line client side of the program: the administration commands (`pair`,
// `status`, `devices`, `revoke`, `hosted-prepare`, `hosted-activate`, `hosted-status`) that
// contact the daemon already running on this machine. They never start a daemon, never take
// the data-directory lock and never print the administrator token.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/platform/APIError.h"
#include "core/runtime/BouncerOptions.h"

namespace velkin::runtime {

struct BouncerCLI {
    // Runs the one administration command named by the options; its output goes to standard
    // output, its failure comes back as the error the entry prints.
    static Status run(const BouncerOptions& options);

    // The administrator token text of the data directory's `token` file, trimmed.
    static Result<std::string> readToken(const std::filesystem::path& directory);

    // Daemon-supplied text without any Cc or Cf scalar, so nothing the daemon sends can
    // move the cursor, recolour or hide text on the user's terminal.
    static std::string terminalText(std::string_view text);
};

}  // namespace velkin::runtime

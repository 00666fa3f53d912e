#pragma once
// The command-line client side of the program: the administration commands (`pair`,
// `status`, `devices`, `revoke`, `hosted-prepare`, `hosted-activate`, `hosted-status`) that
// contact the daemon already running on this machine. They never start a daemon, never take
// the data-directory lock and never print the administrator token.

#include "core/platform/APIError.h"
#include "core/runtime/BouncerOptions.h"

namespace velkin::runtime {

struct BouncerCLI {
    // Runs the one administration command named by the options; its output goes to standard
    // output, its failure comes back as the error the entry prints.
    static Status run(const BouncerOptions& options);
};

}  // namespace velkin::runtime

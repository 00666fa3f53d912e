#pragma once
// The program's whole life: the usage text, one administration command, or the daemon.
//
// As the daemon it takes the data directory, creates the one event loop on its own thread,
// builds every component on that loop in a fixed order, binds the loopback administrator
// API, starts the listeners and networks, prints its listening lines and then sleeps until
// a shutdown closes the administrator listener. Every road to shutdown (SIGINT, SIGTERM, a
// stop request, a failing listener, a failed start-up step) goes through the host
// lifecycle's one-shot shutdown action.

#include <string>
#include <vector>

#include "core/platform/APIError.h"

namespace velkin::runtime {

struct BouncerRuntime {
    // Runs on the main thread and returns when the process is to exit: success for status
    // 0, the error whose sentence the entry prints for status 1.
    static Status run(const std::vector<std::string>& arguments);
};

}  // namespace velkin::runtime

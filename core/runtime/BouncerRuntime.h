#pragma once
// The program's whole life: the usage text, one administration command, or the daemon.
//
// As the daemon it takes the data directory, creates the one event loop on its own thread,
// builds every component on that loop in a fixed order, binds the loopback administrator
// API, starts the listeners and networks, prints its listening lines and then sleeps until
// a shutdown closes the administrator listener. Every road to shutdown (SIGINT, SIGTERM, a
// stop request, a failing listener, a failed start-up step) goes through the host
// lifecycle's one-shot shutdown action. A service manager that started it with the notify
// protocol is told when it is ready, and why it stopped when it fails
// (`ServiceManagerNotice`).

#include <string>
#include <vector>

#include "core/platform/APIError.h"

namespace velkin::runtime {

struct BouncerRuntime {
    // The exit status of a start refused for what a retry meets again (`Recurrence::lasting`,
    // decided where the refusal is made: refused arguments, a data directory another daemon
    // owns, files of the data directory that are not what they must be); the systemd unit
    // names it in RestartPreventExitStatus=, so a service manager does not retry for ever.
    // Any other failure exits with status 1.
    static constexpr int lastingFailureStatus = 2;

    struct Outcome {
        // Success for status 0, else the error whose sentence the entry prints.
        Status status;
        // Whether the failure is a refused start: an administration command's failure is
        // never one, as it starts nothing a manager would retry.
        enum class Kind { start, command } kind = Kind::start;

        int exitStatus() const {
            if (status) return 0;
            const bool lasting = kind == Kind::start && status.error().recurrence == Recurrence::lasting;
            return lasting ? lastingFailureStatus : 1;
        }
    };

    // Runs on the main thread and returns when the process is to exit.
    static Outcome run(const std::vector<std::string>& arguments);
};

}  // namespace velkin::runtime

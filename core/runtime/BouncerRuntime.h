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
    // Whether the same start, tried again unchanged, can get further than this one. Refused
    // arguments never do, nor does a data directory another daemon owns while that daemon
    // runs: a service manager that retried them would retry for ever, or take the directory
    // over unasked once the other daemon stops.
    enum class Failure { mayPass, lasting };

    // The exit status of a lasting failure; the systemd unit names it in
    // RestartPreventExitStatus=. Any other failure exits with status 1.
    static constexpr int lastingFailureStatus = 2;

    struct Outcome {
        // Success for status 0, else the error whose sentence the entry prints.
        Status status;
        Failure failure = Failure::mayPass;

        int exitStatus() const { return status ? 0 : failure == Failure::lasting ? lastingFailureStatus : 1; }
    };

    // Runs on the main thread and returns when the process is to exit.
    static Outcome run(const std::vector<std::string>& arguments);
};

}  // namespace velkin::runtime

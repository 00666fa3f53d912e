/*
 * Turns SIGINT and SIGTERM into handler calls on a thread that polls two descriptors, the signalfd
 * and an eventfd that stops it. Both signals must be blocked before construction, as an unblocked
 * one would take its ordinary action instead of waiting to be read. The destructor cancels first
 * and closes afterwards, so the thread has ended before its descriptors go.
 */
#include "core/runtime/SignalWatcher.h"

#include <cerrno>
#include <csignal>
#include <cstdint>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace velkin::runtime {

namespace {

sigset_t shutdownSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void SignalWatcher::blockShutdownSignals() {
    auto set = shutdownSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::function<void()> onSignal) {
    auto set = shutdownSignals();
    signals = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    cancelled = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signals < 0 || cancelled < 0) {
        // Without a watcher the signals keep their default action rather than being lost.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    thread = std::thread([this, onSignal = std::move(onSignal)] {
        pthread_setname_np(pthread_self(), "velkin.signals");
        while (true) {
            pollfd fds[2] = {{signals, POLLIN, 0}, {cancelled, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before the signals, so a cancel wins when both are ready and no further
            // handler call starts.
            if (fds[1].revents != 0) return;
            // The descriptor does not block, so the reads below drain what is pending and then
            // fall back to poll. SIGINT and SIGTERM pending together give two calls; the same
            // signal raised twice before a read gives one.
            signalfd_siginfo info{};
            while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) onSignal();
        }
    });
}

SignalWatcher::~SignalWatcher() {
    cancel();
    if (signals >= 0) ::close(signals);
    if (cancelled >= 0) ::close(cancelled);
}

void SignalWatcher::cancel() {
    // Covers a second cancel, and a constructor that returned without starting the thread.
    if (!thread.joinable()) return;
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(cancelled, &one, sizeof one);
    // Waits for a running handler to return, so cancel must not be called from onSignal itself.
    thread.join();
}

}  // namespace velkin::runtime

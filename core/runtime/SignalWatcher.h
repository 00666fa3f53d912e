#pragma once
// SIGINT and SIGTERM as events instead of signals.
//
// The caller blocks both signals on its own thread before anything can race them (every
// other thread of the daemon already has them blocked); the watcher's thread,
// "velkin.signals", then reads them from a signalfd and hands each to its handler, which
// does nothing but submit work to the loop. `cancel` ends the watcher; signals arriving
// later stay blocked and so are ignored.

#include <functional>
#include <thread>

namespace velkin::runtime {

class SignalWatcher {
public:
    // Blocks SIGINT and SIGTERM on the calling thread.
    static void blockShutdownSignals();

    // Call after `blockShutdownSignals`. `onSignal` runs on the watcher's thread.
    explicit SignalWatcher(std::function<void()> onSignal);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    void cancel();

private:
    int signals = -1;    // signalfd
    int cancelled = -1;  // eventfd
    std::thread thread;
};

}  // namespace velkin::runtime

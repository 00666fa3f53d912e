#pragma once
// Starts a network again by itself after the history store could not write one of its
// lines: a moment of full disk, an I/O error or a busy database must not keep it offline
// until a person reconnects it.
//
// One per network record, on the service's loop. The tries wait as a connection's own
// retries do (`irc::backoffSeconds`): 1 second after the first failure, then 2, 4, 8, 16,
// and 30 seconds for every later one. A restart writes its "Connecting to" status line
// before it opens a socket, so a try on a store that still cannot write ends there, costing
// the IRC server nothing, and asks for the next try. A try whose connection ran for a whole
// `ceiling` before the store failed again was a success: the next failure starts from 1
// second again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/platform/Loop.h"

namespace velkin::service {

class StorageRetry {
public:
    static constexpr platform::Duration ceiling = std::chrono::seconds(30);

    explicit StorageRetry(platform::Loop& loop) : loop(loop) {}

    // The store failed the network: `restart` runs after the next delay. While a try is
    // already waiting nothing changes, since one failure is met by both the connection's
    // report and the status line that tells of it.
    void failed(std::function<void()> restart);
    // The network was started or stopped otherwise (a reconnect, a settings change,
    // shutdown): the waiting try, if any, is dropped, and a connection started now is
    // measured from now, as one of the retry's own.
    void cancel();
    bool waiting() const { return pending.active(); }
    // The delay the next failure would wait, as of now.
    platform::Duration nextDelay() const;

private:
    std::int64_t attemptsAsOfNow() const;

    platform::Loop& loop;
    platform::TaskHandle pending;
    std::int64_t attempts = 0;
    std::optional<platform::MonoTime> restartedAt;
};

}  // namespace velkin::service

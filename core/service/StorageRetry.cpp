/*
 * Turns a count of failures into the delay before one scheduled restart; the time since the last
 * start decides whether that count still holds.
 */
#include "core/service/StorageRetry.h"

#include <chrono>
#include <utility>

#include "core/irc/IRCBackoff.h"

namespace velkin::service {

std::int64_t StorageRetry::attemptsAsOfNow() const {
    if (restartedAt && loop.now() - *restartedAt >= ceiling) return 0;
    return attempts;
}

platform::Duration StorageRetry::nextDelay() const {
    return std::chrono::seconds(irc::backoffSeconds(attemptsAsOfNow() + 1));
}

void StorageRetry::cancel() {
    pending.cancel();
    restartedAt = loop.now();
}

void StorageRetry::failed(std::function<void()> restart) {
    if (pending.active()) return;
    const auto delay = nextDelay();
    attempts = attemptsAsOfNow() + 1;
    pending = loop.schedule(delay, [this, restart = std::move(restart)] {
        // Set before `restart`, which may fail at once: measured from the previous try, a
        // 30-second wait would itself reset the count.
        restartedAt = loop.now();
        restart();
    });
}

}  // namespace velkin::service

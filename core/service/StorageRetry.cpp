#include "core/service/StorageRetry.h"

#include <algorithm>
#include <utility>

namespace velkin::service {

namespace {

// The connection's own sequence: 1, 2, 4, 8, 16, then 30 seconds.
platform::Duration retryDelay(std::int64_t attempt) {
    if (attempt > 6) return StorageRetry::ceiling;
    return std::min<platform::Duration>(std::chrono::seconds(std::int64_t{1} << (attempt - 1)),
                                        StorageRetry::ceiling);
}

}  // namespace

std::int64_t StorageRetry::attemptsAsOfNow() const {
    if (restartedAt && loop.now() - *restartedAt >= ceiling) return 0;
    return attempts;
}

platform::Duration StorageRetry::nextDelay() const { return retryDelay(attemptsAsOfNow() + 1); }

void StorageRetry::cancel() {
    pending.cancel();
    restartedAt = loop.now();
}

void StorageRetry::failed(std::function<void()> restart) {
    if (pending.active()) return;
    const auto delay = nextDelay();
    attempts = attemptsAsOfNow() + 1;
    pending = loop.schedule(delay, [this, restart = std::move(restart)] {
        restartedAt = loop.now();
        restart();
    });
}

}  // namespace velkin::service

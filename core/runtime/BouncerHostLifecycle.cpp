/*
 * Tracks whether one bouncer instance is ready or stopped, judges stop requests and runs the
 * shutdown action at most once. The state has no lock; the methods assert that they run on the
 * loop. `validateStop` only judges, and `shutdown` does not repeat its checks, so a caller acting
 * on a request has to validate first.
 */
#include "core/runtime/BouncerHostLifecycle.h"

#include <cassert>
#include <utility>

namespace velkin::runtime {

BouncerHostLifecycle::BouncerHostLifecycle(platform::Loop& loop, Mode mode, platform::UUID instanceID)
    : loop(loop), mode(mode), id(instanceID) {}

bool BouncerHostLifecycle::stopped() const {
    assert(loop.isOnLoop());
    return isStopped;
}

void BouncerHostLifecycle::markReady() {
    assert(loop.isOnLoop());
    isReady = true;
}

void BouncerHostLifecycle::setOnShutdown(std::function<void()> action) {
    assert(loop.isOnLoop());
    // Once stopped, the action would never be taken; dropping it keeps "never twice" and
    // "never after stop" simple for the runtime.
    if (isStopped) return;
    onShutdown = std::move(action);
}

BouncerHostLifecycle::Status BouncerHostLifecycle::status() const {
    assert(loop.isOnLoop());
    return Status{id.lowercase(), desktop() && isReady && !isStopped};
}

velkin::Status BouncerHostLifecycle::validateStop(const StopRequest& request) const {
    assert(loop.isOnLoop());
    if (!desktop()) return APIError{403, "Server bouncers are managed by their host."};
    // An id from an earlier instance is refused before readiness is considered.
    if (request.instanceId != id)
        return APIError{409, "The local bouncer restarted. Review it again before stopping it."};
    if (!isReady) return APIError{503, "The local bouncer is still starting."};
    return {};
}

void BouncerHostLifecycle::shutdown() {
    assert(loop.isOnLoop());
    if (isStopped) return;
    isStopped = true;
    // The flag is set and the action taken out before it runs, so an action that calls `shutdown`
    // again returns at the check above.
    auto action = std::exchange(onShutdown, nullptr);
    if (action) action();
}

}  // namespace velkin::runtime

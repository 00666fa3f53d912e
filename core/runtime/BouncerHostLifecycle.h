#pragma once
// The running daemon's identity and its one-shot stop switch.
//
// The runtime makes one at start-up, installs the shutdown work with `setOnShutdown`,
// calls `markReady` when start-up has finished, and sends signals, listener failures and
// its own clean-up through `shutdown()`. The administrator API reads `status()` and, for a
// stop request, checks `validateStop` before replying and calls `shutdown()` once the reply
// has been flushed. Whatever road arrives first runs the shutdown work; later calls do
// nothing. Every operation runs on the daemon's loop and asserts it.

#include <functional>
#include <string>

#include "core/api/HostControl.h"
#include "core/platform/APIError.h"
#include "core/platform/Crypto.h"
#include "core/platform/Loop.h"

namespace velkin::runtime {

class BouncerHostLifecycle final : public api::HostControl {
public:
    enum class Mode { desktop, server };

    // `instanceID` is fresh on every start; tests may pass a known one.
    BouncerHostLifecycle(platform::Loop& loop, Mode mode,
                         platform::UUID instanceID = platform::UUID::random());
    BouncerHostLifecycle(const BouncerHostLifecycle&) = delete;
    BouncerHostLifecycle& operator=(const BouncerHostLifecycle&) = delete;

    const platform::UUID& instanceID() const { return id; }
    bool desktop() const { return mode == Mode::desktop; }
    bool stopped() const;
    platform::Loop& eventLoop() const { return loop; }

    // Set once by the runtime when start-up has finished.
    void markReady();
    // The shutdown work; installed by the runtime before any listener but the
    // administrator one accepts work. Replaces an action not yet taken.
    void setOnShutdown(std::function<void()> action);

    Status status() const override;

    // Whether a stop may go ahead, tested in this order: server mode 403, another
    // instance 409, still starting 503. Changes nothing.
    velkin::Status validateStop(const StopRequest& request) const override;

    // One-shot: the first call marks the lifecycle stopped, takes the shutdown action out
    // and runs it; every later call does nothing.
    void shutdown() override;

private:
    platform::Loop& loop;
    Mode mode;
    platform::UUID id;
    bool isReady = false;
    bool isStopped = false;
    std::function<void()> onShutdown;
};

}  // namespace velkin::runtime

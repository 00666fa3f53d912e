#pragma once
// The daemon's one event loop.
//
// Every object of the daemon lives on the loop's thread; public operations assert
// `isOnLoop()` and nothing is locked. The tested and fuzzed builds keep the asserts (no
// NDEBUG), so a call from another thread ends them naming the file and line; the Release
// build leaves them out. Work from other threads (signals, helper output readers, name
// resolution) enters through `execute`, the only thread-safe entry.
//
// Time has two sources. A loop built with `Time::real` follows the steady and system
// clocks. A loop built with `Time::manual` (tests) keeps both clocks still until the test
// calls `advance`, so time-outs are tested without sleeping; sockets on such a loop are
// still real.
//
// Asio stays out of this header; networking code reaches the io_context through
// platform/AsioLoop.h.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace velkin::platform {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

namespace detail {
struct ScheduledTask;
}

// A scheduled task. Destroying or reassigning the handle cancels the task, so a member
// handle disarms its timer when the owner goes away; that is what makes capturing `this`
// in a scheduled callback safe.
class [[nodiscard]] TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::ScheduledTask> task);
    TaskHandle(TaskHandle&& other) noexcept;
    TaskHandle& operator=(TaskHandle&& other) noexcept;
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;
    ~TaskHandle();

    void cancel();
    // True while the task is scheduled: not yet run (one-shot) and not cancelled.
    bool active() const;

private:
    std::shared_ptr<detail::ScheduledTask> task;
};

class Loop {
public:
    enum class Time { real, manual };

    explicit Loop(Time time = Time::real);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Runs `fn` on a later turn of the loop. Safe from any thread.
    void execute(std::function<void()> fn);

    // Runs `fn` once after `delay`, on the loop. Call on the loop.
    TaskHandle schedule(Duration delay, std::function<void()> fn);
    // Runs `fn` after `initialDelay` and then every `interval` until cancelled.
    TaskHandle scheduleRepeating(Duration initialDelay, Duration interval, std::function<void()> fn);

    MonoTime now() const;
    WallTime wallNow() const;
    bool isOnLoop() const;

    // Runs the loop on the calling thread until `stop()`; that thread becomes the loop's.
    void run();
    // Makes `run()` return. Safe from any thread.
    void stop();

    // Runs every handler that is ready now, without blocking. Gives the number run.
    std::size_t runReady();
    // How long a test waits in real time for something that is bound to happen: only a
    // ceiling for a stuck run, far above what a machine loaded three times over, with
    // sanitizers, ever takes, so that a slow run is never failed for being slow; and short
    // enough that a stuck wait fails with its own sentence well before any outer limit of the
    // whole run ends the test without one.
    static constexpr std::chrono::milliseconds stuckRunLimit = std::chrono::minutes(1);

    // Runs handlers as they become ready until `done()` holds or `realLimit` of real time
    // passes; gives whether `done()` held. For tests that wait on real sockets.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds realLimit = stuckRunLimit);

    // Manual time only: moves both clocks forward, running every task that falls due in
    // deadline order (each sees `now()` at its own deadline) and what those tasks post.
    void advance(Duration by);
    // Manual time only: sets the wall clock without moving the monotonic one.
    void setWallTime(WallTime time);

    struct Impl;
    Impl& impl() { return *state; }

private:
    std::unique_ptr<Impl> state;
};

}  // namespace velkin::platform

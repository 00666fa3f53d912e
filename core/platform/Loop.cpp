/*
 * Runs timed and posted work on one Asio io_context. Timed tasks wait in a priority queue and are
 * shared with their handles, so cancelling only marks a task, which is dropped once it reaches the
 * top. Under real time a single steady timer wakes the loop for the earliest deadline; under
 * manual time `advance` takes due tasks from the same queue. Posted work bypasses the queue and
 * runs whenever the context is run or polled.
 */
#include "core/platform/Loop.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <optional>
#include <queue>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/platform/AsioLoop.h"

namespace velkin::platform {

namespace detail {
// Owned jointly by the queue and the handle. `deadline` and `sequence` order the heap, so they may
// change only while the task is out of it.
struct ScheduledTask {
    MonoTime deadline;
    std::uint64_t sequence = 0;
    Duration interval{0};  // zero: runs once
    std::function<void()> fn;
    bool finished = false;  // cancelled, or a one-shot that ran
};
}  // namespace detail

using detail::ScheduledTask;

namespace {
// A priority queue keeps its largest element on top, so "later" must compare as smaller. Equal
// deadlines run in the order of their sequence numbers.
struct LaterFirst {
    bool operator()(const std::shared_ptr<ScheduledTask>& a, const std::shared_ptr<ScheduledTask>& b) const {
        if (a->deadline != b->deadline) return a->deadline > b->deadline;
        return a->sequence > b->sequence;
    }
};
}  // namespace

struct Loop::Impl {
    explicit Impl(Time time) : manual(time == Time::manual), timer(context) {}

    boost::asio::io_context context;
    const bool manual;
    // Atomic because `isOnLoop` may be asked from another thread while `run` changes the owner.
    std::atomic<std::thread::id> owner{std::this_thread::get_id()};
    std::priority_queue<std::shared_ptr<ScheduledTask>, std::vector<std::shared_ptr<ScheduledTask>>, LaterFirst>
        tasks;
    std::uint64_t nextSequence = 0;

    // Real time: one Asio timer armed for the earliest deadline.
    boost::asio::steady_timer timer;
    // Empty when no wait is pending.
    std::optional<MonoTime> armedFor;

    // Manual time: both clocks stand still until advanced.
    // The wall clock moves with the monotonic one from the last `setWallTime`.
    MonoTime manualNow{};
    WallTime manualWall = WallTime{} + std::chrono::hours(24 * 20'800);  // a fixed day in 2026
    MonoTime manualWallSetAt{};

    MonoTime now() const { return manual ? manualNow : MonoClock::now(); }

    // A stopped context, which includes one that ran out of work, runs nothing until restarted.
    void prepareContext() {
        if (context.stopped()) context.restart();
    }

    // Drops cancelled tasks from the top so that the earliest deadline is a live one.
    void discardFinished() {
        while (!tasks.empty() && tasks.top()->finished) tasks.pop();
    }

    bool runNextDue(MonoTime limit) {
        discardFinished();
        if (tasks.empty() || tasks.top()->deadline > limit) return false;
        auto task = tasks.top();
        tasks.pop();
        if (manual) manualNow = std::max(manualNow, task->deadline);
        // Moved out so that a task cancelling itself, which clears `task->fn`, does not destroy
        // the function while it runs.
        auto fn = std::move(task->fn);
        if (task->interval == Duration{0}) {
            task->finished = true;
            fn();
            return true;
        }
        // Counted from the old deadline, not from now, so the rhythm does not drift and missed
        // turns are made up: due at 100 with interval 10 and limit 135, it runs for 100, 110, 120
        // and 130, then waits for 140.
        task->deadline += task->interval;
        task->sequence = nextSequence++;
        tasks.push(task);
        fn();
        // The task may have cancelled itself while running; only a live one gets its work back.
        if (!task->finished) task->fn = std::move(fn);
        return true;
    }

    void armTimer() {
        if (manual) return;
        discardFinished();
        if (tasks.empty()) return;
        auto deadline = tasks.top()->deadline;
        // A wait that ends too early is harmless: it finds nothing due and arms again.
        if (armedFor && *armedFor <= deadline) return;
        armedFor = deadline;
        // Moving the expiry aborts the pending wait, whose handler then returns on its error and
        // leaves `armedFor` to the new one.
        timer.expires_at(deadline);
        timer.async_wait([this](const boost::system::error_code& error) {
            if (error) return;
            armedFor.reset();
            // Read once, so work falling due during this pass waits for the next wake-up and other
            // handlers get their turn.
            auto limit = MonoClock::now();
            while (runNextDue(limit)) {
            }
            armTimer();
        });
    }
};

TaskHandle::TaskHandle(std::shared_ptr<detail::ScheduledTask> task) : task(std::move(task)) {}
TaskHandle::TaskHandle(TaskHandle&& other) noexcept : task(std::move(other.task)) {}
TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
        cancel();
        task = std::move(other.task);
    }
    return *this;
}
TaskHandle::~TaskHandle() { cancel(); }

void TaskHandle::cancel() {
    if (!task) return;
    task->finished = true;
    // Releases what the work captured now rather than when its deadline comes round.
    task->fn = nullptr;
    task.reset();
}

bool TaskHandle::active() const { return task && !task->finished; }

Loop::Loop(Time time) : state(std::make_unique<Impl>(time)) {}
Loop::~Loop() = default;

void Loop::execute(std::function<void()> fn) { boost::asio::post(state->context, std::move(fn)); }

TaskHandle Loop::schedule(Duration delay, std::function<void()> fn) {
    return scheduleRepeating(delay, Duration{0}, std::move(fn));
}

TaskHandle Loop::scheduleRepeating(Duration initialDelay, Duration interval, std::function<void()> fn) {
    assert(isOnLoop());
    auto task = std::make_shared<ScheduledTask>();
    task->deadline = state->now() + std::max(initialDelay, Duration{0});
    task->sequence = state->nextSequence++;
    // Zero or less means the task runs once.
    task->interval = std::max(interval, Duration{0});
    task->fn = std::move(fn);
    state->tasks.push(task);
    state->armTimer();
    return TaskHandle(std::move(task));
}

MonoTime Loop::now() const { return state->now(); }

WallTime Loop::wallNow() const {
    if (!state->manual) return std::chrono::system_clock::now();
    // With the wall set to 12:00:00 at monotonic 30 s, monotonic 50 s reads 12:00:20.
    return state->manualWall +
           std::chrono::duration_cast<WallTime::duration>(state->manualNow - state->manualWallSetAt);
}

bool Loop::isOnLoop() const { return std::this_thread::get_id() == state->owner.load(); }

void Loop::run() {
    state->owner = std::this_thread::get_id();
    state->prepareContext();
    // Without the guard `run` would return as soon as no handler was pending.
    auto guard = boost::asio::make_work_guard(state->context);
    state->context.run();
}

void Loop::stop() { state->context.stop(); }

std::size_t Loop::runReady() {
    state->prepareContext();
    return state->context.poll();
}

bool Loop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds realLimit) {
    auto giveUp = MonoClock::now() + realLimit;
    auto guard = boost::asio::make_work_guard(state->context);
    while (!done()) {
        auto now = MonoClock::now();
        if (now >= giveUp) return done();
        state->prepareContext();
        // Waits in slices of at most 50 ms, so `done` is asked again even when no handler runs.
        state->context.run_one_for(std::min<Duration>(giveUp - now, std::chrono::milliseconds(50)));
    }
    return true;
}

void Loop::advance(Duration by) {
    assert(state->manual && isOnLoop());
    auto target = state->manualNow + std::max(by, Duration{0});
    // Handlers already posted run at the old time first, as they may schedule tasks that fall due
    // before `target`.
    runReady();
    while (state->runNextDue(target)) runReady();
    // The last task may lie before the target: advancing from 0 to 10 with tasks at 3 and 7 steps
    // through 3 and 7, then to 10.
    state->manualNow = target;
    runReady();
}

void Loop::setWallTime(WallTime time) {
    assert(state->manual);
    state->manualWall = time;
    state->manualWallSetAt = state->manualNow;
}

// The context lives inside the loop, so the reference must not outlast it.
boost::asio::io_context& asioContext(Loop& loop) { return loop.impl().context; }

}  // namespace velkin::platform

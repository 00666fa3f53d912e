#include "core/runtime/EventLoopGroup.h"

#include <cassert>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>

#include <pthread.h>

namespace velkin::runtime {

namespace {

// The answer of one submitted step. When the step is dropped unrun (the loop stopped), the
// destructor of its holder answers for it.
struct Answer {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Status> status;

    void set(Status value) {
        std::lock_guard lock(mutex);
        if (status) return;
        status.emplace(std::move(value));
        changed.notify_all();
    }
    Status wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return status.has_value(); });
        return *status;
    }
};

struct Submission {
    std::shared_ptr<Answer> answer;
    std::function<Status()> step;
    Submission(std::shared_ptr<Answer> answer, std::function<Status()> step)
        : answer(std::move(answer)), step(std::move(step)) {}
    Submission(const Submission&) = delete;
    ~Submission() {
        if (answer) answer->set(APIError::internal());
    }
};

}  // namespace

EventLoopGroup::EventLoopGroup() : eventLoop(platform::Loop::Time::real) {
    // The new thread inherits this mask; the caller's own mask comes back at once.
    sigset_t shutdownSignals, previous;
    sigemptyset(&shutdownSignals);
    sigaddset(&shutdownSignals, SIGINT);
    sigaddset(&shutdownSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &shutdownSignals, &previous);
    thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "velkin.loop");
        eventLoop.run();
    });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

EventLoopGroup::~EventLoopGroup() { shutdown(); }

Status EventLoopGroup::submit(std::function<Status()> step) {
    assert(std::this_thread::get_id() != thread.get_id());
    if (!thread.joinable()) return APIError::internal();
    auto answer = std::make_shared<Answer>();
    auto submission = std::make_shared<Submission>(answer, std::move(step));
    eventLoop.execute([submission] {
        auto result = submission->step();
        submission->answer->set(std::move(result));
        submission->answer.reset();
    });
    return answer->wait();
}

void EventLoopGroup::shutdown() {
    if (!thread.joinable()) return;
    // Posted behind the work already queued, so that work still runs.
    eventLoop.execute([this] { eventLoop.stop(); });
    thread.join();
}

}  // namespace velkin::runtime

/*
 * Runs posted jobs one at a time on a worker thread; the job list and the closing flag are shared
 * under the mutex, and wake announces a change to either.
 */
#include "core/dcc/DCCFileQueue.h"

#include <pthread.h>

namespace velkin::dcc {

DCCFileQueue::DCCFileQueue(std::string label) {
    worker = std::thread([this, label = std::move(label)] {
        // Linux keeps at most 15 characters of a thread's name.
        pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
        run();
    });
}

DCCFileQueue::~DCCFileQueue() {
    {
        std::lock_guard lock(mutex);
        closing = true;
    }
    wake.notify_one();
    worker.join();
}

void DCCFileQueue::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex);
        jobs.push_back(std::move(job));
    }
    wake.notify_one();
}

void DCCFileQueue::run() {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return closing || !jobs.empty(); });
            // The list is empty here only when closing, so jobs already posted run first.
            if (jobs.empty()) return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        // Runs with the mutex released, so a slow job does not hold up post.
        job();
    }
}

}  // namespace velkin::dcc

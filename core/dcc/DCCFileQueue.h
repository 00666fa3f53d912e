#pragma once
// A serial queue on a thread of its own: the file work of one download (writes, the final
// sync, the close) runs here, in order, so a slow disk never stalls the event loop.
//
// Jobs report back by posting to the loop themselves. Destroying the queue runs the jobs
// already posted, then joins the thread; jobs must therefore not own the queue's owner.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velkin::dcc {

class DCCFileQueue {
public:
    explicit DCCFileQueue(std::string label);
    ~DCCFileQueue();
    DCCFileQueue(const DCCFileQueue&) = delete;
    DCCFileQueue& operator=(const DCCFileQueue&) = delete;

    // Safe from any thread.
    void post(std::function<void()> job);

private:
    void run();

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool closing = false;
    std::thread worker;
};

}  // namespace velkin::dcc

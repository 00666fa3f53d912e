#pragma once
// An event-loop group of exactly one thread: the daemon's one loop, run on its own thread.
//
// The creating thread hands steps to the loop with `submit` and waits for each; nothing else
// crosses threads. The loop thread starts with SIGINT and SIGTERM blocked, and so does
// every thread it creates, so those signals reach only the thread the runtime chooses.

#include <functional>
#include <memory>
#include <thread>

#include "core/platform/APIError.h"
#include "core/platform/Loop.h"

namespace velkin::runtime {

class EventLoopGroup {
public:
    EventLoopGroup();
    // Shuts down when still running.
    ~EventLoopGroup();
    EventLoopGroup(const EventLoopGroup&) = delete;
    EventLoopGroup& operator=(const EventLoopGroup&) = delete;

    platform::Loop& loop() { return eventLoop; }

    // Runs `step` on the loop and blocks the calling thread (never the loop's) until it
    // has run. A step that cannot run any more (the loop has stopped) fails with the
    // internal error instead of waiting forever.
    Status submit(std::function<Status()> step);

    // Stops the loop after the work already handed to it and joins its thread. Work that
    // is still scheduled is dropped. Idempotent.
    void shutdown();

private:
    platform::Loop eventLoop;
    std::thread thread;
};

}  // namespace velkin::runtime

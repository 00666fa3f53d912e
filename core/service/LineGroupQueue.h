#pragma once
// The socket reads waiting to be stored together: every read ready in a turn of the loop
// joins one line group (one commit, one sync to disk), stored by a task posted behind them.
//
// Owned by the service, on its loop. A group takes the reads queued before it began, in the
// order they came, up to `linesPerGroup` lines and about one turn's budget of the loop; the
// rest, and the reads queued while it runs, go to the next group. Each read of a group learns
// the group's outcome once it is stored. A read's report may destroy the owner: the group
// then takes no further read, and the reads it took still learn its outcome.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "core/platform/APIError.h"
#include "core/platform/Loop.h"

namespace velkin::service {

class LineGroupQueue {
public:
    // Reports the lines of one read inside the group; gives their number.
    using Deliver = std::function<std::size_t()>;
    // The outcome of the group the read was stored in.
    using Stored = std::function<void(const Status&)>;
    // Runs `deliver` inside one line group and gives the group's outcome; nothing, with
    // `deliver` not run, while the store takes no group: the reads wait for `resume`.
    using StoreGroup = std::function<std::optional<Status>(const std::function<void()>& deliver)>;

    static constexpr std::size_t linesPerGroup = 256;

    LineGroupQueue(platform::Loop& loop, StoreGroup storeGroup);
    LineGroupQueue(const LineGroupQueue&) = delete;
    LineGroupQueue& operator=(const LineGroupQueue&) = delete;

    void queue(Deliver deliver, Stored stored);
    // The store takes groups again.
    void resume();

private:
    struct Read {
        Deliver deliver;
        Stored stored;
    };

    void post();
    void storeNextGroup();

    platform::Loop& loop;
    StoreGroup storeGroup;
    std::deque<Read> reads;
    bool posted = false;
    bool paused = false;  // the store took no group: posted again by `resume`
    // What the posted task and a running group hold: it expires with the queue.
    std::shared_ptr<LineGroupQueue*> anchor;
};

}  // namespace velkin::service

#include "core/service/LineGroupQueue.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/irc/IRCTransport.h"

namespace velkin::service {

LineGroupQueue::LineGroupQueue(platform::Loop& loop, StoreGroup storeGroup)
    : loop(loop), storeGroup(std::move(storeGroup)), anchor(std::make_shared<LineGroupQueue*>(this)) {}

void LineGroupQueue::queue(Deliver deliver, Stored stored) {
    reads.push_back(Read{std::move(deliver), std::move(stored)});
    if (!posted && !paused) post();
}

void LineGroupQueue::resume() {
    paused = false;
    if (!posted && !reads.empty()) post();
}

void LineGroupQueue::post() {
    posted = true;
    // Behind the completions already queued: the reads that are ready in this turn join
    // the group before it is committed.
    loop.execute([weak = std::weak_ptr(anchor)] {
        // Not held while the group runs: a read's report may end the queue, which the group
        // must see.
        LineGroupQueue* queue = weak.expired() ? nullptr : *weak.lock();
        if (queue) queue->storeNextGroup();
    });
}

void LineGroupQueue::storeNextGroup() {
    posted = false;
    // Reads queued while the group runs (a read's remaining lines) wait for the next one.
    std::size_t queuedBefore = reads.size();
    std::size_t lines = 0;
    std::vector<Stored> members;
    std::weak_ptr<LineGroupQueue*> alive = anchor;
    const auto started = loop.now();
    // A copy outlives the queue, which a read's report may end while the group is stored.
    const auto storeInGroup = storeGroup;
    const std::optional<Status> stored = storeInGroup([&] {
        // Each read spends at most a turn's budget; the group takes reads until the first
        // budget is spent, so the loop is held for about one before the commit.
        while (queuedBefore > 0 && lines < linesPerGroup &&
               (members.empty() || loop.now() - started < irc::IRCTransport::turnBudget)) {
            auto read = std::move(reads.front());
            reads.pop_front();
            --queuedBefore;
            members.push_back(std::move(read.stored));
            // A read without a whole line still costs its turn.
            lines += std::max<std::size_t>(read.deliver(), 1);
            if (alive.expired()) return;
        }
    });
    if (!stored) {
        // Nothing was taken: the reads keep their places, read but not yet handled, until
        // the store's thread has started its log over (a fraction of a second).
        paused = true;
        return;
    }
    if (!alive.expired() && !reads.empty() && !posted) post();
    // Each connection whose lines were in the group learns its outcome, as if it had been
    // its own; a report may end the queue.
    for (auto& member : members) member(*stored);
}

}  // namespace velkin::service

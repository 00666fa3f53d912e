#include "core/service/SearchIndexCatchUp.h"

#include <algorithm>
#include <chrono>

#include "core/store/Store.h"

namespace velkin::service {

namespace {

constexpr platform::Duration catchUpFirstRetry = std::chrono::seconds(1);
constexpr platform::Duration catchUpLongestRetry = std::chrono::seconds(60);

}  // namespace

SearchIndexCatchUp::SearchIndexCatchUp(platform::Loop& loop, store::Store& store, WriteTurns& turns)
    : loop(loop), store(store), turns(turns) {}

void SearchIndexCatchUp::request() { schedule(platform::Duration::zero()); }

void SearchIndexCatchUp::shutdown() {
    stopped = true;
    task.cancel();
    turn = {};
}

void SearchIndexCatchUp::schedule(platform::Duration delay) {
    if (stopped || task.active() || turn.waiting()) return;
    // The task handle disarms the step when the catch-up goes away, so `this` stays valid.
    task = loop.schedule(delay, [this] { step(); });
}

void SearchIndexCatchUp::step() {
    task = {};
    // Not while the store's thread starts its log over: the step would wait for its lock.
    // The pending turn drops the step with the catch-up, so `this` stays valid.
    turn = turns.runHeld([this] { stepInTurn(); });
}

void SearchIndexCatchUp::stepInTurn() {
    auto more = store.catchUpSearchIndex(linesPerStep);
    if (!more) {
        retry = std::clamp(retry * 2, catchUpFirstRetry, catchUpLongestRetry);
        return schedule(retry);
    }
    retry = {};
    if (*more) schedule(platform::Duration::zero());
}

}  // namespace velkin::service

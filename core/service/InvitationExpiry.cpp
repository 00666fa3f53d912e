#include "core/service/InvitationExpiry.h"

#include <chrono>
#include <utility>

#include "core/store/Store.h"

namespace velkin::service {

namespace {

// How soon a run that found the store's thread starting its log over tries again.
constexpr platform::Duration pruningTurnPause = std::chrono::milliseconds(1);

}  // namespace

InvitationExpiry::InvitationExpiry(platform::Loop& loop, store::Store& store, std::function<Status()> prune)
    : loop(loop), store(store), prune(std::move(prune)) {}

void InvitationExpiry::start() {
    // The task handle disarms the runs when the expiry goes away, so `this` stays valid.
    task = loop.scheduleRepeating(interval, interval, [this] { run(); });
}

void InvitationExpiry::run() {
    retry = {};
    // Not while the store's thread starts its log over: saving an inbox would wait for its lock.
    store::Store::WriteTurn turn(store);
    if (!turn) {
        retry = loop.schedule(pruningTurnPause, [this] { run(); });
        return;
    }
    (void)prune();
}

}  // namespace velkin::service

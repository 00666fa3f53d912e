#include "core/service/InvitationExpiry.h"

#include <utility>

namespace velkin::service {

InvitationExpiry::InvitationExpiry(platform::Loop& loop, WriteTurns& turns, std::function<Status()> prune)
    : loop(loop), turns(turns), prune(std::move(prune)) {}

void InvitationExpiry::start() {
    // The task handle disarms the runs when the expiry goes away, so `this` stays valid.
    task = loop.scheduleRepeating(interval, interval, [this] { run(); });
}

void InvitationExpiry::run() {
    // Not while the store's thread starts its log over: saving an inbox would wait for its lock.
    // The pending turn drops the run with the expiry, so `this` stays valid.
    if (!turn.waiting()) turn = turns.runHeld([this] { (void)prune(); });
}

}  // namespace velkin::service

#include "core/service/InvitationExpiry.h"

#include <utility>

namespace velkin::service {

InvitationExpiry::InvitationExpiry(platform::Loop& loop, std::function<Status()> prune)
    : loop(loop), prune(std::move(prune)) {}

void InvitationExpiry::start() {
    // The task handle disarms the run when the expiry goes away, so `this` stays valid.
    task = loop.schedule(interval, [this] { run(); });
}

void InvitationExpiry::run() {
    // A failed save is retried on the next run.
    (void)prune();
    start();
}

}  // namespace velkin::service

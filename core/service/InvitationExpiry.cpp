#include "core/service/InvitationExpiry.h"

#include <utility>

namespace velkin::service {

InvitationExpiry::InvitationExpiry(platform::Loop& loop, std::function<Status()> prune)
    : loop(loop), prune(std::move(prune)) {}

void InvitationExpiry::start() {
    // The task handle disarms the runs when the expiry goes away, so `this` stays valid.
    task = loop.scheduleRepeating(interval, interval, [this] { (void)prune(); });
}

}  // namespace velkin::service

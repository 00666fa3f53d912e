#pragma once
// A stored incoming line that may deserve a push notification, as the service offers it
// to the push engine.

#include <cstdint>
#include <string>

#include "core/model/IRCMessage.h"

namespace velkin::push {

struct PushCandidate {
    std::string networkId;
    std::string conversationId;
    std::int64_t messageId = 0;
    bool mention = false;
    bool direct = false;  // the line belongs to a private conversation
    model::IRCUserIdentity identity;

    bool operator==(const PushCandidate&) const = default;
};

}  // namespace velkin::push

#pragma once
// A saved private conversation of one network: an ordinary conversation with one peer or
// the network's inbox of private lines whose sender was ambiguous.

#include <optional>
#include <string>

namespace velkin::service {

struct DirectConversation {
    std::string id;         // lower-case UUID; also the scope of the conversation's history
    std::string networkId;
    std::string nickname;   // the peer's nickname at creation or after its latest change
    bool collisionInbox = false;
    std::optional<std::string> error;  // live state shown to devices; never persisted

    bool operator==(const DirectConversation&) const = default;
};

}  // namespace velkin::service

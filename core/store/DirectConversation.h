#pragma once
// A saved private conversation of one network: an ordinary conversation with one peer or
// the network's inbox of private lines whose sender was ambiguous.

#include <optional>
#include <string>
#include <string_view>

namespace velkin::store {

struct DirectConversation {
    std::string id;         // lower-case UUID; also the scope of the conversation's history
    std::string networkId;
    std::string nickname;   // the peer's nickname at creation or after its latest change
    bool collisionInbox = false;
    std::optional<std::string> error;  // live state shown to devices; never persisted

    bool operator==(const DirectConversation&) const = default;

    // Shown beside every ordinary conversation whose nickname another one shares under the
    // network's case mapping; also the refusal to open or send to such a nickname.
    static constexpr std::string_view ambiguousSentence =
        "Multiple saved conversations match this nickname. Sending is blocked to preserve separate histories.";
    static constexpr std::string_view collisionInboxSentence =
        "Incoming messages with an ambiguous nickname are retained here separately. Sending from this "
        "conversation is unavailable.";
};

// A device asks for the conversation with a nickname, creating it when needed.
struct DirectOpenRequest {
    std::string networkId;
    std::string nickname;
};

}  // namespace velkin::store

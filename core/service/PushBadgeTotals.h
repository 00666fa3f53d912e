#pragma once
// The running totals behind the push badge: per network, the sum of its channels' notified
// mentions and of its private conversations' notified lines, as far as their read states
// are cached, and which of its conversations are not counted yet. They follow the store's
// cache through its observer and the service's conversation lists through `add`/`remove`,
// so that a badge costs the networks and muted conversations it names, not a read of every
// conversation. Included only by the service's own implementation files.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/store/ReadState.h"

namespace velkin::service {

class PushBadgeTotals {
public:
    enum class Kind { channel, direct };

    struct Network {
        // Over the counted conversations: channels' notified mentions, private
        // conversations' notified lines.
        std::int64_t total = 0;
        // Conversations of the network whose read state is not cached.
        std::unordered_set<std::string> uncounted;
    };

    // A conversation of `networkId` (moved there when another network held it); `cached` is
    // its cached read state, if any.
    void add(const std::string& networkId, const std::string& scope, Kind kind, const store::ReadState* cached);
    void remove(const std::string& scope);
    // Makes the network's conversations of one kind exactly `scopes`, which the store's
    // `cached` look-up tells the states of; costs the list.
    template <class Lookup>
    void assign(const std::string& networkId, Kind kind, const std::vector<std::string>& scopes, Lookup cached) {
        std::unordered_set<std::string> kept(scopes.begin(), scopes.end());
        std::vector<std::string> gone;
        if (auto held = members.find(networkId); held != members.end())
            for (const auto& scope : held->second)
                if (!kept.contains(scope) && conversations.at(scope).kind == kind) gone.push_back(scope);
        for (const auto& scope : gone) remove(scope);
        for (const auto& scope : scopes) add(networkId, scope, kind, cached(scope));
    }
    void removeNetwork(const std::string& networkId);
    // The store's report of a change of a cached state (null when none is cached now).
    void changed(const std::string& scope, const store::ReadState* after);

    const Network* network(const std::string& networkId) const;
    // The network and counted share of a conversation; none when it is not one of a
    // network's conversations or not counted.
    struct Share {
        const std::string* networkId;
        std::int64_t count;
    };
    std::optional<Share> share(const std::string& scope) const;

private:
    struct Conversation {
        std::string networkId;
        Kind kind;
        std::optional<std::int64_t> count;
    };
    static std::optional<std::int64_t> countOf(Kind kind, const store::ReadState* state);

    std::unordered_map<std::string, Conversation> conversations;
    std::unordered_map<std::string, Network> networks;
    std::unordered_map<std::string, std::unordered_set<std::string>> members;  // scopes by network
};

}  // namespace velkin::service

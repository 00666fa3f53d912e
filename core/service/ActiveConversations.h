#pragma once
// Which conversation each device shows, by device principal. Filled by the devices' reports
// and read by the private-notice road: a notice without a conversation of its own is filed
// where the user looked last.
//
// One per service, on the service's loop, never persisted. An entry counts until it
// expires; expired entries leave on the next `expire`. A new principal is refused while
// more than `maximum` entries are held, so a flood of device reports stays bounded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/platform/Loop.h"

namespace velkin::service {

class ActiveConversations {
public:
    static constexpr platform::Duration lifetime = std::chrono::seconds(45);
    static constexpr std::size_t maximum = 100;

    struct Entry {
        std::string networkId;
        std::string conversationId;
        // Orders the reports: the highest is the conversation looked at last.
        std::uint64_t sequence = 0;
        platform::MonoTime expires;
    };

    void expire(platform::MonoTime now);
    // Whether the principal's entry shows this conversation.
    bool shows(const std::string& principal, std::string_view conversationId) const;
    // Whether the principal may hold an entry: it has one, or there is room for another.
    bool admits(const std::string& principal) const;
    // Renews the principal's entry for `lifetime`. Staying on the same conversation keeps
    // its place in the order unless the device reports an interaction.
    void show(const std::string& principal, std::string networkId, std::string conversationId, bool interaction,
              platform::MonoTime now);

    void forget(const std::string& principal) { entries.erase(principal); }
    void forgetNetwork(std::string_view networkId);
    void forgetConversation(std::string_view conversationId);

    // The entry of the network looked at last among those `eligible` accepts, or none.
    template <class Eligible>
    const Entry* latest(std::string_view networkId, Eligible eligible) const {
        const Entry* found = nullptr;
        for (const auto& [principal, entry] : entries) {
            if (entry.networkId != networkId || !eligible(entry.conversationId)) continue;
            if (!found || entry.sequence > found->sequence) found = &entry;
        }
        return found;
    }

private:
    std::map<std::string, Entry> entries;  // by principal
    std::uint64_t sequence = 0;
};

}  // namespace velkin::service

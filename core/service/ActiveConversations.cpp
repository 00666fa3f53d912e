/*
 * Holds one entry per principal and a counter that ranks them by when they were last looked at.
 * Time comes in as an argument and only expire compares it: the lookups still count an outdated
 * entry until it is swept, so a caller that wants current answers expires first. The limit is
 * likewise the caller's to ask about, through admits, since show inserts without checking it.
 */
#include "core/service/ActiveConversations.h"

#include <utility>

namespace velkin::service {

namespace {

platform::MonoTime expiryAfter(platform::MonoTime now, platform::Duration lifetime) {
    // Subtracts from the maximum instead of adding to now, because the sum itself could overflow.
    if (now > platform::MonoTime::max() - lifetime) return platform::MonoTime::max();
    return now + lifetime;
}

}  // namespace

void ActiveConversations::expire(platform::MonoTime now) {
    // The bound is inclusive: an entry shown at second 10 leaves in a sweep at second 55.
    std::erase_if(entries, [&](const auto& entry) { return entry.second.expires <= now; });
}

bool ActiveConversations::shows(const std::string& principal, std::string_view conversationId) const {
    auto entry = entries.find(principal);
    return entry != entries.end() && entry->second.conversationId == conversationId;
}

bool ActiveConversations::admits(const std::string& principal) const {
    return entries.size() <= maximum || entries.contains(principal);
}

void ActiveConversations::show(const std::string& principal, std::string networkId, std::string conversationId,
                               bool interaction, platform::MonoTime now) {
    auto& entry = entries[principal];
    // Must run before the moves below overwrite the old conversation. Sequence 0 marks an entry
    // just created by the lookup, as the counter is raised before use. With the counter at 7, a
    // plain repeat keeps its rank, while an interaction or another conversation gets 8.
    if (entry.conversationId != conversationId || entry.sequence == 0 || interaction) entry.sequence = ++sequence;
    entry.networkId = std::move(networkId);
    entry.conversationId = std::move(conversationId);
    entry.expires = expiryAfter(now, lifetime);
}

void ActiveConversations::forgetNetwork(std::string_view networkId) {
    std::erase_if(entries, [&](const auto& entry) { return entry.second.networkId == networkId; });
}

void ActiveConversations::forgetConversation(std::string_view conversationId) {
    std::erase_if(entries, [&](const auto& entry) { return entry.second.conversationId == conversationId; });
}

}  // namespace velkin::service

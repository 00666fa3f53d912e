/*
 * Keeps a running sum per network by applying differences as conversations come, go or change.
 * Each known conversation is either part of its network's `total` or listed in `uncounted`, never
 * both. `conversations` remembers what each one last contributed, so exactly that can be taken
 * back, and `members` allows a network's conversations to be found without a full scan.
 */
#include "core/service/PushBadgeTotals.h"

namespace velkin::service {

// No state means unknown, which differs from 0: a cached state whose count is empty is counted as
// 0.
std::optional<std::int64_t> PushBadgeTotals::countOf(Kind kind, const store::ReadState* state) {
    if (!state) return std::nullopt;
    return (kind == Kind::channel ? state->notificationMentionCount : state->notificationCount).value_or(0);
}

void PushBadgeTotals::add(const std::string& networkId, const std::string& scope, Kind kind,
                          const store::ReadState* cached) {
    if (auto held = conversations.find(scope); held != conversations.end()) {
        // An unchanged entry keeps its count and `cached` is ignored; new counts come in through
        // `changed`.
        if (held->second.networkId == networkId && held->second.kind == kind) return;
        remove(scope);
    }
    auto count = countOf(kind, cached);
    conversations.emplace(scope, Conversation{networkId, kind, count});
    members[networkId].insert(scope);
    auto& totals = networks[networkId];
    if (count)
        totals.total += *count;
    else
        totals.uncounted.insert(scope);
}

void PushBadgeTotals::remove(const std::string& scope) {
    auto held = conversations.find(scope);
    if (held == conversations.end()) return;
    // Refers into the entry itself, so the entry has to be erased last.
    const auto& networkId = held->second.networkId;
    auto& totals = networks[networkId];
    if (held->second.count)
        totals.total -= *held->second.count;
    else
        totals.uncounted.erase(scope);
    if (auto list = members.find(networkId); list != members.end()) list->second.erase(scope);
    conversations.erase(held);
}

void PushBadgeTotals::removeNetwork(const std::string& networkId) {
    if (auto list = members.find(networkId); list != members.end()) {
        for (const auto& scope : list->second) conversations.erase(scope);
        members.erase(list);
    }
    networks.erase(networkId);
}

void PushBadgeTotals::changed(const std::string& scope, const store::ReadState* after) {
    auto held = conversations.find(scope);
    if (held == conversations.end()) return;
    auto& conversation = held->second;
    auto& totals = networks[conversation.networkId];
    auto count = countOf(conversation.kind, after);
    // The old share goes out before the new one comes in: a total of 12 with a count moving from 5
    // to 2 becomes 9.
    if (conversation.count)
        totals.total -= *conversation.count;
    else
        totals.uncounted.erase(scope);
    if (count)
        totals.total += *count;
    else
        totals.uncounted.insert(scope);
    conversation.count = count;
}

const PushBadgeTotals::Network* PushBadgeTotals::network(const std::string& networkId) const {
    auto found = networks.find(networkId);
    return found == networks.end() ? nullptr : &found->second;
}

std::optional<PushBadgeTotals::Share> PushBadgeTotals::share(const std::string& scope) const {
    auto held = conversations.find(scope);
    if (held == conversations.end() || !held->second.count) return std::nullopt;
    // The network id points into the held entry, so the share must not be kept past a removal of
    // that conversation.
    return Share{&held->second.networkId, *held->second.count};
}

}  // namespace velkin::service

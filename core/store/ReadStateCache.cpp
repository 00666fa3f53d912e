#include "core/store/ReadStateCache.h"

#include <limits>
#include <optional>
#include <utility>

namespace velkin::store {

const ReadState* ReadStateCache::find(const std::string& scope) const {
    auto found = states.find(scope);
    return found == states.end() ? nullptr : &found->second;
}

void ReadStateCache::put(const std::string& scope, ReadState state) {
    auto [entry, added] = states.try_emplace(scope);
    std::optional<ReadState> before;
    if (!added && observer) before = std::move(entry->second);
    entry->second = std::move(state);
    if (observer) observer(scope, before ? &*before : nullptr, &entry->second);
}

void ReadStateCache::uncache(const std::string& scope) {
    auto entry = states.find(scope);
    if (entry == states.end()) return;
    auto before = std::move(entry->second);
    states.erase(entry);
    if (observer) observer(scope, &before, nullptr);
}

void ReadStateCache::forget(const std::string& scope) {
    uncache(scope);
    counts.erase(scope);
}

namespace {

// The counters' share of lines, as a count would have summed them.
ReadStateCache::Count sumOf(std::span<const ReadStateCache::LineCounts> lines, std::int64_t after,
                            std::int64_t through) {
    ReadStateCache::Count sum;
    for (const auto& line : lines) {
        if (line.id <= after || line.id > through || !line.unread) continue;
        ++sum.unread;
        if (line.mention) ++sum.mentions;
        if (line.notification) ++sum.notifications;
        if (line.notification && line.mention) ++sum.notificationMentions;
    }
    return sum;
}

}  // namespace

void ReadStateCache::linesRemoved(const std::string& scope, std::span<const LineCounts> lines,
                                  std::optional<Remaining> now) {
    if (auto* count = countUnderWay(scope)) {
        const auto gone = sumOf(lines, count->after, count->through);
        count->unread -= gone.unread;
        count->mentions -= gone.mentions;
        count->notifications -= gone.notifications;
        count->notificationMentions -= gone.notificationMentions;
    }
    const auto* cached = find(scope);
    if (!cached) return;
    if (!now) return uncache(scope);
    const auto gone = sumOf(lines, cached->readThroughMessageId, std::numeric_limits<std::int64_t>::max());
    ReadState state = *cached;
    state.readThroughMessageId = now->readThrough;
    state.revision = now->revision;
    state.latestMessageId = now->latestMessageId;
    state.unreadCount -= gone.unread;
    state.mentionCount -= gone.mentions;
    if (state.notificationCount) *state.notificationCount -= gone.notifications;
    if (state.notificationMentionCount) *state.notificationMentionCount -= gone.notificationMentions;
    put(scope, std::move(state));
}

void ReadStateCache::clear() {
    counts.clear();
    while (!states.empty()) {
        auto scope = states.begin()->first;
        uncache(scope);
    }
}

ReadStateCache::Count* ReadStateCache::countUnderWay(const std::string& scope) {
    auto found = counts.find(scope);
    return found == counts.end() ? nullptr : &found->second;
}

ReadStateCache::Count& ReadStateCache::startCount(const std::string& scope, std::int64_t after) {
    return counts.insert_or_assign(scope, Count{.after = after, .through = after}).first->second;
}

void ReadStateCache::finishCount(const std::string& scope, ReadState state) {
    counts.erase(scope);
    put(scope, std::move(state));
}

}  // namespace velkin::store

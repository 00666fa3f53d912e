#include "core/store/ReadStateCache.h"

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

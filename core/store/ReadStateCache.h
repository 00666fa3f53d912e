#pragma once
// The read states the store has counted, by conversation id, and the counts under way.
//
// Every change of a cached state goes through this class, which tells the one observer of
// it: totals kept beside the cache follow it without reading every conversation. The store
// keeps the cache equal to what the database would give by dropping or replacing an entry
// after each commit that changes a conversation's counters.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "core/store/ReadState.h"

namespace velkin::store {

class ReadStateCache final {
public:
    // Told of every change of a cached state once it is made: the state before and after,
    // null where none is cached.
    using Observer = std::function<void(const std::string& scope, const ReadState* before, const ReadState* after)>;

    // A count under way: every line up to `through` after the read position `after` is
    // counted.
    struct Count {
        std::int64_t after = 0;
        std::int64_t through = 0;
        std::int64_t unread = 0;
        std::int64_t mentions = 0;
        std::int64_t notifications = 0;
        std::int64_t notificationMentions = 0;
    };

    // One observer; an empty function removes it.
    void observe(Observer next) { observer = std::move(next); }

    bool contains(const std::string& scope) const { return states.contains(scope); }
    // The cached state, or null.
    const ReadState* find(const std::string& scope) const;
    // Caches the state, replacing any.
    void put(const std::string& scope, ReadState state);
    // Drops the cached state and any count of it under way.
    void forget(const std::string& scope);
    // Drops every cached state and every count under way.
    void clear();

    // The count of a conversation under way, or null.
    Count* countUnderWay(const std::string& scope);
    // Starts counting after the read position `after`.
    Count& startCount(const std::string& scope, std::int64_t after);
    // Ends the count and caches the state it gave.
    void finishCount(const std::string& scope, ReadState state);
    // Lines examined by counts since opening: what counting has cost the loop.
    std::int64_t linesExamined() const { return examined; }
    void addExamined(std::int64_t lines) { examined += lines; }

private:
    void uncache(const std::string& scope);

    std::unordered_map<std::string, ReadState> states;
    std::unordered_map<std::string, Count> counts;
    std::int64_t examined = 0;
    Observer observer;
};

}  // namespace velkin::store

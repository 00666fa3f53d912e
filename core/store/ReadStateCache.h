#pragma once
// The read states the store has counted, by conversation id, and the counts under way.
//
// Every change of a cached state goes through this class, which tells the one observer of
// it: totals kept beside the cache follow it without reading every conversation. The store
// keeps the cache equal to what the database would give by dropping or replacing an entry
// after each commit that changes a conversation's counters.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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

    // What one line adds to its conversation's counters while it is unread, by the rules of
    // the count: an outgoing line, or one whose flags say so, adds nothing.
    struct LineCounts {
        std::int64_t id = 0;
        bool unread = false;
        bool mention = false;       // with `unread` only
        bool notification = false;  // with `unread` only
    };
    // Where a conversation stands in the database after lines of it were removed.
    struct Remaining {
        std::int64_t readThrough = 0;
        std::int64_t revision = 0;
        std::optional<std::int64_t> latestMessageId;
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
    // Lines of the conversation were removed (committed). A read position only falls back to
    // the newest remaining line at or before it, so no remaining line is read or unread
    // otherwise than before: a cached state loses what the removed lines after its read
    // position added and takes the position, revision and newest line the database now
    // holds (`now`; without it the state is dropped), and a count under way loses what the
    // removed lines it had counted added and goes on from where it was.
    void linesRemoved(const std::string& scope, std::span<const LineCounts> lines, std::optional<Remaining> now);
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

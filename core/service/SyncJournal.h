#pragma once
// The in-memory journal of changes that devices follow to keep their view current.
//
// One per service, on the service's loop, never persisted. Every change a device can see
// is appended right after it is in place (committed, where it is stored). An epoch names
// the journal's current run; `invalidate()` starts a new one so that every device cursor
// resets. The newest `capacity` changes of an epoch are kept.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>

#include "core/model/ChatMessage.h"
#include "core/platform/Loop.h"
#include "core/service/ReadState.h"

namespace velkin::service {

class SyncJournal {
public:
    static constexpr std::size_t capacity = 1024;

    struct Message {
        std::string conversationId;
        model::ChatMessage message;
        std::optional<ReadState> readState;  // the conversation's state after the change
    };
    struct ReadStateChanged {
        ReadState readState;
    };
    struct Members {
        std::string conversationId;
    };
    struct Profiles {
        std::string conversationId;
    };
    struct Typing {
        std::string conversationId;
    };
    // Anything else of the snapshot: networks, channels, private conversations, invitations.
    struct Metadata {};

    using Change = std::variant<Message, ReadStateChanged, Members, Profiles, Typing, Metadata>;

    struct Entry {
        std::uint64_t revision = 0;
        Change change;
    };

    explicit SyncJournal(platform::Loop& loop);
    SyncJournal(const SyncJournal&) = delete;
    SyncJournal& operator=(const SyncJournal&) = delete;

    void append(Change change);
    // A fresh epoch with revision 0 and no entries.
    void invalidate();

    const std::string& epoch() const { return currentEpoch; }
    std::uint64_t revision() const { return currentRevision; }
    const std::deque<Entry>& entries() const { return journal; }

private:
    platform::Loop& loop;
    std::string currentEpoch;  // upper-case UUID text
    std::uint64_t currentRevision = 0;
    std::deque<Entry> journal;  // ascending, consecutive revisions
};

}  // namespace velkin::service

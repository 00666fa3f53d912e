#pragma once
// The in-memory journal of changes that devices follow to keep their view current.
//
// One per service, on the service's loop, never persisted. Every change a device can see
// is appended right after it is in place (committed, where it is stored). An epoch names
// the journal's current run; `invalidate()` starts a new one so that every device cursor
// resets. The newest `capacity` changes of an epoch are kept.
//
// Devices long-poll with an opaque cursor: a poll whose cursor is the newest one for its
// conversation parks until a change concerns it, the journal is invalidated, the device
// goes away (`cancel`), `pollTimeout` passes or its connection has to end (`answerNow`). A parked poll is answered exactly once.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/model/ChatMessage.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"
#include "core/service/ConversationRoutes.h"
#include "core/store/ReadState.h"

namespace velkin::service {

class SyncJournal {
public:
    static constexpr std::size_t capacity = 1024;
    // Parked polls of all devices together.
    static constexpr std::size_t maximumWaiters = 128;
    // A delta with more messages of its conversation than this becomes a reset.
    static constexpr std::size_t maximumDeltaMessages = 200;
    static constexpr std::size_t maximumCursorBytes = ConversationRoutes::maximumSyncCursorBytes;
    // Inside the 15 seconds a device connection may live.
    static constexpr platform::Duration pollTimeout = std::chrono::seconds(10);

    struct Message {
        std::string conversationId;
        model::ChatMessage message;
        std::optional<store::ReadState> readState;  // the conversation's state after the change
    };
    struct ReadStateChanged {
        store::ReadState readState;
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

    // What a cursor text carries.
    struct Cursor {
        std::string epoch;
        std::uint64_t revision = 0;
        std::optional<std::string> conversationId;

        bool operator==(const Cursor&) const = default;
    };

    // The answer to a cursor: what changed since it for one conversation, or an order to
    // reload everything (`reset`).
    struct Delta {
        std::string cursor;  // the newest cursor for the requested conversation
        bool reset = false;
        bool metadataChanged = false;
        std::vector<model::ChatMessage> messages;  // of the requested conversation, ascending id
        std::vector<store::ReadState> readStates;         // ascending conversationId
        bool membersChanged = false;
        bool profilesChanged = false;
        bool typingChanged = false;
    };

    struct Poll {
        std::optional<std::string> id;  // set only while the poll is parked
        Future<Delta> future;
    };

    explicit SyncJournal(platform::Loop& loop);
    SyncJournal(const SyncJournal&) = delete;
    SyncJournal& operator=(const SyncJournal&) = delete;

    // Records the change and answers at once the parked polls it concerns; held, or waiting
    // for the disk, while changes before it are, or while its commit is not on disk.
    void append(Change change);
    // What the snapshot shows besides lines changed (a network's settings or status, its
    // channels, private conversations or invitations): every parked poll is answered and
    // each device fetches the state again. Appended after the change is in place and after
    // whatever else it journals, as a poll answers with what is recorded by then.
    void metadataChanged() { append(Metadata{}); }
    // A fresh epoch with revision 0 and no entries; every parked poll gets a reset.
    void invalidate();

    // While held, appended changes wait outside the journal: what they describe is not
    // durable yet (a group of stored lines before its commit). `release` records them in
    // order and then answers the polls they concern; `discardHeld` forgets them. Only the
    // newest `capacity` of them are kept meanwhile: the older ones would fall out of the
    // journal at once, so they only count, and every cursor before them resets.
    //
    // Released with the store's commit that holds them, they wait on until `onDisk` reports
    // that commit on disk; every change appended meanwhile waits behind them, so the journal
    // keeps its order. The same `capacity` bounds them, counted alike. `invalidate` forgets
    // them: a device that reloads reads them from the store.
    void hold();
    void release(std::uint64_t commit = 0);
    void discardHeld();
    void onDisk(std::uint64_t through);
    // The store's newest commit while it is not on disk yet, or 0 once it is. A change
    // appended outside a hold is in place by then (in that commit or an older one where it
    // is stored) and waits like a released one until `onDisk` reports that commit: a line
    // stored on its own, a read mark, a setting reach no poll before a power cut could
    // still take them, whatever road stored them.
    void followCommits(std::function<std::uint64_t()> unsynced) { unsyncedCommit = std::move(unsynced); }

    // Answers at once when the cursor is absent, not the newest for the conversation, or
    // no longer good; otherwise parks. The 129th parked poll fails with 429.
    Poll poll(const std::optional<std::string>& cursor, const std::optional<std::string>& conversationId);
    // The device of a parked poll went away: its future fails and nothing answers it any
    // more. An id that is not parked is ignored.
    void cancel(const std::string& pollId);
    // Answers a parked poll now with what it would get at its time-out (its connection
    // has to make room for another). An id that is not parked is ignored.
    void answerNow(const std::string& pollId);
    // Fails every parked poll as `cancel` does; the entries stay.
    void shutdown();

    // Reads only. A bad, foreign or stale cursor gives a reset delta, never an error.
    Delta changes(const std::optional<std::string>& cursor, const std::optional<std::string>& conversationId) const;

    // Base64url without padding of the cursor's compact JSON with sorted keys.
    static std::string encode(const Cursor& cursor);
    // None for a text over 512 bytes, bad Base64 or JSON without `epoch` and `revision`.
    static std::optional<Cursor> decode(std::string_view text);

    const std::string& epoch() const { return currentEpoch; }
    std::uint64_t revision() const { return currentRevision; }
    const std::deque<Entry>& entries() const { return journal; }
    std::size_t waitingPolls() const { return waiters.size(); }

private:
    struct Waiter {
        // Decoded once when the poll parks: it is the canonical cursor, read again only to
        // answer.
        Cursor cursor;
        std::optional<std::string> conversationId;
        Promise<Delta> promise;
        platform::TaskHandle timeout;
    };

    Delta resetDelta(std::string cursor) const;
    // `sent` is null for a cursor that did not decode.
    Delta changes(const Cursor* sent, const std::optional<std::string>& conversationId) const;
    void record(Change change);
    // Changes dropped while they waited: their revisions pass without entries.
    void skip(std::uint64_t dropped);
    // The entries' revisions run without a gap up to the current one.
    bool consecutive() const;
    // Answers the parked polls that the `newest` entries concern.
    void wake(std::size_t newest);
    // Removes the waiter and fails its promise; false when it was not parked.
    bool fail(const std::string& pollId);

    platform::Loop& loop;
    std::string currentEpoch;  // upper-case UUID text
    std::uint64_t currentRevision = 0;
    std::deque<Entry> journal;  // ascending, consecutive revisions ending at `currentRevision`
    std::unordered_map<std::string, Waiter> waiters;  // by poll id
    bool holding = false;
    std::deque<Change> heldChanges;
    std::uint64_t heldDropped = 0;  // held changes older than the newest `capacity`
    struct Waiting {
        std::uint64_t commit = 0;  // recorded once this commit is on disk
        Change change;
    };
    std::deque<Waiting> waiting;
    // Waiting changes older than the newest `capacity`, all before `waiting.front()`.
    std::uint64_t waitingDropped = 0;
    std::uint64_t diskThrough = 0;
    std::function<std::uint64_t()> unsyncedCommit;
    void wait(std::uint64_t commit, Change change);
    // Records the waiting changes whose commits are on disk, in order.
    void recordOnDisk();
};

}  // namespace velkin::service

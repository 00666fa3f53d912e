#pragma once
// The history store: the one SQLite connection to `history.sqlite3`, and every operation
// on messages, read states, configuration records and receipts.
//
// Every operation is synchronous and runs on the service's event loop, one at a time; the
// store's only thread (LogSyncer) syncs and copies back the write-ahead log behind it. Failures are APIErrors; a SQLite failure is
// always 500 "History storage failed: " + SQLite's message. Writes that change more than
// one row run in one "BEGIN IMMEDIATE" transaction and are rolled back whole on failure;
// the read-state cache changes only after a commit.
//
// The class is implemented across several files, one per concern, each named in its
// section below. A new concern adds its own public and private section here and its own
// StoreSomething.cpp. Concerns with state of their own are classes the store owns and
// answers for: the read-state cache (ReadStateCache) and the full-text index's entries and
// upkeep (SearchIndex); the opening's upgrade (Schema, StoreSchema.h) and the reading of
// older layouts (LegacyMigration) are classes of their own that only the opening uses.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/channels/ChannelInvitationInbox.h"
#include "core/model/ChatMessage.h"
#include "core/model/IRCCaseMapping.h"
#include "core/model/MessageFormatting.h"
#include "core/model/MessageInteractions.h"
#include "core/platform/APIError.h"
#include "core/store/DirectConversation.h"
#include "core/store/HistoryPage.h"
#include "core/store/HistorySearch.h"
#include "core/store/ReadState.h"
#include "core/store/ReadStateCache.h"
#include "core/store/SQLite.h"
#include "core/store/SearchIndex.h"
#include "core/store/StoreMessageRecords.h"
#include "core/store/StoreRecords.h"

namespace velkin::model {
struct NetworkConfiguration;
struct IdentityDefaults;
}  // namespace velkin::model

namespace velkin::platform {
class Loop;
}  // namespace velkin::platform

namespace velkin::store {

class LogSyncer;
enum class LogFault;

// How a stored line's id compares with a given one: "<", "<=", ">", ">=" in SQL.
enum class IdComparison { less, lessOrEqual, greater, greaterOrEqual };

class Store final {
public:
    // ---- Opening (StoreOpen.cpp) --------------------------------------------------------

    // Opens or creates the database at `path` (":memory:" for one that lives in memory)
    // and brings it to the current layout. Refuses a file written by a newer program.
    static Result<std::unique_ptr<Store>> open(const std::string& path);
    // The store as the daemon runs it: opened as by `open`, and its commits synced behind
    // `loop` by the store's own thread (`syncInBackground`). Where the thread cannot start
    // the loop syncs each commit itself: slower on a slow disk, as sound.
    static Result<std::unique_ptr<Store>> openBehindLoop(const std::string& path, platform::Loop& loop);

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    // Waits for the sync thread's last sync (see `syncInBackground`).
    ~Store();

    // The path given to `open`.
    const std::string path;

    // The select list of one chat-message row (14 columns, 0 to 13) and the joins it
    // needs. Every query that returns chat messages selects these from `messages m`:
    // "SELECT " + messageColumns + " FROM messages m " + messageJoins + " WHERE ...";
    // extra columns of a query start at column `messageColumnCount`.
    static constexpr std::string_view messageColumns =
        "m.id, m.client_id, m.sender, m.text, m.time, m.outgoing, m.delivery, COALESCE(f.mention, 0), "
        "m.activity, m.kind, (r.reply_to_id IS NOT NULL OR r.reply_server_id IS NOT NULL), q.id, q.sender, q.text";
    static constexpr int messageColumnCount = 14;
    static constexpr std::string_view messageJoins =
        "LEFT JOIN message_flags f ON f.message_id=m.id LEFT JOIN message_references r ON r.message_id=m.id "
        "LEFT JOIN messages q ON q.id=r.reply_to_id AND q.scope=m.scope AND q.activity IS NULL AND q.kind IS NULL";

    // ---- Configuration records (StoreConfiguration.cpp) ---------------------------------

    // The saved network list, in saved order; empty when none was saved.
    Result<std::vector<model::NetworkConfiguration>> networks();
    // Replaces the whole saved list in one write.
    Status saveNetworks(const std::vector<model::NetworkConfiguration>& networks);

    // The saved identity defaults, validated; three empty texts when none were saved.
    Result<model::IdentityDefaults> identityDefaults();
    // Validates, then saves; nothing is written when validation fails.
    Status saveIdentityDefaults(const model::IdentityDefaults& defaults);

    // A network's invitation inbox; empty when none was saved.
    Result<channels::ChannelInvitationInbox> channelInvitations(const std::string& networkId);
    Status saveChannelInvitations(const channels::ChannelInvitationInbox& inbox, const std::string& networkId);

    // A network's private conversations in the order they were first saved; `error` absent.
    Result<std::vector<DirectConversation>> directConversations(const std::string& networkId);
    // Inserts a new conversation; for a known id only the nickname changes.
    Status saveDirectConversation(const DirectConversation& conversation);

    // The case mapping a network's private conversations are keyed under; rfc1459 when
    // none was saved or the saved text is unknown.
    Result<model::IRCCaseMapping> directMapping(const std::string& networkId);
    Status saveDirectMapping(const std::string& networkId, model::IRCCaseMapping mapping);

    // The folder for DCC downloads: "downloads" beside the database file; absent for
    // ":memory:".
    std::optional<std::string> dccDirectory() const;

    // ---- Receipts and conversation removal (StoreReceipts.cpp) --------------------------

    // True when the clientId was spent by a stored message or by one since deleted.
    Result<bool> hasMessage(const std::string& clientId);
    // True when a message-action receipt carries the clientId (compared lower-cased).
    Result<bool> hasInteraction(const std::string& clientId);
    Result<std::optional<CloseCommandReceipt>> closeReceipt(const std::string& clientId);
    Result<std::optional<DirectCommandReceipt>> directCommandReceipt(const std::string& clientId);
    // The stored own line of a repeated send: none when the clientId is new; 409 when the
    // id's line belongs to another conversation, text (before any edit) or reply target, or
    // when its history was removed.
    Result<std::optional<model::ChatMessage>> existing(const std::string& clientId, const std::string& scope,
                                                       const std::string& text,
                                                       std::optional<std::int64_t> replyToMessageId);
    // Fails when the clientId is already stored. Meant to run inside the caller's
    // transaction (the append of the message the command produced).
    Status saveDirectCommandReceipt(const DirectCommandReceipt& receipt);

    // Saves the network list without the conversation, drops its read position and
    // private-conversation record, queues its history for erasure (`eraseQueuedHistory`)
    // and records the close receipt, all in one transaction. The history revision moves
    // here by the conversation's lines, never with their erasure.
    Status closeConversation(const std::string& scope, const std::vector<model::NetworkConfiguration>& networks,
                             const std::optional<CloseCommandReceipt>& receipt);
    // Saves the remaining network list, drops the network's bookkeeping and queues every
    // conversation of it (its status conversation, the given channel scopes and its
    // private conversations) for erasure, all in one transaction; the lines themselves go
    // later, a batch at a time (`eraseQueuedHistory`), and the revision moves here, as for a
    // close.
    Status removeNetwork(const std::string& networkId, const std::vector<std::string>& scopes,
                         const std::vector<model::NetworkConfiguration>& networks);

    // ---- Background erasure (StoreErasure.cpp) ------------------------------------------

    // Lines erased per transaction in the background: one batch holds the loop for about
    // twenty milliseconds, where a whole network's history would hold it for minutes. The
    // index removes each line's words from every segment that holds them, so on a history of
    // a million lines a line costs about 0.7 ms of CPU, and now and then far more; at 50 lines
    // a batch a few batches of a million-line erasure held the loop over 100 ms, at 25 none.
    static constexpr int erasureBatchLines = 25;
    static constexpr int exactRemovalStepLines = 5;
    // Whether removed conversations still wait for their lines to be erased.
    Result<bool> erasurePending();
    // Erases up to `limit` lines of the first conversation waiting for erasure, in one
    // transaction, leaving the history revision as it is; a conversation with no line left
    // loses its bookkeeping and leaves the queue. True when something was done (call
    // again), false when nothing waits.
    Result<bool> eraseQueuedHistory(int limit);

    // ---- Purge (StorePurge.cpp, SearchIndex) --------------------------------------------

    // One step of writing the full-text index afresh, owed after a bulk removal and by a file
    // whose index an earlier design wrote (see SearchIndex), in one transaction that ends
    // once `spent` (the caller's clock) says the turn's time is up. True when more is left:
    // call again until false. False at once when nothing is owed, and while a bulk removal
    // runs. While it has work left, the write-ahead log is copied back only by
    // `checkpointLogStep`.
    Result<bool> rebuildSearchIndexStep(const std::function<bool()>& spent);
    // Whether the purge still has index work to do (see `rebuildSearchIndexStep`).
    bool searchRebuildOwing() const { return searchIndex.rebuildOwed(); }
    // Whether the file owes a purge from before this opening: the index owes its rebuild, or
    // the last run left pages in the write-ahead log (it ended before a purge went through,
    // killed or while another process read), so deleted text may survive there and, not
    // yet copied over, in the file itself. True until the log is next emptied.
    bool purgeOwing() const { return searchIndex.rebuildOwed() || writeAheadLogLeft; }
    // Told on the loop once a copy back of the write-ahead log that the loop asked for is
    // through, or failed.
    using LogCopied = std::function<void(const Status& copied)>;
    // Copies the write-ahead log into the file and empties it, so that no page from before
    // a deletion survives there. Fails while another connection reads from before the log's
    // last pages (try again once it may have finished), and after a failed sync until the
    // whole log was copied again. Once the store syncs in the background the store's thread
    // does it and `done` is told later; otherwise the loop's connection does it and `done` is
    // told before this returns.
    void emptyWriteAheadLog(LogCopied done);
    // The same on the loop's connection, for a store that syncs its commits there (no
    // `syncInBackground`): fails at once, without waiting, while another connection reads.
    Status truncateWriteAheadLog();
    // A copy back or an emptying the loop asked of the store's thread is not told yet.
    bool logCopyAwaited() const { return logCopiesAwaited > 0; }

    // ---- Durability (StoreDurability.cpp, LogSyncer) -------------------------------------

    // Every commit is counted; a commit is on disk once `commitsDurable` reaches it. Until
    // `syncInBackground`, each commit syncs before it returns (synchronous = FULL) and is on
    // disk at once.
    std::uint64_t commitsWritten() const { return commits; }
    std::uint64_t commitsDurable() const { return logSyncer ? durableCommits : commits; }
    // From here on a commit returns without a sync and SQLite copies nothing back on the
    // loop: a thread of the store syncs the log after them and copies it back (LogSyncer).
    // A commit is in the system's cache when it returns, so a killed process loses none; it
    // survives a power cut once `commitsDurable` reaches it. Nothing changes for a store in
    // memory, or when the thread cannot start (the error is returned; syncs stay on the loop).
    Status syncInBackground(platform::Loop& loop);
    // Told on the loop each time `commitsDurable` moves, or a sync fails (the commits it
    // covered are committed, and whether they survive a power cut is unknown).
    using DurabilityObserver = std::function<void(std::uint64_t through, const Status& synced)>;
    void observeDurability(DurabilityObserver observer) { durabilityObserver = std::move(observer); }
    // A copy of the log back into the file, or a start-over of the log, that the disk refused
    // (the log grows until one succeeds), until one succeeds; told on the loop each time it
    // begins and ends (with no error).
    const std::optional<APIError>& writeAheadLogFault() const { return logFault; }
    // From a failed sync until the store reports what it covered on disk again: the error.
    // Meanwhile what a read finds may be lost to a power cut, and no device is shown it. Once
    // the disk is found to have lost lines it had accepted, nothing is reported on disk again
    // until a restart, and the error is that one, which tells the user what to do.
    const std::optional<APIError>& unsyncedFault() const { return linesLostFault ? linesLostFault : syncFault; }
    // The disk lost lines it had accepted (the fault `unsyncedFault` gives then): no commit is
    // told on disk again, and those not on disk yet were told the fault's failure.
    bool linesLost() const { return linesLostFault.has_value(); }
    // How many times a statement on the loop waited for another connection's lock (SQLite's
    // busy handler), since the opening: what the loop lost to the store's thread or a reader.
    std::uint64_t busyWaits() const { return busyWaitCount; }
    using LogFaultObserver = std::function<void(const Status& fault)>;
    void observeLogFaults(LogFaultObserver observer) { logFaultObserver = std::move(observer); }

    // ---- Messages (StoreMessages.cpp) ---------------------------------------------------

    // Stores one new line with its identity, reply link, flags, receipt and index entries
    // in one transaction, then moves the conversation's cached read state past it. Returns
    // the line as the row reader would read it back.
    Result<model::ChatMessage> appendMessage(const MessageAppend& line);
    // The lines of the conversation among `ids`, ascending; others are left out silently.
    Result<std::vector<model::ChatMessage>> historyMessages(const std::string& scope,
                                                            const std::vector<std::int64_t>& ids);
    Status setDelivery(std::int64_t id, model::Delivery delivery);
    // A chat line of the conversation that a device reply may quote.
    Result<model::MessageReplyTarget> replyTarget(const std::string& scope, std::int64_t id);
    // The one chat line of the conversation with this server id; none for zero or several.
    Result<std::optional<model::MessageReplyTarget>> referencedMessage(const std::string& scope,
                                                                       const std::string& serverId);
    // Whether a line of the conversation already carries this server id: one lookup in the
    // index of server ids, whatever the history's length.
    Result<bool> holdsServerId(const std::string& scope, const std::string& serverId);
    // Binds an own line to the server id its echo carried and links the replies that
    // arrived before the echo.
    Result<AttachedReference> attachOutgoingReference(const std::string& scope, std::int64_t id,
                                                      const model::IRCMessageReference& reference);

    // ---- Read states (StoreReadStates.cpp) ----------------------------------------------

    struct MarkedRead {
        ReadState state;
        bool changed = false;
    };

    // Counts what is not cached yet in one go: on a conversation of many unread lines, call
    // countReadState on separate turns first.
    Result<ReadState> readState(const std::string& scope);
    // Counts up to `lines` more lines of a conversation whose read state is not cached, from
    // where the previous call stopped; true once the state is cached. A change that drops the
    // cached state also drops the count done so far. `examined`, when given, receives how
    // many lines this call counted.
    Result<bool> countReadState(const std::string& scope, std::int64_t lines = readStateStepLines,
                                std::int64_t* examined = nullptr);
    // About 3 ms of the loop a step, so that a request waits a few steps, not a long one.
    static constexpr std::int64_t readStateStepLines = 5'000;
    bool readStateCached(const std::string& scope) const { return readStateCache.contains(scope); }
    // Lines examined by counts of read states since opening: what counting has cost the loop.
    std::int64_t readStateLinesExamined() const { return readStateCache.linesExamined(); }
    // The cached state, or null; never counts.
    const ReadState* cachedReadState(const std::string& scope) const { return readStateCache.find(scope); }
    // Told of every change of a cached read state (see ReadStateCache).
    using ReadStateObserver = ReadStateCache::Observer;
    void observeReadStates(ReadStateObserver observer) { readStateCache.observe(std::move(observer)); }
    // Moves the read position forward to `through`; never back.
    Result<MarkedRead> markRead(const std::string& scope, std::int64_t through);
    // The same move without the state: true when the position moved. A move behind the
    // newest line leaves the state to be counted again (countReadState, or readState at once).
    Result<bool> moveReadPosition(const std::string& scope, std::int64_t through);
    // Whether a line is still unread and may raise a notification.
    Result<bool> notificationIsUnread(const std::string& scope, std::int64_t id);

    // ---- Search (StoreSearch.cpp, SearchIndex) ------------------------------------------

    // The newest matches of the query's expression among the scopes' lines. A search that
    // needs more than its work budget is stopped with 503.
    Result<HistorySearchPage> search(const HistorySearchQuery& query,
                                              const std::vector<HistorySearchScope>& scopes);
    // The time a search may take, beside its count of steps: a tenth of a second unless a
    // test that checks what a search finds, not how long it may take, gives it longer.
    void limitSearchTime(std::chrono::nanoseconds limit) { searchTimeLimit = limit; }
    // Whether stored lines still wait for the search index: a group's lines are indexed
    // together at its commit, and when that fails the group is committed without them.
    bool searchIndexBehind() const { return searchIndex.behind(); }
    // Indexes up to `limit` lines waiting for the search index, oldest first, in one
    // transaction. True when more may wait (call again); false when none waits.
    Result<bool> catchUpSearchIndex(int limit) { return searchIndex.catchUp(limit); }

    // ---- Code blocks (StoreCodeBlocks.cpp) ----------------------------------------------

    // Conversations whose code-block index waits for a rebuild, in ascending order.
    Result<std::vector<std::string>> pendingInteractionFormattingScopes();
    // Re-indexes the next batch of a marked conversation (at most `limit`, 1 to 256
    // lines). True when a batch was done and more may follow; false when the conversation
    // is finished (its mark is removed) or was not marked.
    Result<bool> rebuildInteractionFormatting(const std::string& scope, int limit);
    // Code-block membership of those of the lines that belong to closed blocks.
    Result<std::unordered_map<std::int64_t, model::MessageCodeBlock>> codePresentations(
        const std::string& scope, const std::vector<std::int64_t>& messageIDs);
    // The lines of one block, ascending, at most 130.
    Result<std::vector<model::ChatMessage>> codeBlockMessages(const std::string& scope, std::int64_t blockID);

    // ---- Message actions (StoreInteractions.cpp) ---------------------------------------

    // A line resolved for a received deletion: its conversation and stored wire target.
    struct RedactionCandidate {
        std::string scope;
        std::optional<std::string> target;
        model::ChatMessage message;
    };

    // 409 "This message is no longer available." when the line left the conversation.
    Result<model::ChatMessage> messageForInteraction(const std::string& scope, std::int64_t id);
    // The line a device action aims at: 400 for an id below 1, 409 when it is no chat line
    // (or notice, when allowed) with a usable, unambiguous server id.
    Result<model::MessageInteractionTarget> interactionTarget(const std::string& scope, std::int64_t id,
                                                              bool allowNotice);
    // The line a received action aims at; none when the id names no single line.
    Result<std::optional<model::MessageInteractionTarget>> interactionTarget(const std::string& scope,
                                                                             const std::string& serverId,
                                                                             bool allowNotice);
    Result<std::optional<model::MessageInteractionReceiptState>> interactionReceiptState(const std::string& clientId);
    // True when newly reserved, false when this very action was already reserved.
    Result<bool> reserveInteraction(const model::MessageInteractionIntent& intent);
    // Only a pending receipt changes.
    Status finishInteraction(const std::string& clientId, model::MessageInteractionReceiptState state);
    // Received actions, applied in event-time order; none when nothing visible changed.
    Result<std::optional<model::ChatMessage>> applyMessageEdit(const std::string& scope, const std::string& serverId,
                                                               const std::string& text, const std::string& account,
                                                               const std::string& eventTime,
                                                               const std::optional<std::string>& eventId);
    Result<std::optional<model::ChatMessage>> applyMessageReaction(const std::string& scope,
                                                                   const std::string& serverId,
                                                                   const std::string& value, bool active,
                                                                   const model::MessageReactionActor& actor,
                                                                   const std::string& eventTime,
                                                                   const std::optional<std::string>& eventId);
    Result<std::vector<RedactionCandidate>> redactionCandidates(const std::vector<std::string>& scopes,
                                                                const std::string& serverId);
    // Deletes the line's text for good; the line stays as "Message deleted".
    Result<std::optional<model::ChatMessage>> applyMessageRedaction(const std::string& scope,
                                                                    const std::string& serverId,
                                                                    const std::string& sender,
                                                                    const std::string& time,
                                                                    const std::optional<std::string>& reason);
    // Edit times, reactions, permitted actions and deletion records on lines of one
    // conversation (distinct ids), in the order given.
    Result<std::vector<model::ChatMessage>> presentInteractions(std::vector<model::ChatMessage> messages,
                                                                const std::string& scope,
                                                                const model::MessageInteractionContext& context);
    Result<std::vector<model::ChatMessage>> presentRedactions(std::vector<model::ChatMessage> messages,
                                                              const std::string& scope,
                                                              const model::MessageInteractionContext& context);

    // ---- History (StoreHistory.cpp) -----------------------------------------------------

    // The newest `limit` lines of the conversation, ascending.
    Result<std::vector<model::ChatMessage>> messages(const std::string& scope, std::int64_t limit);
    Result<HistoryPage> history(const std::string& scope, const std::optional<HistoryAnchor>& anchor,
                                         int limit);
    // Up to two lines before `line`, `line` itself as given, up to two lines after it.
    Result<std::vector<model::ChatMessage>> artworkContext(const std::string& scope, const model::ChatMessage& line);

    // ---- History policy (StoreHistoryPolicy.cpp) ----------------------------------------

    struct HistoryPolicy {
        std::optional<int> retentionDays;  // 30, 90 or 365; absent keeps history forever
        // The stored history epoch, ".", and the revision in decimal; it changes whenever
        // stored history is removed.
        std::string revision;
        std::optional<std::string> legacyRetentionStart;  // ISO 8601, whole seconds, "Z"
    };

    // The one history-settings row; a missing row is a storage failure.
    Result<HistoryPolicy> historyPolicy();

    // ---- Retention, usage, removal and export (StoreHistoryRemoval.cpp) -----------------

    // Lines deleted per removal transaction at most.
    static constexpr int removalBatchLines = 500;

    struct HistoryUsage {
        std::int64_t count = 0;
        std::int64_t bytes = 0;  // estimated: the byte lengths of sender, text, time, activity and kind
    };
    struct HistoryDiskUsage {
        std::int64_t bytes = 0;     // the file with its "-wal" and "-shm" companions
        std::int64_t reusable = 0;  // free pages inside the file
    };
    // Which lines a removal takes: those up to `through` (an id fixed when the removal was
    // prepared), of one conversation when a scope is given, stored before `cutoff` (Unix
    // seconds) when one is given.
    struct HistoryRemovalFilter {
        std::optional<std::string> scope;
        std::int64_t through = 0;
        std::optional<double> cutoff;
    };
    struct HistoryRemovalBatch {
        int lines = 0;      // every line deleted
        int history = 0;    // of them, lines devices could still see; the rest awaited erasure
        bool more = false;  // it stopped at its limit or when its time was spent: call again
    };

    // 30, 90, 365 or absent (forever); anything else is 400.
    Status setHistoryRetention(std::optional<int> days);
    // A conversation without stored lines has (0, 0).
    Result<HistoryUsage> historyUsage(const std::string& scope);
    Result<HistoryDiskUsage> historyDiskUsage();
    // The highest line id, of one conversation or of all; 0 without lines. Across all
    // conversations, lines waiting for erasure are left out: they are no longer history.
    Result<std::int64_t> historyHighWatermark(const std::optional<std::string>& scope);
    // How many lines a removal would take from history: lines waiting for erasure are not
    // counted.
    Result<std::int64_t> historyRemovalCount(const HistoryRemovalFilter& filter);
    // Whether the removal takes more than `lines` lines, lines waiting for erasure included
    // (a batch deletes them too): it reads `lines` + 1 of them at most, so that a removal
    // decides its mode before its first batch on a turn of its own at any size of history.
    Result<bool> historyRemovalExceeds(const HistoryRemovalFilter& filter, std::int64_t lines);
    // The same count in steps of at most `lines` examined lines, for a caller that runs them on
    // separate turns; true once `count` holds the answer. A line deleted or a conversation
    // closed between two steps starts the count again, so the answer is what one statement
    // would give after the last step.
    struct HistoryRemovalCounting {
        std::int64_t count = 0;
        bool started = false;
        double afterStored = 0;  // the last line examined: its receipt time (with a cutoff) and id
        std::int64_t afterId = 0;
        std::string changes;  // what deletions and closings looked like when the count began
    };
    Result<bool> countHistoryRemoval(const HistoryRemovalFilter& filter, HistoryRemovalCounting& counting,
                                     std::int64_t lines = removalCountStepLines);
    // A step reads its lines' receipt times from pages the system may not have cached: about
    // 15 ms for this many on a history the daemon has not read yet.
    static constexpr std::int64_t removalCountStepLines = 5'000;
    // Deletes the oldest matching lines (in the order stored for a cutoff, else by id),
    // `limit` clamped to 1 to 500, in one transaction, with their read positions and
    // command receipts repaired. Lines waiting for erasure that it meets go too, without
    // moving the history revision: skipping them would cost every later batch the walk past
    // them. The index drops each line's words at the deletion, up to a millisecond and a
    // half a line on a large history, paid when the next statement starts: the batch
    // deletes `exactRemovalStepLines` at a time (`erasureBatchLines` in bulk mode, which
    // leaves the index alone) and ends after the step at which `spent` (the caller's clock)
    // says its time is up, so that the clock sees each step's cost at most a step late.
    Result<HistoryRemovalBatch> removeHistoryBatch(const HistoryRemovalFilter& filter, int limit,
                                                   const std::function<bool()>& spent = {});
    // A removal of many lines (see service::BatchedHistoryRemover) runs in bulk: its deletions leave
    // the full-text index alone, and the index is written afresh by the purge
    // (`rebuildSearchIndexStep`; owed in the file from the switch on, so that a stop or a kill
    // half-way leaves it owed). Single restores the usual deletion. Never inside a
    // transaction. In bulk mode the write-ahead log is copied back only by
    // `checkpointLogStep`, not inside a batch's commit.
    enum class RemovalMode { single, bulk };
    Status setRemovalMode(RemovalMode mode);
    // The upkeep of bulk mode and of the rebuild, between their steps: once the write-ahead
    // log passes 250 pages, a copy of it back into the file, by the store's thread once it
    // syncs in the background (`done` told later, on the loop), else on the loop's connection
    // (`done` told before this returns). Left to SQLite, that copy runs inside the commit that
    // passes a thousand, and holds the loop for the step, the copy and the file's sync
    // together; the loop's next step waits for `done`, so that the log stays short.
    void checkpointLogStep(LogCopied done);
    // Lines of the conversation after `after` up to `through`, ascending, at most `limit`
    // (1 to 200) plus one that tells another page follows.
    Result<std::vector<model::ChatMessage>> exportHistory(const std::string& scope, std::int64_t through,
                                                          std::int64_t after, int limit);

    // ---- Group commit (StoreGroupCommit.cpp) --------------------------------------------

    // Writes that arrive together share one transaction and one sync to disk. Between
    // `beginGroup` and `commitGroup` every write still succeeds or fails alone, as it
    // would outside a group, but none is durable, and none may be reported to anyone,
    // until `commitGroup` succeeds. A failed commit rolls the whole group back and drops
    // the cached read states of the lines it held.
    Status beginGroup();
    // The same on the loop: false, with nothing begun, while the store's thread starts the
    // write-ahead log over (`beginGroup` would wait for it); the observer given to
    // `observeGroupsResumed` is told on the loop once a group may begin.
    Result<bool> tryBeginGroup();
    void observeGroupsResumed(std::function<void()> observer) { groupsResumedObserver = std::move(observer); }
    Status commitGroup();
    // A write on the loop outside a line group takes a turn as a group does, so that it never
    // meets the store's thread holding the write lock across a start-over's syncs: false
    // while one runs (the write waits for `observeGroupsResumed`). Turns nest, and an open
    // group holds one. Each true is ended by `endWriteTurn`. Counted without the thread too,
    // for the check of `requireWriteTurns`.
    bool tryWriteTurn();
    void endWriteTurn();
    // From here on (until called with none) a commit of `loop`'s thread outside a write turn
    // and a line group breaks the rule above. Set by the owner of the loop's turns
    // (service::WriteTurns' service).
    void requireWriteTurns(platform::Loop* loop) { turnsLoop = loop; }
    // What a commit that breaks the rule meets. The rule guards the loop's latency, not the
    // data: in a build with asserts (the tested one) the process ends with a sentence naming
    // the rule, so that a road that skipped its turn fails its tests; elsewhere the commit goes
    // through, and the daemon's log names the rule the first time.
    enum class TurnRuleBroken { abort, logOnce };
#ifdef NDEBUG
    static constexpr TurnRuleBroken turnRuleBrokenInThisBuild = TurnRuleBroken::logOnce;
#else
    static constexpr TurnRuleBroken turnRuleBrokenInThisBuild = TurnRuleBroken::abort;
#endif
    // For tests only: the other build's answer, so that either is tested in the tested build.
    void answerBrokenTurnRule(TurnRuleBroken answer) { turnRuleBroken = answer; }
    // For tests only: writes a test makes to the store itself as its setup, off the loop's
    // roads, where no start-over runs. Not for the daemon's code.
    class TestSetupOutsideTurns {
    public:
        explicit TestSetupOutsideTurns(Store& store) : store(store) { ++store.testSetupWrites; }
        TestSetupOutsideTurns(const TestSetupOutsideTurns&) = delete;
        TestSetupOutsideTurns& operator=(const TestSetupOutsideTurns&) = delete;
        ~TestSetupOutsideTurns() { --store.testSetupWrites; }

    private:
        Store& store;
    };
    bool groupOpen() const { return db.groupOpen(); }

    // Reads that answer one request together see one snapshot of the history and share one
    // transaction's locks. Only reads may run while it lives; inside an open group or
    // transaction it does nothing.
    class ReadSnapshot {
    public:
        ReadSnapshot(ReadSnapshot&& other) noexcept : database(std::exchange(other.database, nullptr)) {}
        ReadSnapshot& operator=(ReadSnapshot&&) = delete;
        ~ReadSnapshot() {
            if (database) database->endRead();
        }

    private:
        friend class Store;
        explicit ReadSnapshot(Database* database) : database(database) {}
        Database* database;
    };
    [[nodiscard]] ReadSnapshot readSnapshot() { return ReadSnapshot(db.beginRead() ? &db : nullptr); }

private:
    // ---- Core (Store.cpp) ---------------------------------------------------------------

    Store(Database database, std::string path);

    // The storage error of this connection.
    APIError databaseError() const { return db.error(); }
    // PRAGMA user_version.
    Result<std::int64_t> schemaVersion();
    // Prepares `sql`, binds `text` at 1, steps once; requires SQLITE_DONE.
    Status execute(std::string_view sql, std::string_view text);

    // ---- Opening internals (StoreOpen.cpp, StoreSchema.cpp) -----------------------------

    // How long a statement waits for another connection's lock.
    static constexpr int busyTimeoutMilliseconds = 3000;
    // The upgrade to the current layout and its installers (StoreSchema.h).
    class Schema;

    // ---- Older layouts (StoreLegacyMigration.cpp) ----------------------------------------

    // The reading of the older records (file-local to StoreLegacyMigration.cpp).
    class LegacyMigration;

    // Brings a file of schema version 0, 1 or 2 to version 3 in one transaction: the
    // network list from the older configuration, channel ids in place of the older
    // conversation texts, and networks and channels recreated for history without
    // configuration.
    Status migrateConfiguration(std::int64_t version);
    // Decodes the older configuration without changing the file, so that one that cannot
    // be read is refused before anything is written.
    Status checkLegacyConfiguration(std::int64_t version);

    // ---- Configuration internals (StoreConfiguration.cpp) -------------------------------

    Status saveNetworksJSON(const std::string& json);

    // ---- Receipts internals (StoreReceipts.cpp) -----------------------------------------

    // Deletes one conversation's history and bookkeeping; no transaction of its own.
    Status eraseConversation(const std::string& scope);
    // Deletes one conversation's bookkeeping (read position, private-conversation record,
    // command receipts' peer and text), leaving its lines; no transaction of its own.
    Status forgetConversation(const std::string& scope);

    // ---- Erasure internals (StoreErasure.cpp) --------------------------------------------

    // Queues a conversation that no list names any more for erasure, and moves the history
    // revision by its lines as their deletion would have. Runs inside the caller's
    // transaction.
    Status queueErasure(const std::string& scope);
    // Takes back what the delete trigger added to the revision for `lines` lines that were
    // queued for erasure: they left history when they were queued. Runs inside the caller's
    // transaction, after the deletion.
    Status uncountErasedLines(std::int64_t lines);
    // Deletes up to `limit` lines, those `idQuery` selects (with `text` bound at 1 and the
    // limit at 2), and everything tied to them; gives how many. `idQuery` is the store's
    // own constant text. Runs inside the caller's transaction.
    Result<int> eraseMessageBatch(std::string_view idQuery, std::string_view text, int limit);

    // ---- Removal internals (StoreHistoryRemoval.cpp) ------------------------------------

    // Column 0 of the one row of a constant PRAGMA statement, as an integer.
    Result<std::int64_t> pragmaValue(std::string_view pragma);
    // After a committed removal batch took `lines` of the conversation: its cached read
    // state and its count under way follow without counting again (ReadStateCache).
    // Pages in the write-ahead log after the last commit, while the log is copied back by
    // `checkpointLogStep`.
    int logPages = 0;
    bool logCopiedByHand = false;
    int logCopiesAwaited = 0;
    // The loop's connection copies the log back only while it syncs its own commits: once
    // the store's thread syncs them, a copy of the loop's would sync the file on the loop.
    // Fails loudly in the tested build otherwise.
    void copyOnTheLoopsConnection() const;
    // Asks the store's thread for a copy, counted until it is told.
    void askLogCopy(bool emptying, LogCopied done);
    // Hands the copy of the log back to its usual threshold, or takes it over.
    void copyLogByHand(bool byHand);
    void adjustReadState(const std::string& scope, std::span<const ReadStateCache::LineCounts> lines);

    // ---- Message internals (StoreMessages.cpp) -------------------------------------------

    // The chat message of the current row of a statement selecting messageColumns.
    static model::ChatMessage message(const Statement& row);
    // Steps through every row of a message query and decodes it.
    static Result<std::vector<model::ChatMessage>> readMessages(Statement& statement);
    // 400 for a non-positive id, 409 when it is no line of the conversation.
    Status validateMessage(std::int64_t id, const std::string& scope);
    // Whether the conversation has a line whose id compares so with `id`.
    Result<bool> hasMessages(const std::string& scope, IdComparison comparison, std::int64_t id);
    // Whether a line with this clientId was removed from history.
    Result<bool> retiredMessage(const std::string& clientId);
    // The writes of one append, inside its transaction; returns the stored line.
    Result<model::ChatMessage> insertMessage(const MessageAppend& line);

    // ---- Code-block internals (StoreCodeBlocks.cpp) -------------------------------------

    Result<bool> interactionFormattingPending(const std::string& scope);
    // Indexes one stored line that waits in the code-block queue; a line of a conversation
    // marked for a rebuild is left to the rebuild unless `rebuilding`. Runs inside the
    // caller's transaction (the append, the catch-up at opening, the rebuild).
    Status indexCodeMessage(const std::string& scope, const model::ChatMessage& message, bool rebuilding);
    // Indexes every line left in the code-block queue, except those of conversations that
    // wait for a rebuild. Runs inside the caller's transaction (opening).
    Status indexPendingCodeMessages();

    // ---- History internals (StoreHistory.cpp) -------------------------------------------

    // Lines beside `id`: those below it newest first, those above it oldest first; always
    // returned ascending.
    Result<std::vector<model::ChatMessage>> neighbours(const std::string& scope, IdComparison comparison,
                                                       std::int64_t id, std::int64_t limit);

    // ---- Message action internals (StoreInteractions.cpp) ------------------------------

    Result<std::optional<model::ChatMessage>> redactReaction(const std::string& scope, const std::string& serverId);
    // The chat line (or notice, when allowed) of the conversation with this id and a usable,
    // unambiguous server id; none when there is no such line. What that means to a device
    // is the caller's to say.
    Result<std::optional<model::MessageInteractionTarget>> actionableLine(const std::string& scope, std::int64_t id,
                                                                          bool allowNotice);
    // Records a received event once; runs inside the caller's transaction.
    Result<bool> acceptInteractionEvent(std::int64_t messageId, const std::optional<std::string>& eventId,
                                        std::string_view kind, bool removal);
    Status markInteractionFormatting(const std::string& scope);
    Status presentRedactions(std::unordered_map<std::int64_t, model::ChatMessage*>& byID, const std::string& scope,
                             const model::MessageInteractionContext& context);

    // ---- Durability internals (StoreDurability.cpp) ---------------------------------------

    // Installed on the connection at the opening in place of SQLite's automatic checkpoint:
    // counts each commit, and copies the log back where SQLite would have, unless the
    // removal's purge or the sync thread does.
    void installCommitHook();
    // The check of `requireWriteTurns`' rule at each commit: see `TurnRuleBroken`.
    void checkCommitInTurn();
    // SQLite's own busy handler (`busyTimeoutMilliseconds`), with each wait counted.
    void installBusyHandler();
    void logCommitted(sqlite3* connection, const char* name, int pages);
    void logSynced(std::uint64_t through, const Status& synced);
    void logFaulted(const Status& fault, LogFault span);
    Status beginGroupInTurn();
    // A group's commit without its sync, or every commit with one.
    Status relaxedSync(bool relaxed);

    // ---- Fields -------------------------------------------------------------------------

    Database db;
    // Read states by conversation id. Always equal to what the database would give: an
    // operation that changes a conversation's counters forgets or replaces its entry after
    // its commit.
    ReadStateCache readStateCache;
    SearchIndex searchIndex{db};
    // Whether the write-ahead log held pages when the file was opened, or an index written
    // anew since left its old pages there, until it is emptied.
    bool writeAheadLogLeft = false;
    // Whether the last run left the write-ahead log with pages: the syncer recovers it.
    bool logLeftByLastRun = false;
    // The first line stored in the open group: the group's lines are those from it on.
    std::optional<std::int64_t> groupFirstLine;
    int writeTurns = 0;  // nested write turns held on the loop
    bool groupCommitting = false;  // the open group's own commit runs
    platform::Loop* turnsLoop = nullptr;  // whose commits take turns (`requireWriteTurns`)
    int testSetupWrites = 0;
    TurnRuleBroken turnRuleBroken = turnRuleBrokenInThisBuild;
    bool turnRuleBreakLogged = false;
    std::uint64_t commits = 0;
    std::uint64_t durableCommits = 0;
    DurabilityObserver durabilityObserver;
    std::uint64_t busyWaitCount = 0;
    std::chrono::nanoseconds searchTimeLimit = std::chrono::milliseconds(100);
    std::optional<APIError> logFault;
    std::optional<APIError> syncFault;
    std::optional<APIError> linesLostFault;  // the disk lost lines it had accepted: until a restart
    std::uint64_t failedThrough = 0;  // the newest commit a failed sync covered
    LogFaultObserver logFaultObserver;
    std::function<void()> groupsResumedObserver;
    // What the sync thread's posted reports hold: it expires with the store.
    std::shared_ptr<Store*> anchor = std::make_shared<Store*>(this);
    // Declared last: stopped first, while what its reports reach is still in place.
    std::unique_ptr<LogSyncer> logSyncer;
};

}  // namespace velkin::store

#include "core/service/SyncJournal.h"

#include <algorithm>
#include <cassert>
#include <map>

#include "core/platform/Crypto.h"
#include "core/platform/JSON.h"

namespace velkin::service {

namespace bj = boost::json;
namespace json = platform::json;

namespace {

const std::string* conversationOf(const SyncJournal::Change& change) {
    return std::visit(
        [](const auto& value) -> const std::string* {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, SyncJournal::Message> || std::is_same_v<T, SyncJournal::Members> ||
                          std::is_same_v<T, SyncJournal::Profiles> || std::is_same_v<T, SyncJournal::Typing>)
                return &value.conversationId;
            else
                return nullptr;
        },
        change);
}

// Read states and metadata concern every device, and so does a message that moved its
// conversation's counters; the rest only devices looking at that conversation.
bool wakesEveryPoll(const SyncJournal::Change& change) {
    if (std::holds_alternative<SyncJournal::ReadStateChanged>(change)) return true;
    if (std::holds_alternative<SyncJournal::Metadata>(change)) return true;
    if (const auto* message = std::get_if<SyncJournal::Message>(&change)) return message->readState.has_value();
    return false;
}

bool concerns(const SyncJournal::Change& change, const std::optional<std::string>& pollConversation) {
    if (wakesEveryPoll(change)) return true;
    const auto* conversation = conversationOf(change);
    return conversation && pollConversation && *pollConversation == *conversation;
}

// A failed poll nobody reads: its connection is gone or the service is stopping.
APIError closedChannel() { return APIError::internal(); }

}  // namespace

SyncJournal::SyncJournal(platform::Loop& loop) : loop(loop), currentEpoch(platform::UUID::random().uppercase()) {}

// MARK: changes

void SyncJournal::append(Change change) {
    assert(loop.isOnLoop());
    if (holding) {
        if (heldChanges.size() == capacity) {
            heldChanges.pop_front();
            ++heldDropped;
        }
        heldChanges.push_back(std::move(change));
        return;
    }
    const std::uint64_t commit = unsyncedCommit ? unsyncedCommit() : 0;
    if (commit > diskThrough || !waiting.empty()) {
        // Recorded now, it would come before its commit is on disk, or before the changes
        // it follows.
        wait(std::max(commit, waiting.empty() ? std::uint64_t{0} : waiting.back().commit), std::move(change));
        return;
    }
    record(std::move(change));
    wake(1);
}

void SyncJournal::hold() {
    assert(loop.isOnLoop());
    holding = true;
}

void SyncJournal::release(std::uint64_t commit) {
    assert(loop.isOnLoop());
    holding = false;
    auto taken = std::move(heldChanges);
    heldChanges.clear();
    const auto dropped = std::exchange(heldDropped, 0);
    if (taken.empty()) return;
    if (commit > diskThrough || !waiting.empty()) {
        if (dropped > 0) {
            // The changes waiting already come before the dropped ones: a device could only
            // be told of them with the gap behind, so they count with it, and the gap stays
            // in front of everything that waits.
            waitingDropped += waiting.size() + dropped;
            waiting.clear();
        }
        for (auto& change : taken) wait(commit, std::move(change));
        return;
    }
    skip(dropped);
    for (auto& change : taken) record(std::move(change));
    // All of them are in place before any poll is answered, so one answer carries them all.
    wake(std::size_t(dropped) + taken.size());
}

void SyncJournal::wait(std::uint64_t commit, Change change) {
    // Dropped from the front only, so every dropped change comes before the first kept one.
    if (waiting.size() == capacity) {
        waiting.pop_front();
        ++waitingDropped;
    }
    waiting.push_back(Waiting{commit, std::move(change)});
}

void SyncJournal::onDisk(std::uint64_t through) {
    assert(loop.isOnLoop());
    diskThrough = std::max(diskThrough, through);
    recordOnDisk();
}

void SyncJournal::recordOnDisk() {
    std::size_t recorded = 0;
    while (!waiting.empty() && waiting.front().commit <= diskThrough) {
        if (recorded == 0) {
            // Every change dropped came before the first one kept: the gap goes first,
            // however few of the kept ones this sync covers.
            const auto dropped = std::exchange(waitingDropped, 0);
            skip(dropped);
            recorded += std::size_t(dropped);
        }
        record(std::move(waiting.front().change));
        waiting.pop_front();
        ++recorded;
    }
    if (recorded > 0) wake(recorded);
}

void SyncJournal::discardHeld() {
    assert(loop.isOnLoop());
    holding = false;
    heldChanges.clear();
    heldDropped = 0;
}

void SyncJournal::record(Change change) {
    ++currentRevision;
    journal.push_back(Entry{currentRevision, std::move(change)});
    while (journal.size() > capacity) journal.pop_front();
    assert(consecutive());
}

void SyncJournal::skip(std::uint64_t dropped) {
    if (dropped == 0) return;
    // The dropped changes take their revisions without entries. An entry before them could
    // only answer a cursor that misses them, which resets anyway; kept, it would leave a hole
    // in the entries that a delta would read straight across.
    currentRevision += dropped;
    journal.clear();
}

bool SyncJournal::consecutive() const {
    return journal.empty() || (journal.back().revision == currentRevision &&
                               journal.back().revision - journal.front().revision + 1 == journal.size());
}

void SyncJournal::wake(std::size_t newest) {
    // Changes that fell out of the journal concern everyone: their polls get resets.
    const bool everyone = newest > journal.size();
    auto concernsAny = [&](const std::optional<std::string>& conversationId) {
        if (everyone) return true;
        for (auto it = journal.end() - static_cast<std::ptrdiff_t>(newest); it != journal.end(); ++it)
            if (concerns(it->change, conversationId)) return true;
        return false;
    };
    // Every woken poll leaves the table before the first is answered, so a reply handler
    // that polls again or appends finds it consistent.
    std::vector<Waiter> woken;
    for (auto it = waiters.begin(); it != waiters.end();) {
        if (concernsAny(it->second.conversationId)) {
            woken.push_back(std::move(it->second));
            it = waiters.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& waiter : woken) {
        waiter.timeout.cancel();
        waiter.promise.resolve(changes(&waiter.cursor, waiter.conversationId));
    }
}

void SyncJournal::invalidate() {
    assert(loop.isOnLoop());
    currentEpoch = platform::UUID::random().uppercase();
    currentRevision = 0;
    journal.clear();
    waiting.clear();
    waitingDropped = 0;
    auto taken = std::move(waiters);
    waiters.clear();
    for (auto& [id, waiter] : taken) {
        waiter.timeout.cancel();
        waiter.promise.resolve(changes(&waiter.cursor, waiter.conversationId));
    }
}

SyncJournal::Delta SyncJournal::resetDelta(std::string cursor) const {
    Delta delta;
    delta.cursor = std::move(cursor);
    delta.reset = true;
    delta.metadataChanged = true;
    return delta;
}

SyncJournal::Delta SyncJournal::changes(const std::optional<std::string>& cursor,
                                        const std::optional<std::string>& conversationId) const {
    auto sent = cursor ? decode(*cursor) : std::nullopt;
    return changes(sent ? &*sent : nullptr, conversationId);
}

SyncJournal::Delta SyncJournal::changes(const Cursor* sent,
                                        const std::optional<std::string>& conversationId) const {
    auto current = encode(Cursor{currentEpoch, currentRevision, conversationId});
    // Entries are consecutive up to the current revision, so a cursor at the floor has seen
    // everything before them and one between the floor and the current revision names the
    // entry it stopped at. Were they not, a delta would skip what lies in a hole and read
    // past the end: the tested build stops here, any other resets the device.
    const bool sound = consecutive();
    assert(sound);
    const std::uint64_t floor = journal.empty() ? currentRevision : journal.front().revision - 1;
    if (!sound || !sent || sent->epoch != currentEpoch || sent->conversationId != conversationId ||
        sent->revision > currentRevision || sent->revision < floor)
        return resetDelta(std::move(current));

    Delta delta;
    delta.cursor = std::move(current);
    std::map<std::int64_t, const model::ChatMessage*> messages;  // the newest form of each
    std::map<std::string, const store::ReadState*> readStates;          // character order
    for (auto it = journal.begin() + static_cast<std::ptrdiff_t>(sent->revision - floor); it != journal.end(); ++it) {
        const auto& change = it->change;
        if (const auto* message = std::get_if<Message>(&change)) {
            if (conversationId && *conversationId == message->conversationId)
                messages[message->message.id] = &message->message;
            if (message->readState) readStates[message->conversationId] = &*message->readState;
        } else if (const auto* read = std::get_if<ReadStateChanged>(&change)) {
            readStates[read->readState.conversationId] = &read->readState;
        } else if (std::holds_alternative<Metadata>(change)) {
            delta.metadataChanged = true;
        } else if (conversationId && *conversationOf(change) == *conversationId) {
            delta.membersChanged |= std::holds_alternative<Members>(change);
            delta.profilesChanged |= std::holds_alternative<Profiles>(change);
            delta.typingChanged |= std::holds_alternative<Typing>(change);
        }
    }
    if (messages.size() > maximumDeltaMessages) return resetDelta(std::move(delta.cursor));
    for (const auto& [id, message] : messages) delta.messages.push_back(*message);
    for (const auto& [conversation, state] : readStates) delta.readStates.push_back(*state);
    return delta;
}

// MARK: long poll

SyncJournal::Poll SyncJournal::poll(const std::optional<std::string>& cursor,
                                    const std::optional<std::string>& conversationId) {
    assert(loop.isOnLoop());
    auto sent = cursor ? decode(*cursor) : std::nullopt;
    auto delta = changes(sent ? &*sent : nullptr, conversationId);
    // A cursor spelled differently from the canonical one is answered, so the device
    // continues with the canonical text.
    if (!cursor || *cursor != delta.cursor || delta.reset)
        return Poll{std::nullopt, makeReadyFuture<Delta>(loop, std::move(delta))};
    if (waiters.size() >= maximumWaiters)
        return Poll{std::nullopt, makeReadyFuture<Delta>(loop, APIError{429, "Too many pending sync requests."})};

    auto id = platform::UUID::random().lowercase();
    auto [promise, future] = makePromise<Delta>(loop);
    // The handle lives in the waiter, which the journal owns: the task cannot outlive it.
    auto timeout = loop.schedule(pollTimeout, [this, id] { answerNow(id); });
    // Not a reset, so the cursor decoded.
    waiters.emplace(id, Waiter{std::move(*sent), conversationId, std::move(promise), std::move(timeout)});
    return Poll{std::move(id), std::move(future)};
}

void SyncJournal::answerNow(const std::string& pollId) {
    assert(loop.isOnLoop());
    auto found = waiters.find(pollId);
    if (found == waiters.end()) return;
    auto waiter = std::move(found->second);
    waiters.erase(found);
    waiter.promise.resolve(changes(&waiter.cursor, waiter.conversationId));
}

void SyncJournal::cancel(const std::string& pollId) {
    assert(loop.isOnLoop());
    fail(pollId);
}

bool SyncJournal::fail(const std::string& pollId) {
    auto found = waiters.find(pollId);
    if (found == waiters.end()) return false;
    auto waiter = std::move(found->second);
    waiters.erase(found);
    waiter.timeout.cancel();
    waiter.promise.fail(closedChannel());
    return true;
}

void SyncJournal::shutdown() {
    std::vector<std::string> ids;
    ids.reserve(waiters.size());
    for (const auto& [id, waiter] : waiters) ids.push_back(id);
    for (const auto& id : ids) cancel(id);
}

// MARK: cursor text

std::string SyncJournal::encode(const Cursor& cursor) {
    // Keys in sorted order, so one cursor has one text. Written out directly: every answer
    // makes one, and only the two strings need JSON's escaping.
    std::string text = "{";
    if (cursor.conversationId)
        text += "\"conversationId\":" + bj::serialize(bj::string_view(*cursor.conversationId)) + ",";
    text += "\"epoch\":" + bj::serialize(bj::string_view(cursor.epoch));
    text += ",\"revision\":" + std::to_string(cursor.revision) + "}";
    return platform::base64URLEncode(text);
}

std::optional<SyncJournal::Cursor> SyncJournal::decode(std::string_view text) {
    if (text.size() > maximumCursorBytes) return std::nullopt;
    std::string standard;
    standard.reserve(text.size() + 3);
    for (char c : text) standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
    while (standard.size() % 4 != 0) standard.push_back('=');
    auto bytes = platform::base64Decode(standard);
    if (!bytes) return std::nullopt;
    auto parsed = json::parse(*bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& object = parsed->as_object();

    Cursor cursor;
    const auto* epoch = object.if_contains("epoch");
    if (!epoch || !epoch->is_string()) return std::nullopt;
    cursor.epoch = std::string(epoch->as_string());
    const auto* revision = object.if_contains("revision");
    if (!revision) return std::nullopt;
    if (revision->is_uint64())
        cursor.revision = revision->as_uint64();
    else if (revision->is_int64() && revision->as_int64() >= 0)
        cursor.revision = static_cast<std::uint64_t>(revision->as_int64());
    else
        return std::nullopt;
    if (const auto* conversation = object.if_contains("conversationId"); conversation && !conversation->is_null()) {
        if (!conversation->is_string()) return std::nullopt;
        cursor.conversationId = std::string(conversation->as_string());
    }
    return cursor;
}

}  // namespace velkin::service

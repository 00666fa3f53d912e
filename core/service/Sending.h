#pragma once
// The send road: a device's message checked, stored "uncertain" before anything reaches the
// server, written once, and then marked "submitted" (written) or "failed" (refused by the
// server). Nothing is ever written again: a repeated clientId is answered from the stored
// line.
//
// Owned by the service, which builds it in its constructor on a `SendingContext` of its own
// and outlives it. It holds no network: each send finds its conversation in the index, and a
// write that settles after the conversation left (or after the road itself is gone) finds
// nothing and answers so.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/irc/MessageWriteOutcome.h"
#include "core/model/ChatMessage.h"
#include "core/model/MessageReply.h"
#include "core/model/SendRequest.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"
#include "core/service/ConversationIndex.h"
#include "core/service/MessageRoutes.h"
#include "core/service/NetworkRecord.h"
#include "core/store/StoreRecords.h"

namespace velkin::store {
class Store;
struct MessageAppend;
}  // namespace velkin::store

namespace velkin::service {

class SyncJournal;

// A stored device message as the network's connection is to write it.
struct MessageWrite {
    std::string text;  // as typed: a services password goes out, though it is never stored
    std::string conversationId;
    std::optional<std::string> nickname;  // the peer, for a private conversation
    std::optional<model::MessageReplyTarget> reply;
    std::int64_t messageId = 0;  // the stored row
    bool multiline = false;
    bool paced = true;
};

// What the send road needs beyond the store, the index and the journal: the network's IRC
// connection, and the service's roads for storing and presenting lines.
class SendingContext {
public:
    virtual ~SendingContext() = default;

    // What it reads

    // Whether the network has a connection to write to. The three below are asked only after
    // it answered yes, in the same turn.
    virtual bool hasConnection(const NetworkRecord& network) const = 0;
    // The nickname the connection goes by now: the sender of the stored line.
    virtual std::string ownNickname(const NetworkRecord& network) const = 0;
    // The connection's own refusal of a message it could not write as asked (its length on
    // the wire, a batch the server no longer takes, a batch still under way).
    virtual Status checkMessage(const NetworkRecord& network, std::string_view text, std::string_view target,
                                const std::optional<model::MessageReplyTarget>& reply, bool multiline) const = 0;
    // A stored line in its device form.
    virtual Result<model::ChatMessage> presented(model::ChatMessage message, const std::string& conversationId) = 0;

    // What it may change

    // The service's one road of a new line into history: stores it, runs `stored` on the
    // message, journals it with its conversation's read state.
    virtual Result<model::ChatMessage> storeLine(const store::MessageAppend& line,
                                                 const std::function<void(model::ChatMessage&)>& stored) = 0;
    // The device `principal` stopped typing in the conversation: its line is stored.
    virtual void endTyping(NetworkRecord& network, const std::string& principal, const std::string& conversationId) = 0;
    // The private conversations of these folded nicknames changed: their device view follows.
    virtual void refreshDirectStates(NetworkRecord& network, std::vector<std::string> keys) = 0;
    // Writes the message on the network's connection, which reports how the write ended.
    virtual platform::Future<irc::MessageWriteOutcome> writeMessage(NetworkRecord& network,
                                                                    const MessageWrite& message) = 0;
    // `then` runs once every line stored so far is on disk (at once when it is), with the
    // sync's error when it failed; the loop serves meanwhile.
    virtual void whenOnDisk(std::function<void(const Status& synced)> then) { then(Status{}); }
    // Runs `write` in a write turn of the store's, now or once the store takes writes again.
    virtual void inWriteTurn(std::function<void()> write) = 0;
};

class Sending final : public SendRoutes {
public:
    Sending(platform::Loop& loop, store::Store& store, ConversationIndex& conversations, SyncJournal& journal,
            SendingContext& context)
        : loop(loop), store(store), conversations(conversations), journal(journal), context(context) {}
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;

    // Sends one device message into a channel or private conversation: stored "uncertain"
    // first, written once, then "submitted" (or "failed" when the server refused it). A
    // repeated clientId answers the stored line and writes nothing. `directCommand` comes
    // only from the direct-message command and is stored with the line; `principal` names
    // the sending device.
    platform::Future<model::ChatMessage> send(const model::SendRequest& request,
                                              const std::optional<store::DirectCommandReceipt>& directCommand,
                                              const std::optional<std::string>& principal) override;

    // The server refused a written message after its write: its row, while it is still an
    // own line of the conversation that was not refused before, becomes "failed". A row the
    // conversation or its history lost meanwhile is left alone.
    Status refusedByServer(const std::string& conversationId, std::int64_t messageId);

    // The server echoed a written message that a refusal had marked "failed": the refusal was
    // about something else, and the row is "submitted" again.
    Status echoedAfterRefusal(const std::string& conversationId, std::int64_t messageId);

    // The connection ended before the server showed it had these written messages: each row
    // still "submitted" goes back to "uncertain" (never "failed", never written again), in a
    // write turn of the store's. `failed` learns the store's refusal, after which the rest
    // stay as they are.
    void unconfirmed(std::vector<irc::UnconfirmedMessage> messages, std::function<void(const APIError&)> failed);

    // Where a line for the conversation goes on `network` (the channel's saved name or the
    // peer's nickname), or the send road's refusal. Message preparation refuses alike.
    static Result<LineTarget> destination(const NetworkRecord& network, const std::string& conversationId);

private:
    struct CheckedSend;
    Result<CheckedSend> checkSend(const model::SendRequest& request);
    struct PendingSend;
    Result<model::ChatMessage> finishSend(const PendingSend& pending, Result<irc::MessageWriteOutcome> written);
    Result<model::ChatMessage> storedSend(const PendingSend& pending);
    // The stored line goes out on its network's connection, now that it is on disk.
    void writeStored(const std::shared_ptr<PendingSend>& pending, MessageWrite write, const Status& synced);
    // The own line's row goes `to` that delivery state when `changes` says its present one may;
    // a row the conversation or its history lost meanwhile is left alone.
    Status changeDelivery(const std::string& conversationId, std::int64_t messageId, model::Delivery to,
                          bool (*changes)(model::Delivery));
    // The same for a row already read (the one a completed write re-read); `row` follows it.
    Status changeDelivery(const std::string& conversationId, model::ChatMessage& row, model::Delivery to,
                          bool (*changes)(model::Delivery));

    platform::Loop& loop;
    store::Store& store;
    ConversationIndex& conversations;
    SyncJournal& journal;
    SendingContext& context;
    // Sends handed to their connection whose outcome is not recorded yet, and those of them
    // that the end of their connection reported unconfirmed meanwhile: the report can come
    // before the write's completion reaches its write turn, and such a line stays
    // "uncertain", never "submitted" after it. One entry a send, until its outcome is recorded.
    std::unordered_set<std::int64_t> writesUnrecorded;
    std::unordered_set<std::int64_t> unconfirmedUnrecorded;
    // What a write's completion holds: it expires with the road.
    std::shared_ptr<const bool> life = std::make_shared<const bool>(true);
};

}  // namespace velkin::service

#pragma once
// The client's own draft/multiline batch in flight. One batch at a time: without
// echo-message it counts as sent once its last line is written; with it, the server's echo
// confirms it, and a refusal, the time-out, a write failure or a change of connection ends
// it. A batch is never resent. The client plans and writes the lines; this tracks the batch
// until its end and withdraws its echo row when it fails.

#include <optional>
#include <string>

#include "core/irc/MessageWriteOutcome.h"
#include "core/model/IRCMessage.h"
#include "core/model/OutgoingMessageEchoes.h"
#include "core/platform/Crypto.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"

namespace velkin::irc {

class IRCMultilineSender final {
public:
    static constexpr platform::Duration confirmationTime = std::chrono::seconds(120);

    // `echoes` holds the batches' echo rows; both outlive the sender.
    IRCMultilineSender(platform::Loop& loop, model::OutgoingMessageEchoes& echoes) : loop(loop), echoes(echoes) {}

    bool pending() const { return batch.has_value(); }
    // Whether `token` names the pending batch.
    bool isPending(const platform::UUID& token) const { return batch && batch->token == token; }
    // Tracks a new batch under `token` (its echo row's when there is one), its lines
    // labelled `label`; it ends `unconfirmed` when no confirmation came within
    // `confirmationTime`.
    void begin(platform::UUID token, std::optional<std::string> label, Promise<MessageWriteOutcome> promise);
    // The pending batch's first line goes out now, after waiting behind lines written before
    // it: the wait for its confirmation starts over from here.
    void writingBegan(const platform::UUID& token);
    // Ends the pending batch, if any, with the outcome; any but `written` withdraws its echo row.
    void finish(MessageWriteOutcome outcome);
    // A server's FAIL or error numeric that answers the pending batch rejects it.
    void reject(const model::IRCMessage& message);
    // The pause before a paced batch's next line.
    void pauseUntilNextLine(platform::TaskHandle pause) { linePause = std::move(pause); }

private:
    struct Batch {
        platform::UUID token;
        std::optional<std::string> label;
        Promise<MessageWriteOutcome> promise;
        platform::TaskHandle timeout;
    };

    platform::Loop& loop;
    model::OutgoingMessageEchoes& echoes;
    std::optional<Batch> batch;
    platform::TaskHandle linePause;
};

}  // namespace velkin::irc

#pragma once
// Which stored own line an echo-message echo confirms, or a server's refusal answers.
//
// The bouncer stores its own lines before writing them, so each echo from the server (which
// carries the server's msgid for the line) has to be tied back to its stored row. One table
// lives in each IRC connection: it remembers the own lines still waiting for their echo and
// follows labeled-response labels and the BATCH references that carry them. Labeled echoes
// match by label; unlabeled ones only by position and content, and only while nothing has
// put that position in doubt (an expiry, eviction, cancellation, failed match or lost
// capability), after which they never match again until the table is made fresh.
//
// A refusal names only the target, so an unlabelled one is tied to a line by position
// alone: the server answers a connection's lines in the order they came. It answers the
// oldest waiting line, unless an own line the table does not hold (a typing notice, a typed
// line) went out before it and may be what was refused; once the echo or refusal of a later
// line has come, that one was answered.
//
// No input or output and no clock: the caller passes the current monotonic time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/IRCCaseMapping.h"
#include "core/platform/Crypto.h"
#include "core/platform/Loop.h"

namespace velkin::model {

struct IRCMessage;

class OutgoingMessageEchoes {
public:
    static constexpr std::size_t maximumPending = 128;
    static constexpr std::size_t maximumBatchLabels = 128;
    static constexpr std::size_t maximumBatchReference = 129;  // characters, sign included
    static constexpr std::chrono::seconds lineWait{30};
    static constexpr std::chrono::seconds batchWait{120};

    struct Pending {
        platform::UUID token;
        std::int64_t messageId = 0;
        std::string scope;
        std::string target;  // as written
        std::string body;    // the line's last parameter as written
        std::optional<std::string> label;  // the token in lower case, with labeled-response
        platform::MonoTime deadline;
        bool batch = false;                // a multiline batch, which its own sender answers
        std::uint64_t written = 0;         // the order of writing, among every line noted here
        std::uint64_t untrackedBefore = 0;  // the last line not held here written before it
    };

    enum class Shape { line, batch };             // a single PRIVMSG/NOTICE or a multiline batch
    enum class Labels : bool { disabled, enabled };  // labeled-response is on

    // Records an own line about to be written and gives its row; the caller sends the line
    // with the tag "label" set to the row's label when it has one. Expired rows go first,
    // and a full table loses its oldest row.
    const Pending& add(std::int64_t messageId, std::string scope, std::string target, std::string body,
                       Shape shape, Labels labels, platform::MonoTime now);

    // The waiting row the echoed own line confirms, removed from the table; or nothing.
    std::optional<Pending> match(const IRCMessage& line, IRCCaseMapping mapping, platform::MonoTime now);

    // The waiting single line (never a batch) to `target` that a server's refusal answers,
    // removed from the table; or nothing. With a label, the line of that label; without, the
    // oldest waiting line, only while it is unlabelled, the order is sure and no line
    // written before it is left that the table does not hold.
    std::optional<Pending> refused(const IRCMessage& refusal, std::string_view target, IRCCaseMapping mapping,
                                   platform::MonoTime now);

    // An own line the table does not hold went out, one a server may refuse as it refuses a
    // message (a typing notice, a line the user typed).
    void untrackedLineWritten() { lastUntracked = ++written; }

    // Records or forgets the label of a BATCH reference; other lines are ignored.
    void receiveBatch(const IRCMessage& line);

    // The request label a line answers: its "label" tag, else the label recorded for its
    // "batch" tag.
    std::optional<std::string> label(const IRCMessage& line) const;

    // Removes the row of a write that failed or a batch that was abandoned.
    void cancel(const platform::UUID& token);

    // The server withdrew a capability echo matching depends on: forget everything.
    void capabilityLost();

    const std::deque<Pending>& pending() const { return rows; }
    bool unlabeledReliable() const { return reliable; }
    std::size_t batchLabelCount() const { return batchLabels.size(); }

private:
    void expire(platform::MonoTime now);
    std::optional<Pending> takeLabeled(const std::string& label, const IRCMessage& line,
                                       IRCCaseMapping mapping);
    std::optional<Pending> takeOldest(const IRCMessage& line, IRCCaseMapping mapping);
    // The row leaves answered: every line written before it has been answered too.
    Pending answered(std::deque<Pending>::iterator row);

    std::deque<Pending> rows;  // oldest first
    std::map<std::string, std::string, std::less<>> batchLabels;
    bool reliable = true;
    std::uint64_t written = 0;        // lines noted so far, rows and untracked lines alike
    std::uint64_t lastUntracked = 0;  // the order of the last untracked line, 0 for none
    std::uint64_t answeredThrough = 0;  // the order of the last row answered
};

}  // namespace velkin::model

#pragma once
// Which stored own line an echo-message echo confirms, or a server's refusal answers.
//
// The bouncer stores its own lines before writing them, so each echo from the server (which
// carries the server's msgid for the line) has to be tied back to its stored row. One table
// lives in each IRC connection: it remembers the own lines still waiting for their echo and
// follows labeled-response labels and the BATCH references that carry them. Labeled echoes
// and refusals match by label, which is certain.
//
// Without labels only the order is known: the server handles a connection's lines in the
// order they came and answers each before it reads the next, so once a line is answered,
// every line written before it was handled, and one still waiting then never gets its echo
// (the server dropped it without a word, as a +E channel or a shun does). An unlabelled echo
// takes the oldest waiting line of its target and text; the lines it passes over must have a
// reason to be silent (a refusal that may be theirs, a twin that may have taken their echo,
// or a later answered line), or the positions are in doubt and unlabelled matching stops
// until the table is made fresh, as it does when a line whose fate is unknown expires or is
// evicted, after a cancellation and after a lost capability. (A refused line, or one passed
// over, leaves no doubt when it goes.)
//
// Lines with the same target and text cannot be told apart by their echo. The echo is tied to
// the oldest, and the others become "possibly echoed". The tie may put the server id on the
// twin of the line that was delivered, and nothing a person sees is wrong for it: a line
// dropped without a word stays "submitted" like the delivered one, the id acts on the
// delivered line (same text, same conversation) whichever row holds it, and only the time
// shown is the twin's. What would be wrong is a refusal marking the twin left waiting, which
// may be the delivered line: no refusal ever marks a possibly echoed row, and an echo that
// may be a refused row's own takes its mark back. That keeps a line dropped without a word
// from making a delivered one "failed".
//
// A refusal without a label names only its target. It is certainly a given line's only when
// no other own line could be the one refused: no other unanswered line to that target (and no
// line the table does not hold, such as a typing notice or a typed line) written after the
// last answered line and before the refusal came. Until later echoes settle it (an echo of a
// line shows the refusal, which came before it, answered an earlier line), it stays open; one
// that can never be settled marks nothing. A refused row stays in the table marked `refused`:
// if its echo comes after all (the refusal was about something else), the echo undoes the
// mark, and no refusal ever marks a row whose echo came.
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
#include <vector>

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
        bool refused = false;          // a refusal marked it failed; its echo undoes that
        bool possiblyEchoed = false;   // a twin took an echo that may have been this line's
    };

    // What an echo settles: the row it confirms (removed from the table; its `refused` says
    // whether a refusal had marked it), and the rows an open refusal is now certainly about.
    struct Echoed {
        std::optional<Pending> row;
        std::vector<Pending> refused;
    };

    enum class Shape { line, batch };             // a single PRIVMSG/NOTICE or a multiline batch
    enum class Labels : bool { disabled, enabled };  // labeled-response is on

    // Records an own line about to be written and gives its row; the caller sends the line
    // with the tag "label" set to the row's label when it has one. Expired rows go first,
    // and a full table loses its oldest row.
    const Pending& add(std::int64_t messageId, std::string scope, std::string target, std::string body,
                       Shape shape, Labels labels, platform::MonoTime now);

    // What the echoed own line settles (see `Echoed`).
    Echoed match(const IRCMessage& line, IRCCaseMapping mapping, platform::MonoTime now);

    // The waiting single line (never a batch) to `target` that a server's refusal is
    // certainly about, now marked `refused` and left in the table for its echo; or nothing.
    // With a label, the line of that label; without, the only line that could be the one
    // refused (above). An unlabelled refusal that later echoes may settle waits for them.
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
    std::size_t openRefusalCount() const { return openRefusals.size(); }

    static constexpr std::size_t maximumOpenRefusals = 32;

private:
    // An unlabelled refusal not yet certainly any line's: it answers one of the lines written
    // in (after, through] to its target, or an untracked line there.
    struct OpenRefusal {
        std::string target;  // folded
        std::uint64_t after = 0;
        std::uint64_t through = 0;
        std::uint64_t untrackedThrough = 0;  // the last untracked line at or before `through`
    };
    enum class Resolution { open, settled };

    void expire(platform::MonoTime now);
    // A row leaves without an answer.
    void forget(const Pending& row);
    std::optional<Pending> takeLabeled(const std::string& label, const IRCMessage& line,
                                       IRCCaseMapping mapping);
    std::optional<Pending> takeUnlabelled(const IRCMessage& line, IRCCaseMapping mapping);
    // The row leaves answered: every line written before it was handled.
    Pending answered(std::deque<Pending>::iterator row);
    // Lines written before it was handled; it cannot wait for an echo any more.
    bool silent(const Pending& row) const { return row.written < answeredThrough; }
    bool candidate(const Pending& row, const OpenRefusal& refusal, IRCCaseMapping mapping) const;
    Resolution resolve(const OpenRefusal& refusal, IRCCaseMapping mapping, std::optional<Pending>& marked);
    // Open refusals that came before the echo of a line written at `cut` answered earlier lines.
    std::vector<Pending> settleBefore(std::uint64_t cut, std::uint64_t untrackedBeforeCut, IRCCaseMapping mapping);

    std::deque<Pending> rows;  // oldest first
    std::map<std::string, std::string, std::less<>> batchLabels;
    std::deque<OpenRefusal> openRefusals;  // oldest first
    bool reliable = true;
    std::uint64_t written = 0;        // lines noted so far, rows and untracked lines alike
    std::uint64_t lastUntracked = 0;  // the order of the last untracked line, 0 for none
    // Every line written before this one was handled: the last line certainly answered (for
    // twins, the oldest it can be).
    std::uint64_t answeredThrough = 0;
};

}  // namespace velkin::model

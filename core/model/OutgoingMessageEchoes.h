#pragma once
// Which stored own line an echo-message echo confirms, or a server's refusal answers.
//
// The bouncer stores its own lines before writing them, so each echo from the server (which
// carries the server's msgid for the line) has to be tied back to its stored row. One table
// lives in each IRC connection: it remembers the own lines still waiting for their echo and
// follows labeled-response labels and the BATCH references that carry them. Labeled echoes
// and refusals match by label, which is certain.
//
// Without labels only the order is known. The server answers a connection's lines in the
// order it read them, each at most once: with an echo, with a refusal, or not at all (a +E
// channel or a shun drops a line without a word), and late when fakelag holds its answers
// after a burst (a minute is seen). An answer is for a line written before it came and at
// most `answerWait` before it; an echo for a line of its target and text (formatting aside,
// below), a refusal for a line to its target, and either for a line the table does not hold
// (a line the user typed, or a typing notice, whose echo never comes here), whose target is
// not kept. Every way of pairing the answers so far with the lines, in order, under these
// rules is a match, and a line's delivery changes only where every match agrees: a line
// every match gives a refusal is refused; one no match can leave unanswered or refused was
// echoed. Twins (same target and text) are often never told apart, and then neither is
// marked.
//
// The table keeps a window: the lines and answers since the last point every match agrees
// on (every answer before it paired with a line before it, and no later answer able to reach
// back). Each answer decides by reachability over answers x lines, forward (the answers up
// to this one can pair with lines up to this one) and backward (the answers after it can
// pair with lines after it): O(answers x lines) per answer, and each answer takes a line of
// its own, so at most `maximumWindow` squared. What the window leaves behind is settled for
// good and leaves the table.
//
// The server id goes with the echo to the oldest line it can be once every line it can be is
// a held line of that target and text (stable: later answers only rule out later places).
// For twins that may be the twin of the delivered line: the id still acts on a line of that
// text in that conversation, and only the time shown is the twin's. While the echo may still
// be lines of different texts (an exact line and one it equals only without formatting, or
// a line the table does not hold, whose text it never knew) it places no id: the echo waits
// in the window until later answers rule out all but twins, and its row and the echo as it
// came are then given by `placedLater`; if the window settles first, no id is given. So no
// id lands on a line the echo may not be.
//
// Servers rewrite what they echo (colour stripping, censoring, truncation) and relay the lines
// of the user's other sessions as the user's own. Leaving an answer out only adds matches, so
// it never makes the table claim what the server did not do: an echo no match can give to a
// line the table holds (its target and text equal none of them, or only lines answered
// already) is left out, as is an echo replayed inside a batch. It confirms nothing, is offered
// to no line the table does not hold, and the order goes on. An echo equal to a held line once
// IRC formatting is removed from both is a candidate for that line like an exact one: colour
// stripping is the usual rewrite, and it leaves the rest of the text intact.
//
// A line's deadline (`lineWait`, `batchWait`) ends the wait for its answer, nothing more: the
// row leaves `pending` (so the device's wait and the line's "uncertain" end as before), but
// it lapses rather than goes, for a late answer may still be its. Every match still offers
// the answers to lapsed lines, so an answer every match gives to one line goes to it (a late
// echo placed by its text gets its id, a late refusal its mark), and one some match could
// give to a lapsed line marks nothing the order cannot prove: a refusal stays unpinned while
// a reading gives it to a lapsed line, so no delivered line is shown "failed" before its echo.
// A row's claim ends `answerWait` after its writing (after its closing line for a batch): no
// later answer is its. A lapsed row leaves once the window settles past its line (a later
// answer proved it passed), and at the latest `answerWait` after its claim ends, for an
// answer within its claim can wait in the window only that long for the answers that prove
// it; a labelled lapsed row with no line in the window leaves when its claim ends. At most
// `maximumPending` rows wait and as many lapse; evicting a lapsed row that may still be
// answered stops unlabelled matching, as evicting a waiting one does.
// A refused row is kept until its claim ends: if its echo comes after all, no match can take
// it (the refusal was about something else) and the echo takes the mark back.
//
// A refusal about a nickname (401 and its kind) also answers lookups, CTCP replies and private
// typing notices, none of which the table holds. The connection offers an unlabelled one to
// the table only when none of those went out within `answerWait`; then the order decides as
// for a channel, and otherwise the private line keeps its state.
//
// Unlabelled matching stops, until the table is made fresh, only where the order can no
// longer be followed: a capability it depends on is lost; the table's own limits (a full
// table evicts a row that may still be answered, or the window outgrows `maximumWindow`); a
// line whose write failed may have gone out in part; an echo takes back a refusal the order
// had proved, so the order was misread; or a labelled answer names no waiting line or
// contradicts what the order showed. A line the table does not hold can be answered only
// within `answerWait` of its writing.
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
#include <utility>
#include <vector>

#include "core/model/IRCCaseMapping.h"
#include "core/model/IRCMessage.h"
#include "core/platform/Crypto.h"
#include "core/platform/Loop.h"

namespace velkin::model {

class OutgoingMessageEchoes {
public:
    static constexpr std::size_t maximumPending = 128;
    static constexpr std::size_t maximumBatchLabels = 128;
    static constexpr std::size_t maximumBatchReference = 129;  // characters, sign included
    // Lines and answers the window holds: the rows and as many lines it does not hold.
    static constexpr std::size_t maximumWindow = 2 * maximumPending;
    static constexpr std::chrono::seconds lineWait{30};
    static constexpr std::chrono::seconds batchWait{120};
    // How long after its writing a line may still be answered: servers with fakelag hold their
    // answers a minute after a burst, and a refusal may be proved only by an echo after that.
    static constexpr std::chrono::seconds answerWait{120};

    struct Pending {
        platform::UUID token;
        std::int64_t messageId = 0;
        std::string scope;
        std::string target;  // as written
        std::string body;    // the line's last parameter as written
        std::optional<std::string> label;  // the token in lower case, with labeled-response
        platform::MonoTime deadline;  // the wait for its answer ends
        platform::MonoTime claim;     // no answer after it is this row's
        bool batch = false;    // a multiline batch
        bool echoed = false;   // an echo gave it its server id
        bool refused = false;  // every match gave it a refusal; its own echo takes that back
    };

    // What an answer settles: the row an echo gives its server id (its `refused` says whether
    // the echo takes back a refusal's mark), and the rows every match now gives a refusal.
    struct Echoed {
        std::optional<Pending> row;
        std::vector<Pending> refused;
    };

    enum class Shape { line, batch };             // a single PRIVMSG/NOTICE or a multiline batch
    enum class Labels : bool { disabled, enabled };  // labeled-response is on

    // Records an own line about to be written and gives its row; the caller sends the line
    // with the tag "label" set to the row's label when it has one. Expired rows go first,
    // and a full table loses its oldest row. A batch takes its place in the order when its
    // closing line goes out (`batchClosing`), since the server answers it there.
    const Pending& add(std::int64_t messageId, std::string scope, std::string target, std::string body,
                       Shape shape, Labels labels, platform::MonoTime now);
    // The batch row's closing BATCH line is about to be written.
    void batchClosing(const platform::UUID& token, platform::MonoTime now);

    // What the echoed own line settles (see `Echoed`).
    Echoed match(const IRCMessage& line, IRCCaseMapping mapping, platform::MonoTime now);

    // The rows a server's refusal naming `target` shows refused, marked and kept for their
    // echo: with a label, the row of that label (never a batch: its sender answers it);
    // without, the rows every match now gives a refusal.
    std::vector<Pending> refused(const IRCMessage& refusal, std::string_view target, IRCCaseMapping mapping,
                                 platform::MonoTime now);

    // An own line the table does not hold went out, one a server may refuse as it does a
    // message: a typing notice (its echo is a TAGMSG, which never comes here) or a line the
    // user typed (which may be a message, echoed).
    enum class Untracked { notice, typed };
    void untrackedLineWritten(Untracked kind, platform::MonoTime now);

    // Records or forgets the label of a BATCH reference; other lines are ignored.
    void receiveBatch(const IRCMessage& line);

    // The request label a line answers: its "label" tag, else the label recorded for its
    // "batch" tag.
    std::optional<std::string> label(const IRCMessage& line) const;

    // Removes the row of a write that failed or a batch that was abandoned.
    void cancel(const platform::UUID& token);

    // The server withdrew a capability echo matching depends on: forget everything.
    void capabilityLost();

    // An echo that gave no id when it came, placed since by later answers: the row and the echo
    // as it came. The caller acts on each as on an echo `match` tied; each is given once.
    struct Late {
        Pending row;
        IRCMessage echo;
    };
    std::vector<Late> placedLater();

    const std::deque<Pending>& pending() const { return rows; }
    bool unlabeledReliable() const { return reliable; }
    std::size_t batchLabelCount() const { return batchLabels.size(); }
    // Lines and answers since the last point every match agrees on.
    std::size_t windowLines() const { return lines.size(); }
    std::size_t windowAnswers() const { return answers.size(); }

private:
    // A written line in the window: a row's (while the row waits, found by its token), or
    // one the table does not hold.
    struct Line {
        std::optional<platform::UUID> row;
        std::string target;  // as written; empty for a line the table does not hold
        std::string body;
        std::string plain;  // the body without IRC formatting
        std::optional<std::string> label;
        std::uint64_t order = 0;   // of writing
        platform::MonoTime claim;  // no answer after it is this line's
        bool echoable = true;         // an echo may be its (a typing notice's never comes here)
    };
    struct Answer {
        enum class Kind { echo, refusal };
        Kind kind = Kind::echo;
        std::string target;  // folded
        std::string text;    // an echo's
        std::string plain;   // its text without IRC formatting
        std::optional<std::string> label;
        std::uint64_t through = 0;  // the last line written when it came
        platform::MonoTime at;
        std::optional<IRCMessage> echo;  // an unlabelled echo not yet placed, as it came
        bool placed = false;             // an echo whose place is settled (maybe on no held line)
    };
    // What every match of the window's answers to its lines agrees on.
    struct Agreement {
        bool consistent = false;
        std::vector<bool> echo, refusal, unanswered;  // per line: some match gives it this
        std::vector<bool> open;                       // per line: a later answer may be its
        std::vector<bool> newest;                     // per line: the newest answer may be its
        std::vector<std::size_t> lowest, highest;     // per answer: the lines it can be
        std::vector<bool> may;                        // answers x lines: some match pairs them
    };

    void expire(platform::MonoTime now);
    // Rows leave without an answer: in doubt when a match may still give one of them one.
    void forget(const std::vector<Pending>& gone, platform::MonoTime now);
    void unreliable();
    void append(Line line, platform::MonoTime now);
    std::optional<std::size_t> lineOf(const platform::UUID& token) const;
    std::deque<Pending>::iterator rowOf(const platform::UUID& token);
    // A row that can still be told refused or echoed: waiting, or lapsed with its line in
    // the window; its container, to move it out.
    std::pair<std::deque<Pending>*, std::deque<Pending>::iterator> liveRow(const platform::UUID& token);
    // The waiting or lapsed row of a label.
    std::pair<std::deque<Pending>*, std::deque<Pending>::iterator> labelled(const std::string& requestLabel);
    Agreement agreement() const;
    // Takes a new answer into the window: what it settles, or nothing when no match can
    // take it, or none gives an echo to a line the table holds (the answer is then left out).
    struct Taken {
        std::optional<Echoed> settled;
        bool placeable = false;  // some match takes it (for a left-out echo: only as an untracked line's)
    };
    Taken answer(Answer answer, platform::MonoTime now);
    // Gives ids to the window's echoes whose lines are now told apart: the newest answer's in
    // `settled`, earlier ones' to `late`.
    void place(const Agreement& agreed, bool newestIsEcho, Echoed& settled);
    // Marks the rows every match now refuses.
    void mark(const Agreement& agreed, Echoed& settled);
    // Drops the lines and answers no later answer can change.
    void drop(const Agreement& agreed, platform::MonoTime now);
    // The echo of a row a refusal marked: the mark is taken back.
    std::optional<Pending> takeBack(const IRCMessage& line, const std::optional<std::string>& requestLabel);

    std::deque<Pending> rows;  // oldest first
    std::deque<Pending> refusedRows;  // marked refused, kept for an echo that takes it back
    std::deque<Pending> lapsedRows;   // past their deadline, a late answer still possibly theirs
    std::deque<Late> late;            // placed since they came, for `placedLater`
    std::map<std::string, std::string, std::less<>> batchLabels;
    std::deque<Line> lines;      // the window, oldest first
    std::deque<Answer> answers;  // the window, oldest first
    bool reliable = true;
    std::uint64_t written = 0;  // lines placed so far
    IRCCaseMapping mapping = IRCCaseMapping::rfc1459;  // the connection's, as last given
};

}  // namespace velkin::model

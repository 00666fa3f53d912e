#pragma once
// The one IRCv3 account registration that waits for the server's answer: `timeLimit` at most,
// and no longer than its connection. Owned by the IRC client, which checks and writes the
// REGISTER line and reads the answer; the sentences of a registration whose answer never came
// are this class's.

#include <chrono>
#include <optional>

#include "core/irc/RawWriteOutcome.h"
#include "core/platform/Future.h"
#include "core/platform/Loop.h"

namespace velkin::irc {

class IRCAccountRegistrationWait {
public:
    static constexpr platform::Duration timeLimit = std::chrono::seconds(15);

    explicit IRCAccountRegistrationWait(platform::Loop& loop) : loop(loop) {}

    bool waiting() const { return pending.has_value(); }
    // Waits for the answer to the REGISTER line about to be written: the outcome `finish`
    // gives, or `unanswered` after `timeLimit`.
    Future<RawWriteOutcome> begin();
    // The line could not be written; it may have gone out all the same.
    void writeFailed();
    // The connection changed or ended before the answer came.
    void connectionChanged();
    // Ends the waiting registration, if any, with `outcome`.
    void finish(RawWriteOutcome outcome);

private:
    struct Pending {
        Promise<RawWriteOutcome> promise;
        platform::TaskHandle timeout;
    };
    platform::Loop& loop;
    std::optional<Pending> pending;
};

}  // namespace velkin::irc
